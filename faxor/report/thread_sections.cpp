/*
 * Builds the thread-section texts that need no system calls: the nine x86 registers read from raw
 * context bytes, their text block, a hex stack dump, thread titles, the "created by" line inserted
 * into a stack text, and the callstack checksums. Hex formats every number these texts show.
 */
#include "faxor/report/thread_sections.h"

#include "support/compression.h"
#include "support/text.h"

namespace {

// Fills digits from the right, one nibble each, so bits beyond the width are dropped: Hex(0x1ab,
// 2) gives "ab".
std::u16string Hex(uint32_t v, int width) {
  static const char16_t digits[] = u"0123456789abcdef";
  std::u16string s(width, u'0');
  for (int i = width - 1; i >= 0; --i, v >>= 4) s[i] = digits[v & 15];
  return s;
}

// Little-endian 32-bit read; the caller must ensure offset + 3 lies inside the context bytes.
uint32_t At(const TContextBytes& c, size_t offset) {
  return uint32_t(c[offset]) | uint32_t(c[offset + 1]) << 8 | uint32_t(c[offset + 2]) << 16 |
         uint32_t(c[offset + 3]) << 24;
}

}  // namespace

TContextRegisters RegistersOfContext(const TContextBytes& c) {
  TContextRegisters r;
  // The offsets follow the 32-bit x86 CONTEXT layout: Edi to Eip at 156 to 184, then SegCs and
  // EFlags, then Esp at 196.
  r.edi = At(c, 156);
  r.esi = At(c, 160);
  r.ebx = At(c, 164);
  r.edx = At(c, 168);
  r.ecx = At(c, 172);
  r.eax = At(c, 176);
  r.ebp = At(c, 180);
  r.eip = At(c, 184);
  r.esp = At(c, 196);
  return r;
}

std::u16string CpuRegistersText(const TContextRegisters& r) {
  const std::pair<const char16_t*, uint32_t> regs[] = {{u"eax", r.eax}, {u"ebx", r.ebx}, {u"ecx", r.ecx},
                                                       {u"edx", r.edx}, {u"esi", r.esi}, {u"edi", r.edi},
                                                       {u"eip", r.eip}, {u"esp", r.esp}, {u"ebp", r.ebp}};
  std::u16string s;
  for (const auto& [name, value] : regs) {
    if (!s.empty()) s += u"\r\n";
    s += std::u16string(name) + u" = " + Hex(value, 8);
  }
  return s;
}

std::u16string StackDumpText(uint32_t esp, const std::vector<uint8_t>& bytes, uint32_t limit) {
  // Bytes at or beyond the limit, or not read, are left out.
  uint64_t end = uint64_t(esp) + bytes.size();
  // A limit at or below esp makes end no greater than esp, so no row is written.
  if (limit != 0 && limit < end) end = limit;
  std::u16string s;
  // Twenty rows of 16 bytes cap the dump at 320 bytes.
  for (int row = 0; row < 20; ++row) {
    const uint64_t rowAddr = uint64_t(esp) + 16 * uint64_t(row);
    if (rowAddr >= end) break;
    if (!s.empty()) s += u"\r\n";
    s += Hex(uint32_t(rowAddr), 8) + u"  ";
    std::u16string chars;
    for (int i = 0; i < 16; ++i) {
      const uint64_t a = rowAddr + i;
      const bool in = a < end;
      // The "- " before the ninth byte becomes two spaces past the end, so a short row's character
      // column stays aligned.
      if (i == 8) s += in ? u"- " : u"  ";
      if (in) {
        // a - esp is below bytes.size(), since end never exceeds esp + bytes.size().
        const uint8_t b = bytes[size_t(a - esp)];
        s += Hex(b, 2) + u" ";
        chars += (b >= 32 && b <= 126) ? char16_t(b) : u'.';
      } else {
        s += u"   ";
      }
    }
    s += u" " + chars;
    if (rowAddr + 16 >= end) break;
  }
  return s;
}

std::u16string ThreadSectionTitle(const std::u16string& caption, int32_t innerLevel, bool suspended,
                                  int32_t priority) {
  std::u16string t = caption;
  if (innerLevel > 0) t += u", inner exception level " + DecText(innerLevel);
  t += u":";
  if (suspended) t += u" <suspended>";
  if (priority != 0) t += u" <priority:" + DecText(priority) + u">";
  return t;
}

std::u16string InsertCreatedBy(const std::u16string& text, const std::u16string& creator) {
  if (text.empty() || text[0] == u'>') return text;
  const std::u16string insert = u"\r\n>> created by " + creator + u" at:";
  const size_t lastBreak = text.rfind(u"\r\n");
  // With a single line, the leading CR LF is dropped: "A" with creator "T" becomes ">> created by
  // T at:\r\nA".
  if (lastBreak == std::u16string::npos) return insert.substr(2) + u"\r\n" + text;  // the creation line alone
  // For example, "A\r\nB" becomes "A\r\n>> created by T at:\r\nB".
  return text.substr(0, lastBreak) + insert + text.substr(lastBreak);
}

std::u16string CallstackCrcText(uint32_t a, uint32_t b, uint32_t c) {
  std::u16string text = u"$";
  text += Hex(a, 8);
  text += u", $";
  text += Hex(b, 8);
  text += u", $";
  text += Hex(c, 8);
  return text;
}

uint32_t FoldThreadCrc(uint32_t crc, uint32_t threadCrc2) {
  // The checksum is fed the four bytes of threadCrc2, lowest byte first.
  const uint8_t b[4] = {uint8_t(threadCrc2), uint8_t(threadCrc2 >> 8), uint8_t(threadCrc2 >> 16),
                        uint8_t(threadCrc2 >> 24)};
  return CrcUpdate(crc, b, 4);
}
