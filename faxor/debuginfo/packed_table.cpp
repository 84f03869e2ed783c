/*
 * Packs a TMapFile into an enciphered, compressed container and loads it back. WriteTableStream
 * serializes code segments, publics, lines and the entry point. ExportTable compresses that
 * stream, enciphers it with a key derived from its length, and puts a header in front and an
 * optional inline block behind. LoadPackedTable checks the header and may turn to a full .zel file
 * named by the module's settings. It then deciphers, inflates and calls ReadTableStream, whose
 * field order must match the writer's.
 */
#include "faxor/debuginfo/packed_table.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <span>

#include "faxor/debuginfo/debug_sources.h"
#include "faxor/debuginfo/mini_stream.h"
#include "support/cipher.h"
#include "support/compression.h"
#include "support/paths.h"
#include "support/text.h"

namespace {

// Bytes past the end count as zero, so a short container yields a partial value rather than a read
// beyond it.
uint32_t U32At(std::string_view bytes, size_t offset) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (offset + i < bytes.size()) v |= uint32_t{static_cast<uint8_t>(bytes[offset + i])} << (8 * i);
  }
  return v;
}

void PutU32(std::string& bytes, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
}

void PutU16(std::string& bytes, uint16_t v) {
  bytes.push_back(static_cast<char>(v));
  bytes.push_back(static_cast<char>(v >> 8));
}

std::span<uint8_t> BytesOf(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

// Version 2 headers end after the version field; version 3 adds the date, time, check value and
// flags.
constexpr size_t kHeaderV2 = 22, kHeaderV3 = 34;


}  // namespace

// ---- Table stream ----------------------------------------------------------------

std::string WriteTableStream(const TMapFile& table, bool minimal, bool hideUglyItems) {
  // Writes the segments (start, length, then a line flag when minimal or the unit name otherwise).
  // Then come the publics (a name unless minimal, the first address in four bytes and later ones
  // as compact deltas). Then the lines (first line and address in full, then deltas), and the
  // entry point last.
  TMiniStream s;
  // Segments: the full count first, patched with the number written.
  const auto patchCount = [&s](int32_t at, uint32_t count) {
    const int32_t end = s.Position();
    s.SetPosition(at);
    s.WriteU32(count);
    s.SetPosition(end);
  };
  int32_t at = s.Position();
  s.WriteU32(static_cast<uint32_t>(table.Segments().size()));
  uint32_t written = 0;
  for (const TMfSegment& seg : table.Segments()) {
    if (!seg.Code) continue;
    s.WriteU32(seg.StartAddress);
    s.WriteU32(seg.Length);
    if (minimal) {
      // Start 0x100 with length 0x20 checks 0x11F; length 0 checks the start itself.
      const uint32_t last = seg.StartAddress + (seg.Length ? seg.Length - 1 : 0);
      const uint8_t flag = seg.LineNumbers || table.FindLine(last) > 0 ? 1 : 0;
      s.Write(&flag, 1);
    } else {
      s.WriteCompactText(seg.Unit_);
    }
    ++written;
  }
  patchCount(at, written);

  at = s.Position();
  s.WriteU32(static_cast<uint32_t>(table.Publics().size()));
  written = 0;
  uint32_t previous = 0;
  for (const TMfPublic& p : table.Publics()) {
    if (!p.Code) continue;
    if (!minimal) {
      // hideUglyItems empties the name of a public with no line at its address; the entry and its
      // address stay.
      s.WriteCompactText(hideUglyItems && table.FindLine(p.Address) == 0 ? std::u16string_view()
                                                                          : p.Name);
    }
    if (written == 0) s.WriteU32(p.Address);
    else s.WriteCompactInt(static_cast<int32_t>(p.Address - previous));
    previous = p.Address;
    ++written;
  }
  patchCount(at, written);

  const auto& lines = table.Lines();
  s.WriteU32(minimal ? 0 : static_cast<uint32_t>(lines.size()));
  if (!minimal && !lines.empty()) {
    s.WriteU32(static_cast<uint32_t>(lines[0].Line));
    s.WriteU32(lines[0].Address);
    for (size_t i = 1; i < lines.size(); ++i) {
      s.WriteCompactInt(static_cast<int32_t>(static_cast<uint32_t>(lines[i].Line) -
                                             static_cast<uint32_t>(lines[i - 1].Line)));
      s.WriteCompactInt(static_cast<int32_t>(lines[i].Address - lines[i - 1].Address));
    }
  }
  s.WriteU32(table.EntryPoint());
  return s.Bytes();
}

