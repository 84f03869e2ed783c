/*
 * Parses a settings stream held in memory into a tree of objects. The free function checks the
 * four signature bytes and then reads one root object. Each object reads its two names, a property
 * list ended by a zero byte and a child list ended by a zero byte, and recurses for each child.
 * Every read advances one position through Take, which refuses to run past the data. Only the
 * first fault is kept in the reader's error, together with the type byte when the fault lies
 * inside a value's payload.
 */
#include "faxor/settings/property_stream.h"

#include <cstring>

#include "support/text.h"

// Records only the first fault, so when an outer read fails after an inner one (a string inside a
// value, a value inside a property), the innermost cause and offset are kept. It always returns
// false so that callers can return it directly.
bool TPropertyStreamReader::Fail(TStreamFault fault, size_t offset) {
  if (error_.fault == TStreamFault::None) {
    error_.fault = fault;
    error_.offset = offset;
  }
  return false;
}

// Compares count with the bytes left instead of adding count to pos_, so a huge count taken from
// the data cannot overflow; on failure nothing is consumed.
bool TPropertyStreamReader::Take(size_t count, const uint8_t*& out) {
  if (count > data_.size() - pos_) return false;
  out = data_.data() + pos_;
  pos_ += count;
  return true;
}

bool TPropertyStreamReader::PeekByte(uint8_t& out) const {
  if (AtEnd()) return false;
  out = data_[pos_];
  return true;
}

bool TPropertyStreamReader::ReadSignature() {
  if (data_.size() - pos_ < sizeof kStreamSignature ||
      std::memcmp(data_.data() + pos_, kStreamSignature, sizeof kStreamSignature) != 0)
    return false;
  pos_ += sizeof kStreamSignature;
  return true;
}

bool TPropertyStreamReader::ReadShortString(std::string& out) {
  const size_t start = pos_;
  const uint8_t* length = nullptr;
  const uint8_t* bytes = nullptr;
  // The length byte is taken first, then that many bytes; if either runs past the end, the
  // position goes back to the length byte, so the fault offset names the start of the string.
  if (!Take(1, length) || !Take(*length, bytes)) {
    pos_ = start;
    return Fail(TStreamFault::Truncated, start);
  }
  out.assign(reinterpret_cast<const char*>(bytes), *length);
  return true;
}

namespace {

// Builds the value with the last byte highest: the bytes 34 12 with width 2 give 0x1234.
uint32_t LittleEndian(const uint8_t* p, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) value = (value << 8) | p[i];
  return value;
}

}  // namespace

