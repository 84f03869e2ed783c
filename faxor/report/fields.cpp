/*
 * Implements the two locked lists: fields hold trimmed name/content pairs whose names are unique
 * without regard to case, and attachments hold four-part file entries. Every public method takes
 * the list's own recursive mutex, so methods may call one another while holding it. Each change
 * ends in Modified, which writes the list's joined text into its settings owner and, for fields,
 * marks the report owner modified. The fields lock also opens the report owner's update bracket,
 * and each nesting level remembers which owner it must close.
 */
#include "faxor/report/fields.h"

#include <algorithm>

#include "support/text.h"
#include "support/held_locks.h"

namespace {

// Lock and Unlock of a list as one scope.
template <typename T>
class TListGuard {
 public:
  explicit TListGuard(T& list) : list_(list) { list_.Lock(); }
  ~TListGuard() { list_.Unlock(); }
  TListGuard(const TListGuard&) = delete;
  TListGuard& operator=(const TListGuard&) = delete;

 private:
  T& list_;
};

// Capacity grows to 16 entries the first time, then by half.
template <typename T>
void MakeRoomForOne(std::vector<T>& items) {
  // Example: an empty list reserves 16, a full one of 16 reserves 24, then 36; while spare
  // capacity remains nothing happens.
  if (items.size() == items.capacity()) items.reserve(items.empty() ? 16 : items.size() * 3 / 2);
}

}  // namespace

// ---- Fields ------------------------------------------------------------------------

std::shared_ptr<TIFaxorFields> TIFaxorFields::Create(IFaxorReportOwner* excParent,
                                                     IFaxorSettingsOwner* mesParent) {
  return std::make_shared<TIFaxorFields>(excParent, mesParent);
}

TIFaxorFields::TIFaxorFields(IFaxorReportOwner* excParent, IFaxorSettingsOwner* mesParent)
    : FExcParent(excParent), FMesParent(mesParent) {}

// The report's update bracket lies outside the list's lock, so the report
// fires its change event with the list unlocked.
void TIFaxorFields::Lock() {
  // BeginUpdate runs before the mutex is taken, and each level of the recursive lock pushes its
  // own owner. Nested guards, such as GetItem calling GetItemCount, therefore owe one EndUpdate
  // each, paid in reverse order.
  IFaxorReportOwner* owner = FExcParent.load();
  if (owner) owner->BeginUpdate();
  FSection.lock();
  FLockedOwners.push_back(owner);
  // Noted with the whole of Unlock, so that a guard that abandons the holder
  // also closes the report's update bracket.
  NoteHeldLock(this, [](void* list) { static_cast<TIFaxorFields*>(list)->UnlockNoted(); });
}

void TIFaxorFields::Unlock() {
  ForgetHeldLock(this);
  UnlockNoted();
}

void TIFaxorFields::UnlockNoted() {
  IFaxorReportOwner* owner = nullptr;
  // An empty stack leaves owner null, so no EndUpdate follows; a null entry left by ClearExcParent
  // does the same.
  if (!FLockedOwners.empty()) {
    owner = FLockedOwners.back();
    FLockedOwners.pop_back();
  }
  FSection.unlock();
  if (owner) owner->EndUpdate();
}

int32_t TIFaxorFields::GetItemCount() {
  TListGuard guard(*this);
  return static_cast<int32_t>(FItems.size());
}

std::u16string TIFaxorFields::GetItem(int32_t index) {
  TListGuard guard(*this);
  return index >= 0 && index < GetItemCount() ? FItems[static_cast<size_t>(index)].item : std::u16string();
}

void TIFaxorFields::SetItem(int32_t index, std::u16string_view name) {
  TListGuard guard(*this);
  if (index < 0 || index >= GetItemCount() || name.empty()) return;
  TItem& item = FItems[static_cast<size_t>(index)];
  if (item.item == name) return;
  // Names stay unique: a name that another item holds is refused.
  const int32_t other = FindItem(name);
  // FindItem ignores case, so renaming Foo to FOO at index 0 finds index 0 itself and goes ahead;
  // with Bar at 1, renaming index 0 to bar finds 1 and stops.
  if (other >= 0 && other != index) return;
  item.item = std::u16string(name);
  Modified();
}

int32_t TIFaxorFields::FindItem(std::u16string_view name) {
  TListGuard guard(*this);
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (TextEquals(FItems[i].item, name)) return static_cast<int32_t>(i);
  }
  return -1;
}