bool ReadTableStream(TMapFile& table, std::string_view stream, bool minimal, bool inlines) {
  table.ClearTables();
  // s borrows stream. A stream of 0x7FFF0000 bytes or more borrows nothing, so the size check
  // fails.
  TMiniStream s(stream, TMiniStream::TBorrow{});
  if (s.Size() != static_cast<int64_t>(stream.size())) return false;
  const uint32_t base = table.BaseOfCode();
  // A count never asks for more entries than the bytes left can hold.
  const auto capped = [&s](uint32_t count, int32_t minBytes) {
    // The smallest entries are 9 bytes for a segment, 1 or 2 for a public and 2 for a line, so a
    // bogus count cannot reserve more than the bytes allow.
    return std::min<uint32_t>(count, static_cast<uint32_t>(s.Remaining() / minBytes));
  };
  bool complete = false;
  // A short read breaks out with complete still false; what was read stays in the table and is
  // sorted below.
  do {
    uint32_t count;
    if (!s.ReadU32(count)) break;
    auto& segments = table.MutableSegments();
    segments.reserve(capped(count, 9));
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i) {
      TMfSegment seg;
      seg.IsValid = seg.Code = true;
      uint8_t flag = 0;
      ok = s.ReadU32(seg.StartAddress) && s.ReadU32(seg.Length);
      if (ok && minimal) {
        ok = s.Read(&flag, 1) == 1;
        // Minimal streams have no names, so entries are named by their index.
        seg.Unit_ = u"segment%" + DecText(i);
        seg.LineNumbers = flag != 0;
      } else if (ok) {
        ok = s.ReadCompactText(seg.Unit_);
      }
      if (!ok) break;
      // Stored addresses are code-relative; BaseOfCode is added on reading.
      seg.StartAddress += base;
      segments.push_back(std::move(seg));
    }
    if (!ok) break;

    if (!s.ReadU32(count)) break;
    auto& publics = table.MutablePublics();
    publics.reserve(capped(count, minimal ? 1 : 2));
    uint32_t address = 0;
    for (uint32_t i = 0; i < count && ok; ++i) {
      TMfPublic p;
      p.IsValid = p.Code = true;
      if (minimal) p.Name = u"public%" + DecText(i);
      else ok = s.ReadCompactText(p.Name);
      if (!ok) break;
      if (i == 0) {
        ok = s.ReadU32(address);
      } else {
        int32_t delta;
        ok = s.ReadCompactInt(delta);
        address += static_cast<uint32_t>(delta);
      }
      if (!ok) break;
      p.Address = address + base;
      publics.push_back(std::move(p));
    }
    if (!ok) break;

    if (!s.ReadU32(count)) break;
    auto& lines = table.MutableLines();
    if (count > 0) {
      lines.reserve(capped(count, 2));
      uint32_t line, addr;
      if (!s.ReadU32(line) || !s.ReadU32(addr)) break;
      lines.push_back({static_cast<int32_t>(line), addr + base});
      for (uint32_t i = 1; i < count && ok; ++i) {
        int32_t dl, da;
        ok = s.ReadCompactInt(dl) && s.ReadCompactInt(da);
        if (!ok) break;
        line += static_cast<uint32_t>(dl);
        addr += static_cast<uint32_t>(da);
        lines.push_back({static_cast<int32_t>(line), addr + base});
      }
      if (!ok) break;
    }
    complete = true;
  } while (false);

  // The older block of inlined code behind the entry point is passed over.
  inlines = inlines && !minimal;
  // Otherwise SetEntryPoint is not called. Extra bytes are accepted only for a full stream that is
  // allowed the older inline block.
  if (complete && (s.Remaining() == 4 || (inlines && s.Remaining() > 4))) {
    uint32_t entry;
    s.ReadU32(entry);
    table.SetEntryPoint(base + entry);
  }
  table.SortSegmentTable();
  table.SortPublicTable();
  table.SortLineTable();
  return complete;
}

