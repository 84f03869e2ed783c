// Reading the binary property stream ("TPF0") that carries the settings of a
// module and the forms of its assistants. The stream is outside data: every
// read is bounded by the end of the given bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Value type bytes of the stream.
enum TStreamValueType : uint8_t {
  vtInt8 = 2,
  vtInt16 = 3,
  vtInt32 = 4,
  vtString = 6,      // short string of 8-bit characters
  vtIdent = 7,       // short string of UTF-8
  vtFalse = 8,
  vtTrue = 9,
  vtLString = 12,    // 32-bit byte count, 8-bit characters
  vtWString = 18,    // 32-bit unit count, UTF-16LE
  vtUtf8String = 20, // 32-bit byte count, UTF-8
};

enum class TStreamValueKind : uint8_t { Integer, Boolean, AnsiText, Text };

// One value as read: integers sign-extended; 8-bit texts (types 6 and 12)
// kept as their bytes, the other texts decoded.
struct TStreamValue {
  uint8_t type = 0;
  TStreamValueKind kind = TStreamValueKind::Integer;
  int32_t integer = 0;
  bool boolean = false;
  std::string ansi;
  std::u16string text;
};

struct TStreamProperty {
  std::string name;
  TStreamValue value;
};

struct TStreamObject {
  std::string className;
  std::string objectName;
  std::vector<TStreamProperty> properties;
  std::vector<TStreamObject> children;
};

// Why reading stopped early.
enum class TStreamFault : uint8_t {
  None,
  InvalidType,  // a type byte outside the table
  Truncated,    // a name, type byte or payload runs past the end of the data
  TooDeep,      // objects nested beyond kMaxObjectDepth
};

struct TStreamError {
  TStreamFault fault = TStreamFault::None;
  uint8_t type = 0;  // the offending type byte (InvalidType, or Truncated within a payload)
  bool typeKnown = false;
  size_t offset = 0;  // where the faulty item starts
};

constexpr char kStreamSignature[4] = {'T', 'P', 'F', '0'};
constexpr int kMaxObjectDepth = 64;

// A forward reader over the bytes of a stream.
class TPropertyStreamReader {
 public:
  explicit TPropertyStreamReader(std::span<const uint8_t> data) : data_(data) {}

  bool AtEnd() const { return pos_ >= data_.size(); }
  const TStreamError& error() const { return error_; }

  // The four signature bytes; false (nothing consumed) when they differ.
  bool ReadSignature();
  // A short string (length byte and bytes).
  bool ReadShortString(std::string& out);
  // The next byte without consuming it; false at the end.
  bool PeekByte(uint8_t& out) const;
  // A type byte and its payload.
  bool ReadValue(TStreamValue& out);
  // A property: non-empty name, type byte, payload. The caller has checked
  // that the list has not ended (next byte not zero).
  bool ReadProperty(TStreamProperty& out);
  // An object with its property list and child list, recursively. On a
  // fault `out` keeps what was read before it.
  bool ReadObject(TStreamObject& out, int depth = 0);

 private:
  bool Fail(TStreamFault fault, size_t offset);
  bool Take(size_t count, const uint8_t*& out);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  TStreamError error_;
};

// A whole stream: signature and one object. False on a fault or a missing
// signature (error().fault None then); `out` keeps what was read.
bool ReadPropertyStream(std::span<const uint8_t> data, TStreamObject& out, TStreamError& error);
