// Helpers of the settings tests: streams built byte by byte, module tables
// from in-memory resources.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "faxor/settings/settings.h"
#include "faxor/settings/settings_registry.h"

// Each property it writes is a length-prefixed name, a type byte (8/9 false/true, 2/3/4 integers,
// 6 short string, 7 identifier, 12 long string, 18 wide string, 20 UTF-8), then its payload.
class StreamBuilder {
 public:
  // A settings stream: signature, TFaxor, Faxor.
  static StreamBuilder Settings() {
    StreamBuilder b;
    b.Raw("TPF0").Short("TFaxor").Short("Faxor");
    return b;
  }
  StreamBuilder& Raw(const std::string& bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }
  StreamBuilder& Byte(uint8_t b) {
    data.push_back(b);
    return *this;
  }
  // Writes the low `width` bytes of v, least significant first, so Le(0x1234, 2) appends 34 12.
  StreamBuilder& Le(uint32_t v, int width) {
    for (int i = 0; i < width; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  StreamBuilder& Short(const std::string& s) { return Byte(static_cast<uint8_t>(s.size())).Raw(s); }
  StreamBuilder& Bool(const std::string& name, bool v) { return Short(name).Byte(v ? 9 : 8); }
  // The cast to uint8_t stores -1 as 0xFF, which the reader must sign-extend.
  StreamBuilder& Int8(const std::string& name, int8_t v) { return Short(name).Byte(2).Le(static_cast<uint8_t>(v), 1); }
  StreamBuilder& Int16(const std::string& name, int16_t v) { return Short(name).Byte(3).Le(static_cast<uint16_t>(v), 2); }
  StreamBuilder& Int32(const std::string& name, int32_t v) { return Short(name).Byte(4).Le(static_cast<uint32_t>(v), 4); }
  StreamBuilder& String(const std::string& name, const std::string& v) { return Short(name).Byte(6).Short(v); }
  StreamBuilder& Ident(const std::string& name, const std::string& utf8) { return Short(name).Byte(7).Short(utf8); }
  StreamBuilder& LString(const std::string& name, const std::string& v) {
    return Short(name).Byte(12).Le(static_cast<uint32_t>(v.size()), 4).Raw(v);
  }
  StreamBuilder& WString(const std::string& name, const std::u16string& v) {
    // The count is in UTF-16 units, not bytes, and each unit follows as two little-endian bytes.
    Short(name).Byte(18).Le(static_cast<uint32_t>(v.size()), 4);
    for (const char16_t u : v) Le(u, 2);
    return *this;
  }
  StreamBuilder& Utf8(const std::string& name, const std::string& utf8) {
    return Short(name).Byte(20).Le(static_cast<uint32_t>(utf8.size()), 4).Raw(utf8);
  }
  // A zero byte ends a property list or a child list.
  StreamBuilder& End() { return Byte(0); }

  std::vector<uint8_t> data;
};

// Module tables from in-memory resources, kept in a list as the registry
// keeps them.
class TestTables : public ISettingsTableSource {
 public:
  // Every table that is referenced must be released first, so settings objects have to be
  // destroyed before this source is.
  ~TestTables() { EXPECT_EQ(first, nullptr) << "a table outlived its settings objects"; }
  TFaxorSettingsModule* ReferenceTable(uintptr_t module) override {
    const auto found = resources.find(module);
    return found == resources.end() ? nullptr : ReferenceModuleRecord(first, module, found->second);
  }
  void ReleaseTable(TFaxorSettingsModule* table) override { ReleaseModuleRecord(first, table); }
  // Parses the module's stream again; operator[] adds an empty stream for a module it does not
  // know.
  void ReloadTable(TFaxorSettingsModule* table) override { ReloadModuleRecord(*table, resources[table->module]); }
  // Gives "1.2.3" only for offset 0x1234 and an empty text otherwise, whatever the module.
  std::string ReadVersionText(uintptr_t module, int32_t offset) override {
    return offset == 0x1234 ? "1.2.3" : "";
  }

  std::map<uintptr_t, std::vector<uint8_t>> resources;
  TFaxorSettingsModule* first = nullptr;
};