// ---- Container -------------------------------------------------------------------

std::string DeriveStreamKey(int32_t payloadLength) {
  // The key depends only on the payload length, so the loader rebuilds it from the header; the
  // doubled text is enciphered with itself.
  const std::string once = "Vexfol" + HexTextA(static_cast<uint32_t>(payloadLength)) +
                           DecTextA(payloadLength);
  const std::string doubled = once + once;
  std::string key = doubled;
  LegacyEncipher(BytesOf(key), doubled);
  return key;
}

TExportTime CurrentExportTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  TExportTime t;
  // Uses the DOS layout: years since 1980, clamped at 0, in bits 9-15, month in 5-8 and day in
  // 0-4; hour in 11-15, minute in 5-10 and seconds halved in 0-4. So 14:30:46 gives 14<<11 | 30<<5
  // | 23 = 29655.
  const int year = std::max(0, tm.tm_year + 1900 - 1980);
  t.dosDate = static_cast<uint16_t>(year << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  t.dosTime = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return t;
}

// Returns empty for an invalid table or an unusable payload. The inline block goes only into a
// full version-3 container of a table that has one.
std::string ExportTable(const TMapFile& table, bool newFormat, bool minDebugInfoOnly,
                        bool hideUglyItems, TExportTime time) {
  if (!table.IsValid()) return {};
  const bool inlines = newFormat && !minDebugInfoOnly && table.HasInlines();
  const std::string stream = WriteTableStream(table, minDebugInfoOnly, hideUglyItems);
  // Deflated at the highest level: written once by the build, read at
  // every load, where fewer bytes are deciphered and inflated.
  std::string payload = CompressText(stream, false, true);
  // The check value is bytes 8 to 11 of the compressed payload, taken before enciphering, so at
  // least 12 bytes are needed.
  if (payload.size() < 12 || payload.size() > 0x7FFF0000u) return {};
  const uint32_t crc = U32At(payload, 8);
  const int32_t length = static_cast<int32_t>(payload.size());
  LegacyEncipher(BytesOf(payload), DeriveStreamKey(length));

  // Fields sit where LoadPackedTable reads them: length at 14, version at 18, and in version 3 the
  // date at 22, time at 24, check value at 26 and flags at 30.
  std::string c(kPackedSignature);
  PutU32(c, static_cast<uint32_t>(length));
  PutU32(c, newFormat ? 3 : 2);
  if (newFormat) {
    PutU16(c, time.dosDate);
    PutU16(c, time.dosTime);
    PutU32(c, crc);
    PutU32(c, (minDebugInfoOnly ? kPackedFlagMinimal : 0) | (inlines ? kPackedFlagInlineBlock : 0));
  }
  c += payload;
  // Pads with zeros to four bytes; the loader finds the inline block at that boundary.
  c.resize((c.size() + 3) / 4 * 4, '\0');
  if (inlines) {
    c += table.InlineBlock();
    c.resize((c.size() + 3) / 4 * 4, '\0');
  }
  return c;
}

std::string ContainerIdentity(std::string_view container) {
  // In version 3 the field at 22 holds the date and time together and the field at 26 holds the
  // check value.
  return HexTextA(static_cast<uint32_t>(container.size()), 8) + ", " +
         HexTextA(U32At(container, 22), 8) + ", " + HexTextA(U32At(container, 26), 8);
}

