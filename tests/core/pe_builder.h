// Builds small 32-bit PE images for tests: code at RVA $1000, the export
// directory at RVA $2000 and free data from RVA $2800, each page-sized; the
// file layout equals the image layout.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "faxor/analysis/pe_image_buffer.h"

struct TTestModule {
  static constexpr uint32_t kCodeRva = 0x1000, kDataRva = 0x2800, kSize = 0x3000;
  TAddr Base = 0x400000;
  std::string Name = "test.dll";
  std::vector<uint8_t> Code;                               // at Base + kCodeRva
  std::vector<uint8_t> Data;                               // at Base + kDataRva
  std::vector<std::pair<std::string, uint32_t>> Exports;   // name, RVA
  // An optional third section at RVA kSize (read-only data), e.g. ".eh_fram",
  // its size Extra's rounded up to whole pages (one at least).
  std::string ExtraName;
  std::vector<uint8_t> Extra;

  TAddr CodeAt(uint32_t offset) const { return Base + kCodeRva + offset; }
  TAddr DataAt(uint32_t offset) const { return Base + kDataRva + offset; }

  std::vector<uint8_t> Build() const {
    const bool extra = !ExtraName.empty();
    const uint32_t extraSize = std::max<uint32_t>(0x1000, (uint32_t(Extra.size()) + 0xFFF) & ~0xFFFu);
    const uint32_t size = kSize + (extra ? extraSize : 0);
    std::vector<uint8_t> f(size, 0);
    auto put16 = [&](size_t at, uint32_t v) { f[at] = uint8_t(v); f[at + 1] = uint8_t(v >> 8); };
    auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF); put16(at + 2, v >> 16); };
    f[0] = 'M';
    f[1] = 'Z';
    put32(60, 0x40);
    put32(0x40, 0x00004550);
    put16(0x44, 0x14C);
    put16(0x46, extra ? 3 : 2);  // sections
    put16(0x54, 224);    // optional header size
    const size_t o = 0x58;
    put16(o, 0x10B);
    put32(o + 4, 0x1000);   // SizeOfCode
    put32(o + 8, 0x2000);   // SizeOfInitializedData
    put32(o + 20, 0x1000);  // BaseOfCode
    put32(o + 24, 0x2000);  // BaseOfData
    put32(o + 28, Base);
    put32(o + 32, 0x1000);
    put32(o + 36, 0x1000);
    put32(o + 56, size);
    put32(o + 60, 0x1000);
    put32(o + 92, 16);
    put32(o + 96, 0x2000);  // export directory
    put32(o + 100, 0x800);
    const size_t s = o + 224;
    const char* names[2] = {".text", ".rdata"};
    for (int i = 0; i < 2; ++i) {
      std::copy(names[i], names[i] + std::string(names[i]).size(), f.begin() + s + 40 * i);
      put32(s + 40 * i + 8, 0x1000 + 0x1000u * i);
      put32(s + 40 * i + 12, 0x1000 + 0x1000u * i);
      put32(s + 40 * i + 16, 0x1000 + 0x1000u * i);
      put32(s + 40 * i + 20, 0x1000 + 0x1000u * i);
      put32(s + 40 * i + 36, i == 0 ? 0x60000020 : 0x40000040);
    }
    if (extra) {
      std::copy(ExtraName.begin(), ExtraName.begin() + std::min<size_t>(8, ExtraName.size()), f.begin() + s + 80);
      for (int k = 2; k <= 5; ++k) put32(s + 80 + 4 * k, k % 2 ? kSize : extraSize);  // sizes, both at kSize
      put32(s + 80 + 36, 0x40000040);
      std::copy(Extra.begin(), Extra.end(), f.begin() + kSize);
    }
    std::fill(f.begin() + kCodeRva, f.begin() + kCodeRva + 0x1000, 0xCC);
    std::copy(Code.begin(), Code.end(), f.begin() + kCodeRva);
    // Export directory: functions, names, ordinals, then the strings.
    const size_t e = 0x2000, n = Exports.size();
    put32(e + 16, 1);
    put32(e + 20, uint32_t(n));
    put32(e + 24, uint32_t(n));
    put32(e + 28, 0x2040);
    put32(e + 32, 0x2040 + 4 * uint32_t(n));
    put32(e + 36, 0x2040 + 8 * uint32_t(n));
    size_t str = 0x2040 + 10 * n;
    put32(e + 12, uint32_t(str));
    std::copy(Name.begin(), Name.end(), f.begin() + str);
    str += Name.size() + 1;
    for (size_t i = 0; i < n; ++i) {
      put32(0x2040 + 4 * i, Exports[i].second);
      put32(0x2040 + 4 * n + 4 * i, uint32_t(str));
      put16(0x2040 + 8 * n + 2 * i, uint32_t(i));
      std::copy(Exports[i].first.begin(), Exports[i].first.end(), f.begin() + str);
      str += Exports[i].first.size() + 1;
    }
    std::copy(Data.begin(), Data.end(), f.begin() + kDataRva);
    return f;
  }

  TPeImageBuffer Load() const {
    TPeImageBuffer image;
    image.LoadImage(Build());
    return image;
  }
};

// Several address spaces side by side (modules of one process).
struct TJointSpace : IAddressSpace {
  std::vector<const IAddressSpace*> Parts;
  bool Read(TAddr addr, void* dest, uint32_t len) const override {
    for (const IAddressSpace* p : Parts)
      if (p->Read(addr, dest, len)) return true;
    return false;
  }
  bool QueryRegion(TAddr addr, TRegionInfo& info) const override {
    for (const IAddressSpace* p : Parts)
      if (p->QueryRegion(addr, info)) return true;
    return false;
  }
};
