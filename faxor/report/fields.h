// Field and attachment lists: the ordered name/content list behind report
// headers, sections, additional fields and form caches, and the list of
// files attached to a sent report. Both are shared through reference
// counting (std::shared_ptr), guarded by their own re-entrant lock, and may
// keep an owner informed of every change. Nothing here raises.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// ---- Owners --------------------------------------------------------------------

// A report that owns a fields list: a batch of changes bracketed by the
// list's Lock and Unlock makes it fire one change event at the end.
class IFaxorReportOwner {
 public:
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  virtual void SetModified() = 0;

 protected:
  ~IFaxorReportOwner() = default;
};

// A settings object that owns a list: the list writes itself back into the
// owner's text option ("AddFields" or "AddAttachs") after each change.
class IFaxorSettingsOwner {
 public:
  virtual void SetPropStr(std::u16string_view name, const std::u16string& value) = 0;

 protected:
  ~IFaxorSettingsOwner() = default;
};

// ---- Fields ----------------------------------------------------------------------

// Names are unique without regard to case (TextEquals); every content is
// trimmed and non-empty. Indexes are 0-based.
class IFaxorFields {
 public:
  virtual ~IFaxorFields() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual int32_t GetItemCount() = 0;
  virtual std::u16string GetItem(int32_t index) = 0;  // empty outside the list
  virtual void SetItem(int32_t index, std::u16string_view name) = 0;
  virtual int32_t FindItem(std::u16string_view name) = 0;  // -1 when absent
  virtual std::u16string GetContent(std::u16string_view name) = 0;
  // Trims the content; an empty one deletes the item. A new name goes to the
  // add index (when 1 or more) or the end; an existing one takes the name's
  // letter case and the content.
  virtual void SetContent(std::u16string_view name, std::u16string_view content) = 0;
  virtual void Add(std::u16string_view name, std::u16string_view content) = 0;
  // Puts the item at the index (clamped), moving an existing item of the
  // name there.
  virtual void Insert(int32_t index, std::u16string_view name, std::u16string_view content) = 0;
  virtual void Delete(int32_t index) = 0;
  virtual void Delete(std::u16string_view name) = 0;
  // A free-standing copy that accepts data.
  virtual std::shared_ptr<IFaxorFields> Clone() = 0;
};

// For the owners.
class IFaxorFieldsEx {
 public:
  virtual void ClearExcParent() = 0;
  virtual void ClearMesParent() = 0;
  virtual void SetAddIndex(int32_t index) = 0;
  virtual void AcceptData() = 0;  // until then SetContent, Add and Insert do nothing

 protected:
  ~IFaxorFieldsEx() = default;
};

class TIFaxorFields final : public IFaxorFields, public IFaxorFieldsEx {
 public:
  struct TItem {
    std::u16string item;
    std::u16string content;
  };

  static std::shared_ptr<TIFaxorFields> Create(IFaxorReportOwner* excParent = nullptr,
                                               IFaxorSettingsOwner* mesParent = nullptr);
  TIFaxorFields(IFaxorReportOwner* excParent, IFaxorSettingsOwner* mesParent);

  void Lock() override;
  void Unlock() override;
  // Unlock without forgetting the note of the hold (the note's release).
  void UnlockNoted();
  int32_t GetItemCount() override;
  std::u16string GetItem(int32_t index) override;
  void SetItem(int32_t index, std::u16string_view name) override;
  int32_t FindItem(std::u16string_view name) override;
  std::u16string GetContent(std::u16string_view name) override;
  void SetContent(std::u16string_view name, std::u16string_view content) override;
  void Add(std::u16string_view name, std::u16string_view content) override;
  void Insert(int32_t index, std::u16string_view name, std::u16string_view content) override;
  void Delete(int32_t index) override;
  void Delete(std::u16string_view name) override;
  std::shared_ptr<IFaxorFields> Clone() override;

  void ClearExcParent() override;
  void ClearMesParent() override;
  void SetAddIndex(int32_t index) override;
  void AcceptData() override;

  // The form the settings option "AddFields" stores: name=content|...
  std::u16string JoinedText();

 private:
  void RemoveAt(int32_t index);
  void Modified();

  std::atomic<IFaxorReportOwner*> FExcParent;
  std::atomic<IFaxorSettingsOwner*> FMesParent;
  std::vector<TItem> FItems;  // FItemCount is FItems.size()
  int32_t FAddIndex = 0;
  bool FAcceptData = false;
  std::recursive_mutex FSection;
  std::vector<IFaxorReportOwner*> FLockedOwners;  // whose EndUpdate each Unlock owes
};

// ---- Attachments -------------------------------------------------------------------

class IFaxorAttachments {
 public:
  virtual ~IFaxorAttachments() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual int32_t GetItemCount() = 0;
  virtual bool GetItem(int32_t index, std::u16string& originalFile, std::u16string& sendAsFileName,
                       std::u16string& zipFile, std::u16string& fieldName) = 0;
  // An empty send-as name becomes the file's name after its last
  // backslash; an empty field name the send-as name without its extension.
  virtual void Add(std::u16string_view originalFile, std::u16string_view sendAsFileName = {},
                   std::u16string_view zipFile = {}, std::u16string_view fieldName = {}) = 0;
  virtual bool Delete(std::u16string_view originalFile) = 0;  // the first, without regard to case
  virtual void Clear() = 0;
  virtual std::shared_ptr<IFaxorAttachments> Clone() = 0;
};

class IFaxorAttachmentsEx {
 public:
  virtual void ClearParent() = 0;

 protected:
  ~IFaxorAttachmentsEx() = default;
};

class TIFaxorAttachments final : public IFaxorAttachments, public IFaxorAttachmentsEx {
 public:
  struct TItem {
    std::u16string orgFile, sendAs, zip, field;
  };

  static std::shared_ptr<TIFaxorAttachments> Create(IFaxorSettingsOwner* parent = nullptr);
  explicit TIFaxorAttachments(IFaxorSettingsOwner* parent);

  void Lock() override;
  void Unlock() override;
  int32_t GetItemCount() override;
  bool GetItem(int32_t index, std::u16string& originalFile, std::u16string& sendAsFileName,
               std::u16string& zipFile, std::u16string& fieldName) override;
  void Add(std::u16string_view originalFile, std::u16string_view sendAsFileName = {},
           std::u16string_view zipFile = {}, std::u16string_view fieldName = {}) override;
  bool Delete(std::u16string_view originalFile) override;
  void Clear() override;
  std::shared_ptr<IFaxorAttachments> Clone() override;

  void ClearParent() override;

  // The form the settings option "AddAttachs" stores:
  // original>send-as>zip>field|...
  std::u16string JoinedText();

 private:
  void Modified();

  std::atomic<IFaxorSettingsOwner*> FParent;
  std::vector<TItem> FItems;
  std::recursive_mutex FSection;
};
