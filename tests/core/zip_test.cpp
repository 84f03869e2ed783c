// The archive layout, written to memory and read back field by field; on
// the host Python's zipfile reads it too.
#include "support/zip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/compression.h"

namespace {

// Reads a little-endian 16-bit field at byte offset at; the caller must keep at + 1 inside the
// string.
uint32_t U16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
// Joins two 16-bit halves with the low half first, as ZIP stores every multi-byte field
// little-endian.
uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

struct TMemoryZip {
  std::string bytes;
  // The sink refuses any write that would take the total past this count and appends nothing of
  // it, so a refused write leaves bytes unchanged.
  size_t failAfter = SIZE_MAX;  // bytes the sink accepts
  // Declared after bytes and failAfter, so both exist before the writer is built; the sink appends
  // every accepted chunk to bytes.
  TZipWriter writer{[this](const void* data, size_t size) {
    if (bytes.size() + size > failAfter) return false;
    bytes.append(static_cast<const char*>(data), size);
    return true;
  }};
};

TEST(Zip, TwoEntriesWithHeadersDirectoryAndEnd) {
  TMemoryZip zip;
  const std::string first = "first file\r\n", second(5000, 'x');
  // The second name holds non-ASCII UTF-8 bytes, which the 0x0800 flag checked below marks.
  const std::string names[] = {"report.txt", "Bild \xC3\xA4.png"};
  // The second and third fields come back as the local header's time and date words at offsets 10
  // and 12, and the fourth as the directory's external attributes at offset 38.
  ASSERT_EQ(zip.writer.AddFile({names[0], 0x6A2B, 0x5264, 0x20}, first), TZipWriter::TAddResult::arStored);
  ASSERT_EQ(zip.writer.AddFile({names[1], 0, 0x21, 0x21}, second), TZipWriter::TAddResult::arStored);
  ASSERT_TRUE(zip.writer.Finish());
  const std::string& b = zip.bytes;

  // Local headers, each followed by its name and the deflated data.
  size_t at = 0;
  std::vector<size_t> offsets;
  for (int i = 0; i < 2; ++i) {
    const std::string& data = i == 0 ? first : second;
    offsets.push_back(at);
    ASSERT_EQ(U32(b, at), 0x04034B50u);
    EXPECT_EQ(U16(b, at + 4), 20u);
    // Bit 11 of the general-purpose flags marks the names as UTF-8; method 8 is deflate.
    EXPECT_EQ(U16(b, at + 6), 0x0800u);
    EXPECT_EQ(U16(b, at + 8), 8u);
    EXPECT_EQ(U32(b, at + 14), Crc32(data));
    EXPECT_EQ(U32(b, at + 22), data.size());
    EXPECT_EQ(U16(b, at + 26), names[i].size());
    EXPECT_EQ(U16(b, at + 28), 0u);
    EXPECT_EQ(b.substr(at + 30, names[i].size()), names[i]);
    const uint32_t packed = U32(b, at + 18);
    std::string back(data.size(), '\0');
    // The compressed size read from offset 18 bounds the input, and a complete inflate returns the
    // original length.
    EXPECT_EQ(InflateBuffer(b.data() + at + 30 + names[i].size(), back.data(), packed, back.size()),
              static_cast<int>(data.size()));
    EXPECT_EQ(back, data);
    // No data descriptor follows the data: the next local header starts right after the 30 fixed
    // bytes, the name and the packed data.
    at += 30 + names[i].size() + packed;
  }
  EXPECT_EQ(U16(b, 10), 0x6A2Bu);
  EXPECT_EQ(U16(b, 12), 0x5264u);

  // The directory repeats the local fields and adds attributes and offsets.
  const size_t directory = at;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(U32(b, at), 0x02014B50u);
    EXPECT_EQ(U16(b, at + 4), 20u);
    // Bytes 6 to 31 of a directory entry, from version needed through extra length, must equal
    // bytes 4 to 29 of its local header.
    EXPECT_EQ(b.substr(at + 6, 26), b.substr(offsets[i] + 4, 26));
    EXPECT_EQ(U16(b, at + 32), 0u);
    EXPECT_EQ(U32(b, at + 38), i == 0 ? 0x20u : 0x21u);
    EXPECT_EQ(U32(b, at + 42), offsets[i]);
    EXPECT_EQ(b.substr(at + 46, names[i].size()), names[i]);
    at += 46 + names[i].size();
  }
  // The end record is 22 bytes long, carries no comment and closes the archive.
  ASSERT_EQ(b.size(), at + 22);
  EXPECT_EQ(U32(b, at), 0x06054B50u);
  EXPECT_EQ(U32(b, at + 4), 0u);
  EXPECT_EQ(U16(b, at + 8), 2u);
  EXPECT_EQ(U16(b, at + 10), 2u);
  // Each directory entry is 46 fixed bytes plus its name: 2 × 46 = 92, and the 10 and 11 name
  // bytes make 113.
  EXPECT_EQ(U32(b, at + 12), 92 + names[0].size() + names[1].size());
  EXPECT_EQ(U32(b, at + 16), directory);
  EXPECT_EQ(U16(b, at + 20), 0u);
}