std::u16string TIFaxorFields::GetContent(std::u16string_view name) {
  TListGuard guard(*this);
  const int32_t i = FindItem(name);
  return i >= 0 ? FItems[static_cast<size_t>(i)].content : std::u16string();
}

void TIFaxorFields::SetContent(std::u16string_view name, std::u16string_view content) {
  TListGuard guard(*this);
  // Before AcceptData, even a deletion through empty content is ignored.
  if (!FAcceptData) return;
  const std::u16string trimmed = TrimText(content);
  if (trimmed.empty()) {
    Delete(name);
    return;
  }
  const int32_t i = FindItem(name);
  if (i < 0) {
    // An add index of 0 or less means the end; Insert clamps an add index beyond the count.
    Insert(FAddIndex >= 1 ? FAddIndex : GetItemCount(), name, trimmed);
    return;
  }
  TItem& item = FItems[static_cast<size_t>(i)];
  // The exact comparison lets a case-only rename through: SetContent("FOO", x) on item Foo stores
  // FOO and reports a change.
  if (item.item == name && item.content == trimmed) return;
  item.item = std::u16string(name);
  item.content = trimmed;
  Modified();
}

void TIFaxorFields::Add(std::u16string_view name, std::u16string_view content) { SetContent(name, content); }

void TIFaxorFields::Insert(int32_t index, std::u16string_view name, std::u16string_view content) {
  TListGuard guard(*this);
  const std::u16string trimmed = TrimText(content);
  if (!FAcceptData || trimmed.empty() || name.empty()) return;
  index = std::clamp(index, 0, GetItemCount());
  const int32_t existing = FindItem(name);
  if (existing >= 0) {
    if (existing == index && FItems[static_cast<size_t>(existing)].content == trimmed) return;
    RemoveAt(existing);
    // Removing an earlier item shifts the target left. Example: with A, B, C, Insert(3, "A", x)
    // removes A at 0, index becomes 2, and A lands last.
    if (existing < index) --index;
  }
  MakeRoomForOne(FItems);
  FItems.insert(FItems.begin() + index, TItem{std::u16string(name), trimmed});
  // The add index follows the item it pointed at: with add index 2, an insert at 1 makes it 3, and
  // RemoveAt undoes the same shift.
  if (FAddIndex >= 1 && FAddIndex >= index) ++FAddIndex;
  Modified();
}

// Callers hold the lock and pass an index inside the list; calling Modified is left to them.
void TIFaxorFields::RemoveAt(int32_t index) {
  FItems.erase(FItems.begin() + index);
  if (FAddIndex >= 1 && FAddIndex > index) --FAddIndex;
}

void TIFaxorFields::Delete(int32_t index) {
  TListGuard guard(*this);
  if (index < 0 || index >= GetItemCount()) return;
  RemoveAt(index);
  Modified();
}

void TIFaxorFields::Delete(std::u16string_view name) {
  TListGuard guard(*this);
  // A missing name gives -1, which the index overload ignores without reporting a change.
  Delete(FindItem(name));
}

std::shared_ptr<IFaxorFields> TIFaxorFields::Clone() {
  TListGuard guard(*this);
  // The copy has no owners and add index 0, so each Add appends in the source order; AcceptData
  // must come first, or every Add would be dropped.
  auto copy = Create();
  copy->AcceptData();
  for (const TItem& item : FItems) copy->Add(item.item, item.content);
  return copy;
}

void TIFaxorFields::ClearExcParent() {
  TLockHold lock(FSection);
  IFaxorReportOwner* const owner = FExcParent.exchange(nullptr);
  // An owner that goes away is owed no EndUpdate either.
  std::replace(FLockedOwners.begin(), FLockedOwners.end(), owner, static_cast<IFaxorReportOwner*>(nullptr));
}

void TIFaxorFields::ClearMesParent() {
  TLockHold lock(FSection);
  FMesParent.store(nullptr);
}

void TIFaxorFields::SetAddIndex(int32_t index) {
  TLockHold lock(FSection);
  FAddIndex = index;
}

void TIFaxorFields::AcceptData() {
  TLockHold lock(FSection);
  FAcceptData = true;
}

