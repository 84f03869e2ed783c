// A small hand-made 32-bit PE image for the image readers' tests and fuzz
// seed: sections .text (RVA 0x1000, file 0x400) and .edata (RVA 0x2000,
// file 0x800); exports with ordinal base 5: Alpha (0x1000), Beta (0x1010),
// Fwd (a forwarder to OTHER.Target.Part) and an unnamed one (ordinal 8).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline void PutU16(std::vector<uint8_t>& b, uint32_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
inline void PutU32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
inline void PutText(std::vector<uint8_t>& b, uint32_t at, const char* text) {
  std::memcpy(&b[at], text, std::strlen(text) + 1);
}

// The image as loaded: offsets are RVAs.
inline std::vector<uint8_t> SamplePeImage() {
  std::vector<uint8_t> b(0x3000);
  PutU16(b, 0, 0x5A4D);
  PutU32(b, 0x3C, 0x80);
  PutU32(b, 0x80, 0x4550);
  PutU16(b, 0x86, 2);            // sections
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
  PutText(b, 0x2100, "OTHER.Target.Part");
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