bool TPropertyStreamReader::ReadValue(TStreamValue& out) {
  const size_t start = pos_;
  const uint8_t* p = nullptr;
  if (!Take(1, p)) return Fail(TStreamFault::Truncated, start);
  out = TStreamValue{};
  out.type = *p;
  // The type is recorded before its payload is read, so a truncated payload reports the type it
  // belonged to; the flag is cleared again once the value has been read.
  error_.type = out.type;
  error_.typeKnown = true;
  auto truncated = [&] {
    pos_ = start;
    return Fail(TStreamFault::Truncated, start);
  };
  // A 32-bit count of `unit`-byte units, then the units.
  auto counted = [&](size_t unit, const uint8_t*& bytes, size_t& count) {
    const uint8_t* c = nullptr;
    if (!Take(4, c)) return false;
    count = LittleEndian(c, 4);
    // Dividing the bytes left by unit, instead of multiplying count by it, keeps a count near 2^32
    // from overflowing; a WString count of 3 needs 6 bytes left.
    if (count > (data_.size() - pos_) / unit) return false;
    return Take(count * unit, bytes);
  };
  switch (out.type) {
    case vtInt8:
      if (!Take(1, p)) return truncated();
      out.integer = static_cast<int8_t>(p[0]);
      break;
    case vtInt16:
      if (!Take(2, p)) return truncated();
      // Sign-extends through the narrow type: the bytes FF FF give 0xFFFF, which becomes -1.
      out.integer = static_cast<int16_t>(LittleEndian(p, 2));
      break;
    case vtInt32:
      if (!Take(4, p)) return truncated();
      out.integer = static_cast<int32_t>(LittleEndian(p, 4));
      break;
    case vtFalse:
    case vtTrue:
      out.kind = TStreamValueKind::Boolean;
      out.boolean = out.type == vtTrue;
      break;
    case vtString:
    case vtIdent: {
      std::string bytes;
      if (!ReadShortString(bytes)) return truncated();
      if (out.type == vtString) {
        out.kind = TStreamValueKind::AnsiText;
        out.ansi = std::move(bytes);
      } else {
        out.kind = TStreamValueKind::Text;
        out.text = Utf8ToText(bytes);
      }
      break;
    }
    case vtLString:
    case vtUtf8String: {
      size_t count = 0;
      if (!counted(1, p, count)) return truncated();
      const std::string_view bytes(reinterpret_cast<const char*>(p), count);
      if (out.type == vtLString) {
        out.kind = TStreamValueKind::AnsiText;
        out.ansi.assign(bytes);
      } else {
        out.kind = TStreamValueKind::Text;
        out.text = Utf8ToText(bytes);
      }
      break;
    }
    case vtWString: {
      size_t count = 0;
      if (!counted(2, p, count)) return truncated();
      out.kind = TStreamValueKind::Text;
      out.text.resize(count);
      for (size_t i = 0; i < count; ++i) out.text[i] = static_cast<char16_t>(LittleEndian(p + 2 * i, 2));
      break;
    }
    default:
      // Rewinds so that the position and the offset point at the unknown type byte.
      pos_ = start;
      return Fail(TStreamFault::InvalidType, start);
  }
  error_.typeKnown = false;
  return true;
}

bool TPropertyStreamReader::ReadProperty(TStreamProperty& out) {
  const size_t start = pos_;
  error_.typeKnown = false;
  if (!ReadShortString(out.name)) return false;
  if (out.name.empty()) {
    pos_ = start;
    return Fail(TStreamFault::Truncated, start);
  }
  if (!ReadValue(out.value)) {
    // Puts the position back to the name, while the recorded offset stays at the value's type byte
    // because Fail keeps the first one.
    pos_ = start;
    return false;
  }
  return true;
}

bool TPropertyStreamReader::ReadObject(TStreamObject& out, int depth) {
  // Objects at depths 0 to 63 are read; an object nested one level deeper fails with TooDeep.
  if (depth >= kMaxObjectDepth) return Fail(TStreamFault::TooDeep, pos_);
  if (!ReadShortString(out.className) || !ReadShortString(out.objectName)) return false;
  uint8_t next = 0;
  while (true) {
    if (!PeekByte(next)) return Fail(TStreamFault::Truncated, pos_);
    if (next == 0) break;
    TStreamProperty prop;
    if (!ReadProperty(prop)) return false;
    out.properties.push_back(std::move(prop));
  }
  // Steps over the zero byte that ends the property list; the same step after the second loop ends
  // the child list.
  ++pos_;
  while (true) {
    if (!PeekByte(next)) return Fail(TStreamFault::Truncated, pos_);
    if (next == 0) break;
    // The child is appended before it is read, so on a fault the partly read child stays in
    // children.
    out.children.emplace_back();
    if (!ReadObject(out.children.back(), depth + 1)) return false;
  }
  ++pos_;
  return true;
}

bool ReadPropertyStream(std::span<const uint8_t> data, TStreamObject& out, TStreamError& error) {
  TPropertyStreamReader reader(data);
  out = TStreamObject{};
  // A missing signature fails without calling Fail, so error comes back with fault None; error is
  // copied on success too.
  const bool ok = reader.ReadSignature() && reader.ReadObject(out);
  error = reader.error();
  return ok;
}
