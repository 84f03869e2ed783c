// A small hand-made 32-bit PE image for the image readers' tests and fuzz
// seed: sections .text (RVA 0x1000, file 0x400) and .edata (RVA 0x2000,
// file 0x800); exports with ordinal base 5: Alpha (0x1000), Beta (0x1010),
// Fwd (a forwarder to OTHER.Target.Part) and an unnamed one (ordinal 8),
// the module calling itself "SAMPLE.DLL";
// resources (at 0x2800): type "PICS" name 1 (language 0x409: "abcd") and
// type 10 name "FAXOR" (languages 0x407: "xyz", 0x409: "abcd").
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline void PutU16(std::vector<uint8_t>& b, uint32_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
inline void PutU32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
inline void PutText(std::vector<uint8_t>& b, uint32_t at, const char* text) {
  std::memcpy(&b[at], text, std::strlen(text) + 1);
}

inline void PutResourceName(std::vector<uint8_t>& b, uint32_t at, const char* name) {
  PutU16(b, at, static_cast<uint16_t>(std::strlen(name)));
  for (uint32_t i = 0; name[i]; ++i) PutU16(b, at + 2 + 2 * i, static_cast<uint8_t>(name[i]));
}

inline void AddSampleResources(std::vector<uint8_t>& b) {
  const uint32_t r = 0x2800;
  PutU32(b, 0x108, r);  // resource directory
  PutU32(b, 0x10C, 0x200);
  const auto directory = [&](uint32_t at, uint16_t named, uint16_t ids) {
    PutU16(b, r + at + 12, named);
    PutU16(b, r + at + 14, ids);
  };
  const auto entry = [&](uint32_t at, uint32_t name, uint32_t data) {
    PutU32(b, r + at, name);
    PutU32(b, r + at + 4, data);
  };
  directory(0x00, 1, 1);
  entry(0x10, 0x80000000u | 0x100, 0x80000000u | 0x40);  // "PICS"
  entry(0x18, 10, 0x80000000u | 0x60);                   // RT_RCDATA
  directory(0x40, 0, 1);
  entry(0x50, 1, 0x80000000u | 0x80);
  directory(0x60, 1, 0);
  entry(0x70, 0x80000000u | 0x120, 0x80000000u | 0xA0);  // "FAXOR"
  directory(0x80, 0, 1);
  entry(0x90, 0x409, 0xC0);
  directory(0xA0, 0, 2);
  entry(0xB0, 0x407, 0xD0);
  entry(0xB8, 0x409, 0xC0);
  PutU32(b, r + 0xC0, 0x2A00);
  PutU32(b, r + 0xC4, 4);
  PutU32(b, r + 0xD0, 0x2A10);
  PutU32(b, r + 0xD4, 3);
  PutResourceName(b, r + 0x100, "PICS");
  PutResourceName(b, r + 0x120, "FAXOR");
  PutText(b, 0x2A00, "abcd");
  PutText(b, 0x2A10, "xyz");
}

// The image as loaded: offsets are RVAs.
inline std::vector<uint8_t> SamplePeImage() {
  std::vector<uint8_t> b(0x3000);
  PutU16(b, 0, 0x5A4D);
  PutU32(b, 0x3C, 0x80);
  PutU32(b, 0x80, 0x4550);
  PutU16(b, 0x86, 2);            // sections
  PutU16(b, 0x94, 224);          // size of the optional header
  PutU16(b, 0x98, 0x10B);        // PE32
  PutU32(b, 0x98 + 56, 0x3000);  // size of image
  PutU32(b, 0x98 + 92, 16);      // directories
  PutU32(b, 0xF8, 0x2000);       // export directory
  PutU32(b, 0xFC, 0x200);
  const uint32_t sections = 0x98 + 224;
  PutText(b, sections, ".text");
  PutU32(b, sections + 12, 0x1000);
  PutU32(b, sections + 20, 0x400);
  PutText(b, sections + 40, ".edata");
  PutU32(b, sections + 40 + 12, 0x2000);
  PutU32(b, sections + 40 + 20, 0x800);
  const uint32_t e = 0x2000;
  PutU32(b, e + 12, 0x20C0);
  PutU32(b, e + 16, 5);
  PutU32(b, e + 20, 4);
  PutU32(b, e + 24, 3);
  PutU32(b, e + 28, 0x2040);
  PutU32(b, e + 32, 0x2060);
  PutU32(b, e + 36, 0x2070);
  const uint32_t functions[] = {0x1000, 0x1010, 0x2100, 0x1020};
  for (uint32_t i = 0; i < 4; ++i) PutU32(b, 0x2040 + 4 * i, functions[i]);
  const uint32_t names[] = {0x2080, 0x2090, 0x20A0};
  for (uint32_t i = 0; i < 3; ++i) {
    PutU32(b, 0x2060 + 4 * i, names[i]);
    PutU16(b, 0x2070 + 2 * i, static_cast<uint16_t>(i));
  }
  PutText(b, 0x2080, "Alpha");
  PutText(b, 0x2090, "Beta");
  PutText(b, 0x20A0, "Fwd");
  PutText(b, 0x20C0, "SAMPLE.DLL");
  PutText(b, 0x2100, "OTHER.Target.Part");
  AddSampleResources(b);
  return b;
}

// The same image as its file: headers, then .text at 0x400 and .edata at 0x800.
inline std::vector<uint8_t> SamplePeFile() {
  const std::vector<uint8_t> image = SamplePeImage();
  std::vector<uint8_t> file(0xC00);
  std::memcpy(&file[0], &image[0], 0x400);
  std::memcpy(&file[0x400], &image[0x1000], 0x400);
  std::memcpy(&file[0x800], &image[0x2000], 0x400);
  return file;
}