TEST(Zip, EmptyFilesAreStoredAndFailedWritesStick) {
  TMemoryZip zip;
  EXPECT_EQ(zip.writer.AddFile({"empty", 0, 0, 0}, ""), TZipWriter::TAddResult::arStored);
  EXPECT_TRUE(zip.writer.Finish());
  EXPECT_EQ(zip.writer.EntryCount(), 1u);

  TMemoryZip failing;
  // The first local header and its five-byte name already take 35 bytes, which leaves 5 for the
  // deflated data.
  failing.failAfter = 40;
  EXPECT_EQ(failing.writer.AddFile({"a.txt", 0, 0, 0}, "some data"), TZipWriter::TAddResult::arWriteFailed);
  // Once a write has failed, the next add reports failure as well, and so does Finish.
  EXPECT_EQ(failing.writer.AddFile({"b.txt", 0, 0, 0}, "x"), TZipWriter::TAddResult::arWriteFailed);
  EXPECT_FALSE(failing.writer.Finish());

  TMemoryZip longName;
  // A 70000-byte name does not fit the 16-bit name length field, so the entry is skipped before
  // anything is written.
  EXPECT_EQ(longName.writer.AddFile({std::string(70000, 'n'), 0, 0, 0}, "x"), TZipWriter::TAddResult::arSkipped);
  EXPECT_EQ(longName.bytes, "");
}

#ifndef _WIN32
TEST(Zip, ReadByPythonZipfile) {
  TMemoryZip zip;
  const std::string big(300000, 'r');
  // DOS time word: hour << 11 | minute << 5 | seconds / 2, so the 28 stored here is read back as
  // 56 seconds; the date word packs year, month and day the same way.
  ASSERT_EQ(zip.writer.AddFile({"a.txt", (12 << 11) | (34 << 5) | 28, (41 << 9) | (3 << 5) | 4, 0x20}, "alpha\n"),
            TZipWriter::TAddResult::arStored);
  // A name with a slash and non-ASCII UTF-8 bytes, which zipfile decodes as UTF-8 because of the
  // flag bit.
  ASSERT_EQ(zip.writer.AddFile({"\xE6\x97\xA5\xE6\x9C\xAC/b.bin", 0, 0x21, 0x20}, big),
            TZipWriter::TAddResult::arStored);
  ASSERT_TRUE(zip.writer.Finish());
  const std::string path = ::testing::TempDir() + "writer-test.zip";
  // The temporary stream is flushed and closed at the end of this statement, before Python reads
  // the file.
  std::ofstream(path, std::ios::binary) << zip.bytes;
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "i = z.infolist()\n"
      "assert [x.filename for x in i] == ['a.txt', '\\u65e5\\u672c/b.bin'], i\n"
      "assert i[0].date_time == (2021, 3, 4, 12, 34, 56), i[0].date_time\n"
      "assert z.read('a.txt') == b'alpha\\n'\n"
      "assert z.read(i[1]) == b'r' * 300000\n"
      "assert all(x.compress_type == 8 and x.flag_bits & 0x800 for x in i)\n"
      "assert i[0].external_attr == 0x20\n";
  const std::string scriptPath = ::testing::TempDir() + "writer-test.py";
  std::ofstream(scriptPath) << script;
  // The exit status is 0 only when the script ends normally, so any failed assert fails the test.
  EXPECT_EQ(std::system(("/usr/bin/python3 " + scriptPath + " " + path).c_str()), 0);
  // unzip -t checks each entry's CRC and exits nonzero when the archive is damaged.
  EXPECT_EQ(std::system(("unzip -tqq " + path + " >/dev/null").c_str()), 0);
  std::remove(path.c_str());
  std::remove(scriptPath.c_str());
}
#endif

}  // namespace
