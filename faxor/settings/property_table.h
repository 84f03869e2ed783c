// The in-memory property table of a settings stream and the built-in
// default table. Tables live in plain process memory (see SettingsAlloc) so
// that every copy of the framework in a process can read and free them; the
// layouts below are shared between those copies field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum TPropertyType : uint8_t { ptString = 0, ptInteger = 1, ptBoolean = 2, ptBinary = 3 };

struct TFaxorProperty {
  const char* name;  // NUL-terminated copy of the name's bytes
  TPropertyType typ;
  uint8_t vBool;     // 0 or 1; 0 for other kinds
  int32_t vInt;      // 0 for other kinds
  const char* vStr;  // PackedString block (module tables) or plain 8-bit text (default table)
};
using TPFaxorProperty = TFaxorProperty*;

// One module's shared table record (kept in the process-wide registry).
struct TFaxorSettingsModule {
  int32_t refCount;
  uintptr_t module;
  int32_t propCap;
  int32_t propCount;
  TFaxorProperty* props;
  TFaxorSettingsModule* next;
};

// ---- Plain process memory -------------------------------------------------
// Zero-filled blocks from an allocator that every copy of the framework in
// the process shares. The portable default is the C heap; the Windows layer
// installs the system's local heap before it builds any table.
struct TSettingsAllocator {
  void* (*alloc)(size_t size);  // zero-filled, nullptr when out of memory
  void (*release)(void* block);
  size_t (*size)(const void* block);  // the size asked for at allocation
};
void SetSettingsAllocator(const TSettingsAllocator& allocator);
void* SettingsAlloc(size_t size);
void SettingsFree(const void* block);
size_t SettingsBlockSize(const void* block);

// ---- 8-bit text of the system code page -----------------------------------
// Conversions between texts and the system's 8-bit code page. The portable
// default is Latin-1 (units above 255 become '?'); the Windows layer
// installs the system's code page.
struct TAnsiCodePage {
  std::string (*toAnsi)(std::u16string_view text);
  std::u16string (*fromAnsi)(std::string_view text);
};
void SetSettingsCodePage(const TAnsiCodePage& codePage);
std::string SettingsAnsiText(std::u16string_view text);
std::u16string SettingsTextOfAnsi(std::string_view text);

// ---- PackedString -----------------------------------------------------------
// One block: the 8-bit form, a NUL, and, only when the text cannot be held in
// 8 bits, the UTF-16 form and a UTF-16 NUL. An empty text gives no block.
const char* MakePackedString(std::u16string_view text);
// The bytes of such a block for a text in the given code page (empty for an
// empty text), for blocks that live in memory of other owners.
std::string PackedStringBytes(std::u16string_view text, const TAnsiCodePage& codePage);
// A block holding only the given 8-bit text (texts read from 8-bit sources).
const char* MakePackedAnsiString(std::string_view text);
// The text of a block of `blockSize` bytes. An absent block or an empty
// 8-bit part gives the empty text; when the block is larger than three times
// its 8-bit part, the UTF-16 part is the text. Never reads past the block.
std::u16string ReadPackedString(const char* block, size_t blockSize);
std::u16string ReadPackedString(const char* block, size_t blockSize, const TAnsiCodePage& codePage);
// The text of a block from SettingsAlloc (a module table's entry).
std::u16string PackedStringText(const char* block);

// ---- Tables -----------------------------------------------------------------
constexpr int32_t kInitialPropCapacity = 147;
constexpr int32_t kPropCapacityStep = 20;

// Index of the first entry named `name` (exact bytes), -1 when none.
int32_t FindSettingsProperty(int32_t count, const TFaxorProperty* props, std::string_view name);
// Appends a copy of name and text; grows a full (or absent) array by 20
// entries. Returns the new entry's index, -1 when out of memory.
int32_t AddSettingsProperty(int32_t& capacity, int32_t& count, TFaxorProperty*& props,
                            std::string_view name, TPropertyType typ, uint8_t vBool, int32_t vInt,
                            const char* packedText);
// Replaces an entry's text with a new PackedString (none for empty text).
void SetPropertyText(TFaxorProperty& prop, const char* packedText);
// Frees every name, every text, then the array; leaves an empty table.
void FreeSettingsTable(int32_t& capacity, int32_t& count, TFaxorProperty*& props);

// ---- The built-in defaults ---------------------------------------------------
// Texts of this table are plain NUL-terminated 8-bit strings.
extern const TFaxorProperty DefaultSettingsTable[];
extern const int32_t DefaultSettingsCount;
const TFaxorProperty* FindDefaultProperty(std::string_view name);
bool IsDefaultProperty(const TFaxorProperty* prop);
