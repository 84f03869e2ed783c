// TD32 data comes from loaded images and .tds files (plain or in PE form):
// any bytes read without fault and without reading beyond them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "faxor/debuginfo/debug_sources.h"

namespace {

// The bytes as the .tds file beside a module that is not loaded.
class TTdsBeside : public IDebugSources {
 public:
  explicit TTdsBeside(const std::string& bytes) : bytes_(bytes) {}
  std::string ResourceBytes(const TResourceKey&, const TResourceKey&) override { return {}; }
  bool LoadFileBytes(const std::u16string& path, std::string& bytes) override {
    if (path != u"C:\\m\\app.tds" || bytes_.empty()) return false;
    bytes = bytes_;
    return true;
  }
  bool FileDay(const std::u16string& path, int64_t& day) override {
    day = 1;
    return path == u"C:\\m\\app.tds";
  }
  const IImageBytes* LoadedImage() override { return nullptr; }

 private:
  const std::string& bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes in a buffer of their own size, so that any read past them is seen.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TMapFile table(u"C:\\m\\app.exe", 0x400000, false);
  table.SetRanges({0x401000, 0x420000, 0x430000, 0x440000});
  ReadTd32Data(table, bytes, false, 3, 0x1000);
  table.SortLineTable();
  table.SetValid(true);
  for (const TMfPublic& p : table.Publics()) table.FindLine(p.Address);

  TTdsBeside sources(bytes);
  const auto beside = CreateMapFile(true, {}, u"C:\\m\\app.exe", 0, false, false, &sources);
  for (const TMfPublic& p : beside->Publics()) beside->FindLine(p.Address);
  return 0;
}