std::string MinDebugInfoOfSettings(std::string_view settings) {
  static constexpr char kPattern[] = "\x0CMinDebugInfo\x0C\x1F\x00\x00\x00";
  const std::string_view pattern(kPattern, sizeof kPattern - 1);
  // Returns the 31 bytes after the pattern, or empty when the pattern is absent or fewer than 31
  // bytes follow it.
  const size_t at = settings.find(pattern);
  if (at == std::string_view::npos || settings.size() - at - pattern.size() < 31) return {};
  return std::string(settings.substr(at + pattern.size(), 31));
}

bool LoadPackedTable(TMapFile& table, std::string_view c, IDebugSources* sources, bool nested) {
  if (c.size() <= kPackedSignature.size() + 8) return false;
  if (c.substr(0, kPackedSignature.size()) != kPackedSignature) return false;
  const uint32_t version = U32At(c, 18);
  if (version != 2 && version != 3) return false;
  const size_t header = version == 3 ? kHeaderV3 : kHeaderV2;
  if (c.size() < header) return false;
  const int32_t length = static_cast<int32_t>(U32At(c, 14));
  // The length must cover at least the 12 bytes the writer requires and must fit after the header.
  if (length < 12 || static_cast<size_t>(length) > c.size() - header) return false;
  // The full file of a minimal table is taken only when it is the one
  // that the settings name.
  if (nested && table.MinDebugInfo().empty()) return false;
  // A set identity must match this container, so a full file from another build is refused.
  if (!table.MinDebugInfo().empty() && table.MinDebugInfo() != ContainerIdentity(c)) return false;

  // Only version 3 has flags; the flag alone marks a minimal stream.
  const bool minimal = version == 3 && (U32At(c, 30) & kPackedFlagMinimal) != 0;
  const bool olderInlines = version == 3 && (U32At(c, 30) & kPackedFlagInlines) != 0;
  const bool inlines = version == 3 && !minimal && (U32At(c, 30) & kPackedFlagInlineBlock) != 0;
  std::string identity;
  // Sets the identity from the settings so the nested call, which never searches again, accepts
  // only the matching .zel; the old value returns on failure.
  if (minimal && !nested && sources) {
    identity = MinDebugInfoOfSettings(sources->ResourceBytes({10, u""}, {0, u"TFAXOR"}));
    // The full file beside the module, looked for only when the settings
    // tell which one belongs here (a .zel of another build would give
    // wrong names).
    if (!identity.empty()) {
      const std::string keep = table.MinDebugInfo();
      table.SetMinDebugInfo(identity);
      std::string bytes;
      if (sources->LoadFileBytes(WithoutExtension(table.MapFileName()) + u".zel", bytes) &&
          LoadPackedTable(table, bytes, sources, true)) {
        return true;
      }
      table.SetMinDebugInfo(keep);
    }
  }

  // The deciphered payload goes before the stream is read (less held at once).
  std::string stream;
  {
    // Deciphers in a copy, with the key rebuilt from the header's length.
    std::string payload(c.substr(header, static_cast<size_t>(length)));
    LegacyDecipher(BytesOf(payload), DeriveStreamKey(length));
    stream = UncompressText(payload);
  }
  if (stream.empty() || !ReadTableStream(table, stream, minimal, olderInlines)) {
    table.ClearTables();
    return false;
  }
  // The inlined code behind the payload, taken as it is (decoded where a
  // lookup needs it); a block that does not fit is passed over.
  const size_t block = (header + static_cast<size_t>(length) + 3) / 4 * 4;
  if (inlines && block + 4 <= c.size()) {
    const uint32_t size = U32At(c, block);
    if (size <= c.size() - block) table.SetInlineBlock(std::string(c.substr(block, size)), table.BaseOfCode());
  }
  // Only a minimal table keeps an identity, which is empty when no settings named one.
  table.SetMinDebugInfo(minimal ? identity : std::string());
  return true;
}
