// Pieces of the thread sections of a bug report that need no system: the
// registers block, the stack dump, the thread titles and the placeholder
// and fallback texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faxor/report/exception_report.h"

// The x86 CONTEXT fields the report reads (offsets into TContextBytes).
struct TContextRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, eip = 0, esp = 0, ebp = 0;
};
TContextRegisters RegistersOfContext(const TContextBytes& context);

// "cpu registers": nine lines "eax = 00000012" ... joined by CR LF.
std::u16string CpuRegistersText(const TContextRegisters& r);

// "stack dump": at most 20 rows of 16 bytes from esp. bytes holds what could
// be read from esp on (at most 320); limit is the end of the stack's region
// (0: no limit, then every byte in bytes counts).
std::u16string StackDumpText(uint32_t esp, const std::vector<uint8_t>& bytes, uint32_t limit);

// A thread's title: caption, the inner exception level, ":", then the
// suspended and priority markers.
std::u16string ThreadSectionTitle(const std::u16string& caption, int32_t innerLevel, bool suspended,
                                  int32_t priority);

// The section names and the placeholder of the blocks.
inline constexpr char16_t kSectionCpuRegisters[] = u"cpu registers";
inline constexpr char16_t kSectionStackDump[] = u"stack dump";
inline constexpr char16_t kSectionDisassembling[] = u"disassembling";
inline constexpr char16_t kWillBeCalculatedSoon[] = u">> will be calculated soon";

// The "created by" insertion: puts CR LF ">> created by " + creator + " at:"
// before the last line break of a stack text (the creation line then comes
// right after it). Texts that are empty or begin with ">" are kept.
std::u16string InsertCreatedBy(const std::u16string& stackText, const std::u16string& creatorCaption);

// The header value "callstack crc": three "$" + 8-digit checksums joined by ", ".
std::u16string CallstackCrcText(uint32_t crc0, uint32_t crc1, uint32_t crc2);

// Folds a further thread's second checksum into the third report checksum.
uint32_t FoldThreadCrc(uint32_t crc, uint32_t threadCrc2);