std::u16string TIFaxorFields::JoinedText() {
  TListGuard guard(*this);
  std::u16string text;
  for (const TItem& item : FItems) {
    if (!text.empty()) text += u'|';
    // Example: items A=1 and B=2 give "A=1|B=2"; an empty list gives an empty text.
    text += item.item + u'=' + item.content;
  }
  return text;
}

void TIFaxorFields::Modified() {
  // Called with the list locked; JoinedText re-enters the recursive lock, and the settings write
  // comes before the report is marked modified.
  if (IFaxorSettingsOwner* settings = FMesParent.load()) settings->SetPropStr(u"AddFields", JoinedText());
  if (IFaxorReportOwner* report = FExcParent.load()) report->SetModified();
}

// ---- Attachments ---------------------------------------------------------------------

std::shared_ptr<TIFaxorAttachments> TIFaxorAttachments::Create(IFaxorSettingsOwner* parent) {
  return std::make_shared<TIFaxorAttachments>(parent);
}

TIFaxorAttachments::TIFaxorAttachments(IFaxorSettingsOwner* parent) : FParent(parent) {}

void TIFaxorAttachments::Lock() {
  FSection.lock();
  // Unlike the fields list, the note releases only the mutex, since no owner bracket is open.
  NoteHeldLock(&FSection, [](void* held) { static_cast<std::recursive_mutex*>(held)->unlock(); });
}
void TIFaxorAttachments::Unlock() {
  ForgetHeldLock(&FSection);
  FSection.unlock();
}

int32_t TIFaxorAttachments::GetItemCount() {
  TListGuard guard(*this);
  return static_cast<int32_t>(FItems.size());
}

bool TIFaxorAttachments::GetItem(int32_t index, std::u16string& originalFile, std::u16string& sendAsFileName,
                                 std::u16string& zipFile, std::u16string& fieldName) {
  TListGuard guard(*this);
  if (index < 0 || index >= GetItemCount()) return false;
  const TItem& item = FItems[static_cast<size_t>(index)];
  originalFile = item.orgFile;
  sendAsFileName = item.sendAs;
  zipFile = item.zip;
  fieldName = item.field;
  return true;
}

void TIFaxorAttachments::Add(std::u16string_view originalFile, std::u16string_view sendAsFileName,
                             std::u16string_view zipFile, std::u16string_view fieldName) {
  if (originalFile.empty()) return;
  TItem item{std::u16string(originalFile), std::u16string(sendAsFileName), std::u16string(zipFile),
             std::u16string(fieldName)};
  // With no backslash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
  // name. Example: C:\logs\app.log gives app.log, then field app; a send-as name without a dot
  // keeps the field whole.
  if (item.sendAs.empty()) item.sendAs = item.orgFile.substr(item.orgFile.find_last_of(u'\\') + 1);
  if (item.field.empty()) item.field = item.sendAs.substr(0, item.sendAs.find_last_of(u'.'));
  TListGuard guard(*this);
  MakeRoomForOne(FItems);
  FItems.push_back(std::move(item));
  Modified();
}

bool TIFaxorAttachments::Delete(std::u16string_view originalFile) {
  TListGuard guard(*this);
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (TextEquals(FItems[i].orgFile, originalFile)) {
      FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
      Modified();
      return true;
    }
  }
  return false;
}

void TIFaxorAttachments::Clear() {
  TListGuard guard(*this);
  if (FItems.empty()) return;
  FItems.clear();
  Modified();
}

std::shared_ptr<IFaxorAttachments> TIFaxorAttachments::Clone() {
  TListGuard guard(*this);
  auto copy = Create();
  // Items are copied directly and the copy has no parent, so it writes nothing back to settings.
  copy->FItems = FItems;
  return copy;
}

void TIFaxorAttachments::ClearParent() { FParent.store(nullptr); }

std::u16string TIFaxorAttachments::JoinedText() {
  TListGuard guard(*this);
  std::u16string text;
  for (const TItem& item : FItems) {
    if (!text.empty()) text += u'|';
    // Example: C:\a.txt with send-as a.txt, no zip and field a gives C:\a.txt>a.txt>>a.
    text += item.orgFile + u'>' + item.sendAs + u'>' + item.zip + u'>' + item.field;
  }
  return text;
}

void TIFaxorAttachments::Modified() {
  if (IFaxorSettingsOwner* settings = FParent.load()) settings->SetPropStr(u"AddAttachs", JoinedText());
}
