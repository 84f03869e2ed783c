/*
 * Keeps settings as flat arrays of TFaxorProperty whose names and texts are blocks from a
 * replaceable allocator, and converts texts through a replaceable code page. A text is stored
 * packed: its 8-bit form and a NUL, followed by its UTF-16LE form when the 8-bit form cannot give
 * the text back. A reader tells the two apart only by the block's size as the allocator reports
 * it. A table grows by a fixed step and owns every name and text in it until FreeSettingsTable.
 * The built-in default table instead holds string literals.
 */
#include "faxor/settings/property_table.h"

#include <cstdlib>
#include <cstring>

#include "support/text.h"

namespace {

// The portable heap keeps each block's size in front of it.
constexpr size_t kHeader = 16;

// Stores the requested size in the header so that HeapSize can report it later. The calloc zero
// fill is what gives CopyName and MakePackedAnsiString their terminating NUL.
void* HeapAllocZero(size_t size) {
  auto* block = static_cast<unsigned char*>(std::calloc(1, size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kHeader;
}

void HeapRelease(void* block) {
  if (block != nullptr) std::free(static_cast<unsigned char*>(block) - kHeader);
}

size_t HeapSize(const void* block) {
  size_t size = 0;
  if (block != nullptr) std::memcpy(&size, static_cast<const unsigned char*>(block) - kHeader, sizeof size);
  return size;
}

// The current allocator: SettingsFree and SettingsBlockSize go through whichever one is set at
// their call, so replacing it while blocks from the old one are alive sends their release and size
// to the new one.
TSettingsAllocator gAllocator{HeapAllocZero, HeapRelease, HeapSize};

std::string Latin1Of(std::u16string_view text) {
  std::string out(text.size(), '\0');
  // Units below 256 become the byte of the same value and all others become '?', so "é€" becomes
  // E9 3F.
  for (size_t i = 0; i < text.size(); ++i) out[i] = text[i] < 256 ? static_cast<char>(text[i]) : '?';
  return out;
}

// The default code page; SetSettingsCodePage replaces both directions at once.
TAnsiCodePage gCodePage{Latin1Of, WidenLatin1};

// Copies only the name's bytes into a block one byte larger; the NUL comes from the allocator's
// zero fill.
const char* CopyName(std::string_view name) {
  auto* copy = static_cast<char*>(SettingsAlloc(name.size() + 1));
  if (copy != nullptr) std::memcpy(copy, name.data(), name.size());
  return copy;
}

}  // namespace

void SetSettingsAllocator(const TSettingsAllocator& allocator) { gAllocator = allocator; }
void* SettingsAlloc(size_t size) { return gAllocator.alloc(size); }
void SettingsFree(const void* block) {
  if (block != nullptr) gAllocator.release(const_cast<void*>(block));
}
size_t SettingsBlockSize(const void* block) { return block == nullptr ? 0 : gAllocator.size(block); }

void SetSettingsCodePage(const TAnsiCodePage& codePage) { gCodePage = codePage; }
std::string SettingsAnsiText(std::u16string_view text) { return gCodePage.toAnsi(text); }
std::u16string SettingsTextOfAnsi(std::string_view text) { return gCodePage.fromAnsi(text); }

// With the default code page, "A€" gives "A?", which reads back differently, so the block is 41 3F
// 00 41 00 AC 20 00 00: nine bytes, more than three times the two 8-bit bytes, so a reader takes
// the wide part.
std::string PackedStringBytes(std::u16string_view text, const TAnsiCodePage& codePage) {
  if (text.empty()) return {};
  std::string bytes = codePage.toAnsi(text);
  // The text is wide when the round trip through the code page changes it; the loop that follows
  // also makes it wide for any unit above 255.
  bool wide = codePage.fromAnsi(bytes) != text;
  for (const char16_t unit : text) wide = wide || unit > 255;
  const size_t ansiLength = bytes.size();
  bytes += '\0';
  if (wide) {
    for (const char16_t unit : text) {
      bytes += static_cast<char>(unit & 0xFF);
      bytes += static_cast<char>(unit >> 8);
    }
    bytes.append(2, '\0');
    // Readers take the wide part only from a block larger than three times
    // the 8-bit part; in a double-byte code page the 8-bit part can be as
    // long as the wide one, so the block is padded with zeros up to that.
    if (bytes.size() <= 3 * ansiLength) bytes.resize(3 * ansiLength + 1, '\0');
  }
  return bytes;
}

const char* MakePackedString(std::u16string_view text) {
  const std::string bytes = PackedStringBytes(text, gCodePage);
  // Empty text yields no block at all, and ReadPackedString gives an empty text back for a null
  // block.
  if (bytes.empty()) return nullptr;
  auto* block = static_cast<char*>(SettingsAlloc(bytes.size()));
  if (block != nullptr) std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

// The block is the text plus one byte, which the allocator's zero fill leaves as NUL. Its size
// never exceeds three times the text, so readers take it as 8-bit: "abc" gives 4 bytes against 9.
const char* MakePackedAnsiString(std::string_view text) {
  if (text.empty()) return nullptr;
  auto* block = static_cast<char*>(SettingsAlloc(text.size() + 1));
  if (block != nullptr) std::memcpy(block, text.data(), text.size());
  return block;
}

std::u16string ReadPackedString(const char* block, size_t blockSize) {
  return ReadPackedString(block, blockSize, gCodePage);
}

std::u16string ReadPackedString(const char* block, size_t blockSize, const TAnsiCodePage& codePage) {
  if (block == nullptr || blockSize == 0) return {};
  // strnlen keeps the search inside the block when the block has no NUL.
  const size_t ansiLength = strnlen(block, blockSize);
  if (ansiLength == 0) return {};
  // Both conditions must hold: the block is larger than three times the 8-bit length, and at least
  // one byte follows its NUL.
  if (blockSize > 3 * ansiLength && ansiLength + 1 < blockSize) {
    // The UTF-16 part, up to its NUL or the end of the block.
    std::u16string text;
    // Reads pairs only while two bytes remain, so an odd trailing byte is ignored.
    for (size_t k = ansiLength + 1; k + 1 < blockSize; k += 2) {
      const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(block[k]) |
                                                  (static_cast<unsigned char>(block[k + 1]) << 8));
      if (unit == 0) break;
      text += unit;
    }
    return text;
  }
  return codePage.fromAnsi(std::string_view(block, ansiLength));
}

std::u16string PackedStringText(const char* block) {
  // The block's size comes from SettingsBlockSize, so the block must come from the current
  // allocator; a null block reads as empty.
  return ReadPackedString(block, SettingsBlockSize(block));
}

// A linear search with an exact, case-sensitive comparison. The first match wins, entries with a
// null name are skipped, and -1 means either no match or no table.
int32_t FindSettingsProperty(int32_t count, const TFaxorProperty* props, std::string_view name) {
  if (props == nullptr) return -1;
  for (int32_t i = 0; i < count; ++i)
    if (props[i].name != nullptr && name == props[i].name) return i;
  return -1;
}

// Takes ownership of packedText on every path: the text is stored in the new entry, or freed when
// growing fails. Returns the new entry's index, or -1.
int32_t AddSettingsProperty(int32_t& capacity, int32_t& count, TFaxorProperty*& props,
                            std::string_view name, TPropertyType typ, uint8_t vBool, int32_t vInt,
                            const char* packedText) {
  // A null table counts as empty whatever count and capacity say, so the first add allocates
  // kPropCapacityStep entries.
  if (props == nullptr || count >= capacity) {
    const int32_t grown = (props == nullptr ? 0 : capacity) + kPropCapacityStep;
    auto* array = static_cast<TFaxorProperty*>(SettingsAlloc(sizeof(TFaxorProperty) * grown));
    if (array == nullptr) {
      SettingsFree(packedText);
      return -1;
    }
    if (props != nullptr) {
      // The entries are moved bytewise, so their name and text blocks now belong to the new array
      // and only the old array itself is freed.
      std::memcpy(array, props, sizeof(TFaxorProperty) * count);
      SettingsFree(props);
    } else {
      count = 0;
    }
    props = array;
    capacity = grown;
  }
  TFaxorProperty& prop = props[count];
  // The table keeps its own copy of the name, so the caller's view need not outlive the call.
  prop.name = CopyName(name);
  prop.typ = typ;
  prop.vBool = vBool;
  prop.vInt = vInt;
  prop.vStr = packedText;
  return count++;
}

// Frees the old text and takes ownership of the new one; either may be null, since SettingsFree
// skips null.
void SetPropertyText(TFaxorProperty& prop, const char* packedText) {
  SettingsFree(prop.vStr);
  prop.vStr = packedText;
}

// Frees each entry's name and text, then the array, and leaves the three fields as an empty table
// that AddSettingsProperty can grow again.
void FreeSettingsTable(int32_t& capacity, int32_t& count, TFaxorProperty*& props) {
  if (props != nullptr) {
    for (int32_t i = 0; i < count; ++i) {
      SettingsFree(props[i].name);
      SettingsFree(props[i].vStr);
    }
    SettingsFree(props);
  }
  props = nullptr;
  capacity = 0;
  count = 0;
}

// ---- The built-in defaults ---------------------------------------------------
namespace {

// These helpers build entries at compile time. S stores the literal itself as vStr, so default
// entries point to string literals rather than to allocator blocks.
constexpr TFaxorProperty B(const char* name, bool value) {
  return {name, ptBoolean, static_cast<uint8_t>(value ? 1 : 0), 0, nullptr};
}
constexpr TFaxorProperty I(const char* name, int32_t value) {
  return {name, ptInteger, 0, value, nullptr};
}
constexpr TFaxorProperty S(const char* name, const char* value) {
  return {name, ptString, 0, 0, value};
}

}  // namespace

const TFaxorProperty DefaultSettingsTable[] = {
    // General
    B("Enabled", false), B("NoSettings", true), B("CheckFileCrc", true), B("CheckFreeze", false),
    I("FreezeTimeout", 60000), B("WindowsLogo", false), B("ReportLeaks", false),
    B("CrashOnUnderrun", false), I("VersionVar", 0),
    // Automatic actions
    B("AutoSave", true), B("AutoSaveIfNotSent", true), B("AutoSend", false),
    B("AutoSendBox", false), B("AutoClip", true), B("PauseThreads", false), B("PlWaitBox", true),
    B("AutoContinue", false), I("AutoRestart", 0), I("AutoClose", 0), I("AutoDelay", 60),
    // Exception box buttons and their assistants
    B("SendBtnVis", true), B("SaveBtnVis", false), B("PrintBtnVis", false), B("ShowBtnVis", true),
    B("ContinueBtnVis", true), B("RestartBtnVis", true), B("CloseBtnVis", true),
    I("FocusedBtn", 0), S("SendAssis", ""), S("SaveAssis", ""), S("PrintAssis", ""),
    B("AutoShowBugRep", false), B("UglyBtns", false),
    // Exception filters
    S("F1Classes", ""), B("F1NoBugRep", false), B("F1NoScrShot", false), B("F1NoHandlers", false),
    B("F1NoSuspend", false), I("F1ShowCfg", 0), S("F1Assis", ""),
    S("F2Classes", ""), B("F2NoBugRep", false), B("F2NoScrShot", false), B("F2NoHandlers", false),
    B("F2NoSuspend", false), I("F2ShowCfg", 0), S("F2Assis", ""),
    B("GnNoBugRep", false), B("GnNoScrShot", false), B("GnNoHandlers", false),
    B("GnNoSuspend", false), I("GnShowCfg", 0), S("GnAssis", ""),
    // Mail
    B("SendInBackgr", true), S("MailAddr", ""), S("MailFrom", ""), B("MailAsSmtpServer", false),
    B("MailAsSmtpClient", false), S("SmtpServer", ""), B("SmtpSsl", false), B("SmtpTls", false),
    I("SmtpPort", 0), S("SmtpAccount", ""), S("SmtpPassword", ""), B("MailViaMapi", true),
    B("MailViaMailto", true),
    // HTTP upload and bug trackers
    B("UploadViaHttp", false), S("HttpServer", ""), B("HttpSsl", false), I("HttpPort", 0),
    S("HttpAccount", ""), S("HttpPassword", ""), B("FogBugz", false), B("BugZilla", false),
    B("Mantis", false), S("BugTrAccount", ""), S("BugTrPassword", ""), S("BugTrProject", ""),
    S("BugTrArea", ""), S("BugTrAssignTo", ""),
    // Attachments and bug report files
    B("AttachBugRep", true), B("AttachBugRepFile", true), B("DelBugRepFile", true),
    S("BugRepSendAs", "bugreport.fxr"), S("BugRepZip", ""), I("ScrShotDepth", 0),
    B("ScrShotAppOnly", true), S("ScrShotSendAs", "screenshot.png"), S("ScrShotZip", ""),
    B("CreateMiniDump", false), I("MiniDumpType", 0), S("MiniDumpSendAs", "minidump.dmp"),
    S("MiniDumpZip", ""),
    S("AddAttachs", ""), S("BugRepFile", "bugreport.fxr"), B("AppendBugReps", true),
    I("BugRepFileSize", 100000), B("NoDupExcepts", true), B("NoDupFreezes", true),
    I("DupExceptDef", 1), I("DupFreezeDef", 2),
    // Report content
    B("ListThreads", true), B("CpuRegs", true), B("StackDump", true), B("ShowDisAsm", true),
    B("HideUglyItems", false), B("HideFrameworkFrames", true), B("ShowRelAddrs", true), B("ShowRelLines", true),
    B("FormatDisAsm", false), I("LimitDisAsm", 5), S("Plugins", "modules|processes|hardware"),
    S("AddFields", ""),
    // Texts
    S("TitleBar", "%appname%"), S("ExceptMsg", "An error occurred in the application."),
    S("FrozenMsg", "The application seems to be frozen."),
    S("BitFaultMsg", "The file \"%modname%\" seems to be corrupt!"),
    S("SendBtnTxt", "send bug report"), S("SaveBtnTxt", "save bug report"),
    S("PrintBtnTxt", "print bug report"), S("ShowBtnTxt", "show bug report"),
    S("ContinueBtnTxt", "continue application"), S("RestartBtnTxt", "restart application"),
    S("CloseBtnTxt", "close application"), S("OkBtnTxt", "&OK"), S("DetailsBtnTxt", "&Details"),
    S("PlWaitTitle", "Information"), S("PlWaitText", "Please wait a moment..."),
    S("BugTrTitle", "%appname%, %exceptMsg%"), S("BugTrDescr", "error details: \r\n%errorDetails%"),
    S("MailSubj", "bug report"), S("MailBody", "please find the bug report attached"),
    S("SendBoxTitle", "Sending bug report..."), S("PrepAttMsg", "Prepare attachments..."),
    S("MxLookMsg", "Searching for mail server..."), S("ConnMsg", "Connecting to server..."),
    S("SendMailMsg", "Sending mail..."), S("FieldMsg", "Setting fields..."),
    S("SendAttMsg", "Sending attachments..."), S("SendFinalMsg", "Finalizing..."),
    S("SendFailMsg", "Sorry, sending the bug report didn't work."),
};

// The count follows from the array's size, so adding an entry to the table needs no other change.
const int32_t DefaultSettingsCount =
    static_cast<int32_t>(sizeof DefaultSettingsTable / sizeof DefaultSettingsTable[0]);

// Returns a pointer into the default table, or nullptr for an unknown name.
const TFaxorProperty* FindDefaultProperty(std::string_view name) {
  const int32_t index = FindSettingsProperty(DefaultSettingsCount, DefaultSettingsTable, name);
  return index < 0 ? nullptr : &DefaultSettingsTable[index];
}

// A pointer range test that is true only for entries of the default table. Their texts are
// literals, not allocator blocks, so they cannot be passed to SettingsFree or PackedStringText.
bool IsDefaultProperty(const TFaxorProperty* prop) {
  return prop >= DefaultSettingsTable && prop < DefaultSettingsTable + DefaultSettingsCount;
}
