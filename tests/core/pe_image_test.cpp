/*
 * Tests the PE reader on the sample from SamplePeImage, whose byte offsets equal RVAs, and on a
 * file-layout copy from SamplePeFile. ReadPeHeaders fills the headers that ReadExportTables and
 * the resource and offset lookups need, and the export lookups by name, ordinal and RVA then take
 * those tables. The damage cases patch one field or cut the buffer short, and expect a plain false
 * in place of a result.
 */
#include "support/pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/text.h"
#include "tests/core/sample_pe_image.h"

namespace {

// Members are built in declaration order, so bytes is filled before image points into it; the
// constructor uses EXPECT because gtest's fatal ASSERT needs a function returning void.
struct Loaded {
  std::vector<uint8_t> bytes = SamplePeImage();
  TBufferImageBytes image{bytes.data(), bytes.size()};
  TPeHeaders headers;
  TExportTables exports;
  Loaded() {
    EXPECT_TRUE(ReadPeHeaders(image, headers));
    EXPECT_TRUE(ReadExportTables(image, headers, exports));
  }
};

TEST(PeImage, HeadersAndExportTables) {
  const Loaded l;
  EXPECT_EQ(l.headers.magic, kPe32Magic);
  EXPECT_EQ(l.headers.sizeOfImage, 0x3000u);
  // Four functions but three names: index 3, ordinal 5 + 3 = 8, has only its ordinal.
  EXPECT_EQ(l.exports.ordinalBase, 5u);
  EXPECT_EQ(l.exports.numberOfFunctions, 4u);
  EXPECT_EQ(l.exports.numberOfNames, 3u);
}

TEST(PeImage, ExportsByNameOrdinalAndAddress) {
  const Loaded l;
  struct Case {
    const char* name;
    bool found;
    uint32_t index, rva;
  };
  // Names match exactly and by case, so a lower-case name, a prefix and a longer word all fail;
  // index is the position in the function table.
  const Case byName[] = {{"Alpha", true, 0, 0x1000}, {"Beta", true, 1, 0x1010},
                         {"Fwd", true, 2, 0x2100},   {"alpha", false, 0, 0},
                         {"Alph", false, 0, 0},      {"Alphabet", false, 0, 0}};
  for (const Case& c : byName) {
    uint32_t index = 99, rva = 99;
    EXPECT_EQ(FindExportByName(l.image, l.exports, c.name, index, rva), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(index, c.index) << c.name;
      EXPECT_EQ(rva, c.rva) << c.name;
    }
  }
  uint32_t rva = 0;
  // Ordinals count from the base: 8 − 5 gives index 3 at 0x1020. Ordinal 4 is below the base, and
  // 9 would be index 4, past the four functions.
  EXPECT_TRUE(FindExportByOrdinal(l.image, l.exports, 8, rva));
  EXPECT_EQ(rva, 0x1020u);
  EXPECT_FALSE(FindExportByOrdinal(l.image, l.exports, 4, rva));  // below the base
  EXPECT_FALSE(FindExportByOrdinal(l.image, l.exports, 9, rva));  // beyond the table

  uint32_t index = 0;
  ASSERT_TRUE(FindExportIndexOfRva(l.image, l.exports, 0x1010, index));
  EXPECT_EQ(ExportNameOfIndex(l.image, l.exports, index), "Beta");
  ASSERT_TRUE(FindExportIndexOfRva(l.image, l.exports, 0x1020, index));
  // Unnamed index 3 reads as "#" plus its ordinal, 3 + 5 = 8. An RVA inside a function but not at
  // its entry, such as 0x1004, finds nothing, and index 4 gives an empty name.
  EXPECT_EQ(ExportNameOfIndex(l.image, l.exports, index), "#8");  // no name
  EXPECT_FALSE(FindExportIndexOfRva(l.image, l.exports, 0x1004, index));
  EXPECT_EQ(ExportNameOfIndex(l.image, l.exports, 4), "");

  // The same by RVA, and the name table as a whole.
  EXPECT_EQ(ExportNameOfRva(l.image, l.exports, 0x1010), "Beta");
  EXPECT_EQ(ExportNameOfRva(l.image, l.exports, 0x1020), "#8");
  EXPECT_EQ(ExportNameOfRva(l.image, l.exports, 0x1004), "");
  struct Named {
    std::string name;
    uint32_t index, rva;
    bool operator==(const Named&) const = default;
  };
  std::vector<Named> named;
  VisitNamedExports(l.image, l.exports, [&](const TNamedExport& e) {
    std::string name;
    EXPECT_TRUE(l.image.ReadText(e.nameRva, name));
    named.push_back({name, e.index, e.rva});
    return true;
  });
  const std::vector<Named> expected = {{"Alpha", 0, 0x1000}, {"Beta", 1, 0x1010}, {"Fwd", 2, 0x2100}};
  EXPECT_TRUE(named == expected);
  size_t visits = 0;
  // The callback's result decides whether the walk goes on: true on the first visit, false on the
  // second, so it stops after two of the three names.
  VisitNamedExports(l.image, l.exports, [&](const TNamedExport&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2u);  // stops when asked
  std::string own;
  EXPECT_TRUE(l.image.ReadText(l.exports.name, own));
  EXPECT_EQ(own, "SAMPLE.DLL");
}

// Code exported by ordinal alone first and by name later answers the name.
TEST(PeImage, ExportNameOfRvaPrefersANameOfTheSameCode) {
  // The second name's ordinal entry, at 0x2070 + 2, now points to index 3, and function entry 3,
  // at 0x2040 + 12, gets Beta's code RVA. Index 1 thus loses its name and reads "#6", while the
  // same code stays named through index 3.
  std::vector<uint8_t> bytes = SamplePeImage();
  const uint16_t betaIndex = 3;
  const uint32_t betaRva = 0x1010;
  std::memcpy(&bytes[0x2070 + 2], &betaIndex, 2);    // "Beta" names index 3 ...
  std::memcpy(&bytes[0x2040 + 4 * 3], &betaRva, 4);  // ... which holds index 1's code
  const TBufferImageBytes image(bytes.data(), bytes.size());
  TPeHeaders headers;
  TExportTables exports;
  ASSERT_TRUE(ReadPeHeaders(image, headers));
  ASSERT_TRUE(ReadExportTables(image, headers, exports));
  EXPECT_EQ(ExportNameOfIndex(image, exports, 1), "#6");
  EXPECT_EQ(ExportNameOfRva(image, exports, betaRva), "Beta");
  EXPECT_EQ(ExportNameOfRva(image, exports, 0x1000), "Alpha");
}

TEST(PeImage, Forwarders) {
  const Loaded l;
  std::string module, name;
  // The text at 0x2100 is a forwarder. Alpha's code at 0x1000 is not one, so that call answers
  // false.
  ASSERT_TRUE(ReadForwarder(l.image, l.exports, 0x2100, module, name));
  EXPECT_EQ(module, "OTHER");
  EXPECT_EQ(name, "Target.Part");  // split at the first dot only
  EXPECT_FALSE(ReadForwarder(l.image, l.exports, 0x1000, module, name));
}

TEST(PeImage, RvaToFileOffsetBySections) {
  const Loaded l;
  // Sections: .text at 0x1000 (file 0x400), .edata at 0x2000 (file 0x800).
  EXPECT_EQ(RvaToFileOffset(l.image, l.headers, 0x1010), 0x410u);
  // Within a section the offset is the section's file start plus the distance from its RVA: 0x2040
  // − 0x2000 + 0x800 = 0x840, and 0x2FFF gives 0x800 + 0xFFF = 0x17FF.
  EXPECT_EQ(RvaToFileOffset(l.image, l.headers, 0x2040), 0x840u);
  EXPECT_EQ(RvaToFileOffset(l.image, l.headers, 0x2fff), 0x17ffu);  // last section is open-ended
  EXPECT_EQ(RvaToFileOffset(l.image, l.headers, 0x0800), 0x800u);  // before every section

  // The table follows the optional header by the size its header gives.
  std::vector<uint8_t> bytes = SamplePeImage();
  // The optional header starts at 0x98, and the table normally follows its 224 bytes. Here both
  // 40-byte section entries move 40 bytes on, the gap is zeroed and the size field at 0x94 becomes
  // 264. The offsets therefore stay right only if the reader locates the table by that size.
  const uint32_t table = 0x98 + 224;
  const uint16_t longer = 224 + 40;
  std::memmove(&bytes[table + 40], &bytes[table], 80);
  std::memset(&bytes[table], 0, 40);
  std::memcpy(&bytes[0x94], &longer, 2);
  const TBufferImageBytes image(bytes.data(), bytes.size());
  TPeHeaders headers;
  ASSERT_TRUE(ReadPeHeaders(image, headers));
  EXPECT_EQ(headers.sectionTable(), table + 40);
  EXPECT_EQ(RvaToFileOffset(image, headers, 0x1010), 0x410u);
  EXPECT_EQ(RvaToFileOffset(image, headers, 0x2040), 0x840u);
}

TEST(PeImage, FileExportRvaNeedsAgreeingTables) {
  const Loaded l;
  const std::vector<uint8_t> file = SamplePeFile();
  const TBufferImageBytes fileBytes(file.data(), file.size());
  uint32_t rva = 0;
  // FileExportRva reads function entry 1 from the file-layout bytes using the tables found in the
  // image. Moving the name-table address by one entry, or asking for index 4, makes it answer
  // false.
  ASSERT_TRUE(FileExportRva(fileBytes, l.exports, 1, rva));
  EXPECT_EQ(rva, 0x1010u);
  TExportTables moved = l.exports;
  moved.addressOfNames += 4;
  EXPECT_FALSE(FileExportRva(fileBytes, moved, 1, rva));
  EXPECT_FALSE(FileExportRva(fileBytes, l.exports, 4, rva));
}

TEST(PeImage, ResourcesByTypeAndName) {
  const Loaded l;
  struct Case {
    TResourceKey type, name;
    bool found;
    uint32_t rva, size;
  };
  // A key with id 0 matches by name, otherwise by id. Type "PICS" with id 1 finds 4 bytes at
  // 0x2A00, a prefix of "FAXOR" is no match, and the name "1" does not match id 1.
  const Case cases[] = {
      {{0, u"PICS"}, {1, u""}, true, 0x2A00, 4},
      {{0, u"pics"}, {1, u""}, true, 0x2A00, 4},  // names ignore case
      {{10, u""}, {0, u"FAXOR"}, true, 0x2A10, 3},  // the first language
      {{10, u""}, {0, u"FAXO"}, false, 0, 0},
      {{10, u""}, {1, u""}, false, 0, 0},
      {{3, u""}, {1, u""}, false, 0, 0},
      {{0, u"PICS"}, {0, u"1"}, false, 0, 0},  // a name is no id
  };
  for (const Case& c : cases) {
    uint32_t rva = 0, size = 0;
    EXPECT_EQ(FindImageResource(l.image, l.headers, c.type, c.name, rva, size), c.found)
        << TextToUtf8(c.type.name) << c.type.id << "/" << TextToUtf8(c.name.name) << c.name.id;
    if (c.found) {
      EXPECT_EQ(rva, c.rva);
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(PeImage, DamagedResourceDirectoriesAreRefused) {
  const std::vector<uint8_t> good = SamplePeImage();
  struct Damage {
    const char* what;
    uint32_t at;
    uint32_t value;
  };
  // r is the resource directory's RVA, held by the third data-directory entry at 0x108 = 0x98 + 96
  // + 2 × 8. The 0x80000000 bit marks an entry that points to a subdirectory or a name.
  const uint32_t r = 0x2800;
  const Damage damages[] = {
      {"directory beyond the image", 0x108, 0x2F00},
      {"more entries than the directory holds", r + 12, 0xFFFF},
      {"subdirectory beyond the directory", r + 0x14, 0x80000000u | 0x1FFF0},
      {"name text beyond the directory", r + 0x10, 0x80000000u | 0x1FF},
      {"name length beyond the directory", r + 0x100, 0xFFFF},
      {"data entry beyond the directory", r + 0x94, 0x1F8},
      {"data beyond the image", r + 0xC0, 0x2FFE},
      {"language level is data, not a directory", r + 0x14, 0xC0},
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> bytes = good;
    // Only the entry count at r + 12 and the name length at r + 0x100 are 16-bit, so only those
    // writes take two bytes; the headers must still read every time.
    std::memcpy(&bytes[d.at], &d.value, d.at == r + 0x100 || d.at == r + 12 ? 2 : 4);
    const TBufferImageBytes image(bytes.data(), bytes.size());
    TPeHeaders headers;
    ASSERT_TRUE(ReadPeHeaders(image, headers));
    uint32_t rva = 0, size = 0;
    EXPECT_FALSE(FindImageResource(image, headers, {0, u"PICS"}, {1, u""}, rva, size)) << d.what;
  }
}

// Damaged images answer "not found" and never read outside the buffer (the
// sanitizers watch the reads).
TEST(PeImage, DamagedImagesAreRefused) {
  // Each damage says whether the headers and export tables should still read. The data-directory
  // count at 0x98 + 92, the export entry at 0xF8, and the fields at 0x2000 + 24 and + 28 break
  // only the export tables.
  const std::vector<uint8_t> good = SamplePeImage();
  struct Damage {
    const char* what;
    uint32_t at;
    uint32_t value;
    bool headers, exports;
  };
  const Damage damages[] = {
      {"no MZ", 0, 0x5A4E, false, false},
      {"header offset outside", 0x3C, 0x7FFFFFF0, false, false},
      {"no PE signature", 0x80, 0x4551, false, false},
      {"unknown magic", 0x98, 0x10C, false, false},
      {"no directories", 0x98 + 92, 0, true, false},
      {"export directory beyond the image", 0xF8, 0x2FF0, true, false},
      {"function table beyond the image", 0x2000 + 28, 0x2FFC, true, false},
      {"name count beyond the image", 0x2000 + 24, 0x40000000, true, false},
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> bytes = good;
    std::memcpy(&bytes[d.at], &d.value, d.at == 0 || d.at == 0x98 ? 2 : 4);
    const TBufferImageBytes image(bytes.data(), bytes.size());
    TPeHeaders headers;
    TExportTables exports;
    EXPECT_EQ(ReadPeHeaders(image, headers), d.headers) << d.what;
    if (d.headers) EXPECT_EQ(ReadExportTables(image, headers, exports), d.exports) << d.what;
  }
  // Cut short anywhere: found only while the name, its ordinal and its
  // function entry are all there; nothing read beyond the end.
  const std::pair<size_t, bool> cuts[] = {{0, false},      {2, false},      {0x3C, false},
                                          {0x90, false},   {0x2010, false}, {0x2085, false},
                                          {0x20A3, false}, {0x20A4, true}};
  // The same bytes behind a shorter size: 0x20A3 is still one byte short of finding "Fwd", and
  // 0x20A4 is enough.
  for (const auto& [size, found] : cuts) {
    const TBufferImageBytes image(good.data(), size);
    TPeHeaders headers;
    TExportTables exports;
    uint32_t index = 0, rva = 0;
    const bool read = ReadPeHeaders(image, headers) && ReadExportTables(image, headers, exports) &&
                      FindExportByName(image, exports, "Fwd", index, rva);
    EXPECT_EQ(read, found) << size;
  }
  // A name without terminator at the end of the buffer is no match.
  std::vector<uint8_t> unterminated = good;
  unterminated.resize(0x2085);  // "Alpha" at 0x2080 loses its NUL
  const TBufferImageBytes image(unterminated.data(), unterminated.size());
  std::string text;
  // ReadText answers false when the buffer ends before a terminator, rather than returning the
  // letters it has.
  EXPECT_FALSE(image.ReadText(0x2080, text));
}

}  // namespace
