/*
 * Compiles the readable property text into the binary stream. Parse reads the text line by line
 * into a tree of TextObject nodes holding TextProperty values, recording the 1-based line of each.
 * Write then walks the tree depth first, appending each object's names, its properties, a zero
 * byte, its children and another zero byte. Every failure goes through Fail, which fills the
 * caller's TPropertyTextError and returns false, so the first error stops the compile. Password
 * options are recognised by name against kSettingsPasswordKeys and enciphered at write time with
 * names taken from the same object, which is why writing a property needs its whole object.
 */
#include "faxor/settings/property_text.h"

#include <cctype>
#include <memory>
#include <optional>

#include "faxor/settings/property_stream.h"
#include "faxor/settings/settings_passwords.h"
#include "support/text.h"

namespace {

// A pseudo-type known only to the compiler: WriteProperty turns it into vtLString after
// enciphering, so it never appears as a type byte in the stream.
constexpr uint8_t kPasswordType = 0xFF;  // written as an LString once enciphered

// One parsed 'Name = value' line. After ParseValue, type holds a stream type code, integer serves
// the integer types, and text serves the text types and Ident. typeGiven records whether ': Type'
// was written, which WriteProperty needs to decide how to treat password options.
struct TextProperty {
  int line = 0;
  std::string name;
  uint8_t type = 0;
  bool typeGiven = false;
  int64_t integer = 0;
  std::u16string text;
};

// One 'object Name: Class' block, where the object name may be empty. Children are owned here, so
// the whole tree is released with the root.
struct TextObject {
  int line = 0;
  std::string className, objectName;
  std::vector<TextProperty> properties;
  std::vector<std::unique_ptr<TextObject>> children;
};

class Compiler {
 public:
  explicit Compiler(TPropertyTextError& error) : error_(error) {}

  bool Parse(std::string_view text, std::unique_ptr<TextObject>& root);
  bool Write(const TextObject& object, std::vector<uint8_t>& out);

 private:
  // Keeps only the latest message; since every caller returns this false at once, that message is
  // the first error met.
  bool Fail(int line, std::string message) {
    error_.line = line;
    error_.message = std::move(message);
    return false;
  }
  bool ParseProperty(std::string_view line, TextProperty& prop);
  bool ParseValue(std::string_view value, TextProperty& prop, bool typeGiven);
  bool ParseText(std::string_view value, std::u16string& text);
  bool ParseInteger(std::string_view value, int64_t& integer);
  bool WriteProperty(const TextObject& object, const TextProperty& prop, std::vector<uint8_t>& out);

  TPropertyTextError& error_;
  // Count of lines read so far, which is the 1-based number of the line being parsed; blank and
  // comment lines count too.
  int line_ = 0;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// A name starts with a letter, '_' or '.' and continues with letters, digits, '_' or '.'; for
// example 'Faxor.Main' passes and '2nd' fails.
bool IsName(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (const char c : s)
    if (!IsNameChar(c)) return false;
  return true;
}

// Matches the type name exactly, case included, so 'int16' is unknown.
std::optional<uint8_t> TypeByName(std::string_view name) {
  const std::pair<const char*, uint8_t> types[] = {
      {"Int8", vtInt8},       {"Int16", vtInt16},     {"Int32", vtInt32},
      {"String", vtString},   {"Ident", vtIdent},     {"LString", vtLString},
      {"WString", vtWString}, {"UTF8String", vtUtf8String}, {"Password", kPasswordType},
  };
  for (const auto& [n, t] : types)
    if (name == n) return t;
  return std::nullopt;
}

// open is a stack of the objects whose 'end' has not been read yet; an object line nests under its
// top and a property line goes to its top. Once the root's 'end' empties the stack, done makes any
// later non-comment line an error.
bool Compiler::Parse(std::string_view text, std::unique_ptr<TextObject>& root) {
  std::vector<TextObject*> open;
  bool done = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // The last line may lack its newline; a text ending in a newline leaves text empty and ends
    // the loop without an extra line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_;
    // Only whole lines starting with '//' after trimming are comments; a '//' after a value stays
    // part of that line.
    if (line.empty() || line.starts_with("//")) continue;
    if (done) return Fail(line_, "text after the end of the object");

    if (line.starts_with("object ") || line.starts_with("object\t")) {
      // substr(7) skips 'object' and the one blank or tab that the test above matched.
      const std::string_view rest = Trim(line.substr(7));
      const size_t colon = rest.find(':');
      if (colon == std::string_view::npos) return Fail(line_, "expected 'object Name: Class'");
      auto object = std::make_unique<TextObject>();
      object->line = line_;
      object->objectName = Trim(rest.substr(0, colon));
      object->className = Trim(rest.substr(colon + 1));
      // The class name is required and the object name optional, so 'object : TEdit' gives an
      // unnamed object.
      if (!IsName(object->className) || (!object->objectName.empty() && !IsName(object->objectName)))
        return Fail(line_, "expected 'object Name: Class'");
      // Write stores each name behind a one-byte length, which caps names at 255 bytes.
      if (object->className.size() > 255 || object->objectName.size() > 255)
        return Fail(line_, "names are limited to 255 bytes");
      // The raw pointer is taken before ownership moves into root or into the parent's children,
      // which leaves object empty.
      TextObject* raw = object.get();
      if (open.empty()) {
        if (root) return Fail(line_, "a stream holds one object");
        root = std::move(object);
      } else {
        open.back()->children.push_back(std::move(object));
      }
      open.push_back(raw);
      continue;
    }
    if (line == "end") {
      if (open.empty()) return Fail(line_, "'end' without an object");
      open.pop_back();
      done = open.empty();
      continue;
    }
    if (open.empty()) return Fail(line_, "a property outside an object");
    // Write emits all properties before the children, so rejecting a property after a child keeps
    // the text's order equal to the stream's.
    if (!open.back()->children.empty()) return Fail(line_, "properties come before the child objects");
    TextProperty prop;
    if (!ParseProperty(line, prop)) return false;
    open.back()->properties.push_back(std::move(prop));
  }
  if (!root) return Fail(0, "no object");
  if (!open.empty()) return Fail(0, "object '" + open.back()->objectName + "' lacks its 'end'");
  return true;
}

// Splits at the first '=', so a value may itself contain '='. A ':' on the left splits off the
// type: 'FreezeTimeout: Int16 = 600' gives the name FreezeTimeout, the type vtInt16 and the value
// '600'.
bool Compiler::ParseProperty(std::string_view line, TextProperty& prop) {
  prop.line = line_;
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return Fail(line_, "expected 'Name = value'");
  std::string_view left = Trim(line.substr(0, equals));
  const std::string_view value = Trim(line.substr(equals + 1));
  bool typeGiven = false;
  if (const size_t colon = left.find(':'); colon != std::string_view::npos) {
    const std::string_view typeName = Trim(left.substr(colon + 1));
    const std::optional<uint8_t> type = TypeByName(typeName);
    if (!type) return Fail(line_, "unknown type '" + std::string(typeName) + "'");
    prop.type = *type;
    typeGiven = true;
    left = Trim(left.substr(0, colon));
  }
  if (!IsName(left)) return Fail(line_, "invalid property name '" + std::string(left) + "'");
  if (left.size() > 255) return Fail(line_, "names are limited to 255 bytes");
  prop.name = left;
  prop.typeGiven = typeGiven;
  return ParseValue(value, prop, typeGiven);
}

// Accepts an optional sign, then either decimal digits or '$' followed by hex digits, with no
// blanks. Allowing at most ten digits keeps the result inside int64_t before ParseValue checks
// ranges: '$FFFFFFFF' gives 4294967295, '-$80' gives -128, and '12345678901' is refused here.
bool Compiler::ParseInteger(std::string_view value, int64_t& integer) {
  bool negative = false;
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  const bool hex = !value.empty() && value[0] == '$';
  if (hex) value.remove_prefix(1);
  if (value.empty() || value.size() > 10) return false;
  int64_t result = 0;
  for (const char c : value) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    result = result * (hex ? 16 : 10) + digit;
  }
  integer = negative ? -result : result;
  return true;
}

// Joins quoted pieces and #codes, with blanks allowed between them: 'a'#13#10'b' gives a, CR, LF,
// b. Inside quotes '' stands for one quote, and each quoted piece is decoded from UTF-8 on its
// own.
bool Compiler::ParseText(std::string_view value, std::u16string& text) {
  text.clear();
  size_t k = 0;
  bool any = false;
  while (k < value.size()) {
    const char c = value[k];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++k;
    } else if (c == '\'') {
      std::string piece;
      ++k;
      while (true) {
        if (k >= value.size()) return Fail(line_, "unterminated text");
        if (value[k] == '\'') {
          if (k + 1 < value.size() && value[k + 1] == '\'') {
            piece += '\'';
            k += 2;
            continue;
          }
          ++k;
          break;
        }
        piece += value[k++];
      }
      text += Utf8ToText(piece);
      any = true;
    } else if (c == '#') {
      size_t e = k + 1;
      // The code's extent is found first, up to the first character that is not hex, and
      // ParseInteger then checks it. '#65' and '#$41' both give 'A', while '#1A' is refused
      // because a decimal code takes no letters.
      if (e < value.size() && value[e] == '$') ++e;
      while (e < value.size() && std::isxdigit(static_cast<unsigned char>(value[e]))) ++e;
      int64_t unit = 0;
      if (!ParseInteger(value.substr(k + 1, e - k - 1), unit) || unit < 0 || unit > 0xFFFF)
        return Fail(line_, "invalid character code");
      // Each code is stored as a single UTF-16 unit, so a character beyond the BMP needs two
      // codes, one per surrogate.
      text += static_cast<char16_t>(unit);
      k = e;
      any = true;
    } else {
      return Fail(line_, "unexpected '" + std::string(1, c) + "' in a text");
    }
  }
  if (!any) return Fail(line_, "missing value");
  return true;
}

// The first character picks the kind: a quote or '#' means text, True or False a boolean, a sign,
// '$' or digit a number, and anything else a bare identifier. Without ': Type' the kind also picks
// the type: text becomes LString when every unit is below 128, else WString, and numbers become
// Int32.
bool Compiler::ParseValue(std::string_view value, TextProperty& prop, bool typeGiven) {
  if (value.empty()) return Fail(line_, "missing value");
  const char first = value[0];
  if (first == '\'' || first == '#') {
    if (!ParseText(value, prop.text)) return false;
    if (!typeGiven) {
      bool ascii = true;
      for (const char16_t u : prop.text) ascii = ascii && u < 128;
      prop.type = ascii ? vtLString : vtWString;
    }
    if (prop.type == vtInt8 || prop.type == vtInt16 || prop.type == vtInt32)
      return Fail(line_, "a text for an integer type");
    // Units 128 to 255 pass here for an explicit String or LString, although an untyped text
    // holding them would have become WString.
    if (prop.type == vtString || prop.type == vtLString) {
      for (const char16_t u : prop.text)
        if (u > 255) return Fail(line_, "an 8-bit text type holds character codes up to 255 only");
    }
    // String's limit counts its 8-bit units and Ident's counts its UTF-8 bytes, because those are
    // what Write puts behind a one-byte length.
    if ((prop.type == vtString || prop.type == vtIdent) &&
        (prop.type == vtString ? prop.text.size() : TextToUtf8(prop.text).size()) > 255)
      return Fail(line_, "a short string holds 255 bytes at most");
    return true;
  }
  if (value == "True" || value == "False") {
    if (typeGiven) return Fail(line_, "booleans take no type");
    prop.type = value == "True" ? vtTrue : vtFalse;
    return true;
  }
  if (first == '-' || first == '+' || first == '$' || std::isdigit(static_cast<unsigned char>(first))) {
    if (!ParseInteger(value, prop.integer)) return Fail(line_, "invalid number '" + std::string(value) + "'");
    if (!typeGiven) prop.type = vtInt32;
    const struct {
      uint8_t type;
      int64_t low, high;
    } ranges[] = {{vtInt8, -128, 127}, {vtInt16, -32768, 32767}, {vtInt32, INT32_MIN, UINT32_MAX}};
    for (const auto& r : ranges)
      if (prop.type == r.type) {
        if (prop.integer < r.low || prop.integer > r.high) return Fail(line_, "number out of range");
        return true;
      }
    // Reached when a number is given a non-integer type, for example 'X: String = 5'.
    return Fail(line_, "a number for a text type");
  }
  // An identifier keeps its bytes as text; any declared type other than Ident is refused, as in
  // 'X: Int16 = alClient'.
  if (IsName(value)) {
    if (typeGiven && prop.type != vtIdent) return Fail(line_, "an identifier for another type");
    prop.type = vtIdent;
    prop.text = Utf8ToText(value);
    return true;
  }
  return Fail(line_, "invalid value '" + std::string(value) + "'");
}

// Writes the lowest width bytes of value, least significant first: 600 with width 2 gives 0x58
// then 0x02.
void PutLe(std::vector<uint8_t>& out, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A length byte, then the bytes; the cast keeps only the low byte, so callers keep sizes at 255 or
// below.
void PutShort(std::vector<uint8_t>& out, std::string_view bytes) {
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The first property called `name` in the object (the reader takes the
// first too), or none.
const TextProperty* ObjectProperty(const TextObject& object, std::string_view name) {
  for (const TextProperty& p : object.properties)
    if (p.name == name) return &p;
  return nullptr;
}

bool IsIntegerType(uint8_t type) { return type == vtInt8 || type == vtInt16 || type == vtInt32; }

bool IsAscii(std::u16string_view text) {
  for (const char16_t u : text)
    if (u >= 128) return false;
  return true;
}

// An absent key property or an integer one keys with the empty text.
std::u16string KeyText(const TextProperty* prop) {
  return prop == nullptr || IsIntegerType(prop->type) ? u"" : prop->text;
}

// A property named like a password option must be written enciphered. Untyped text is promoted to
// Password, a typed text passes only when it is empty, and any non-text value is refused.
bool Compiler::WriteProperty(const TextObject& object, const TextProperty& prop, std::vector<uint8_t>& out) {
  PutShort(out, prop.name);
  uint8_t type = prop.type;
  std::u16string text = prop.text;
  const TSettingsPasswordKeys* keys = nullptr;
  for (const auto& k : kSettingsPasswordKeys)
    if (prop.name == k.password) keys = &k;
  // The program deciphers every non-empty password option it reads: one
  // stored in clear would be read back as garbage or empty.
  if (keys != nullptr && type != kPasswordType) {
    const bool isText = type == vtString || type == vtLString || type == vtWString ||
                        type == vtUtf8String || type == vtIdent;
    if (!prop.typeGiven && isText) {
      type = kPasswordType;
    } else if (!(isText && text.empty())) {
      return Fail(prop.line, prop.name + " is stored enciphered: give it the Password type");
    }
  }
  // Enciphered text goes out as an LString; an empty password is written empty, without
  // enciphering.
  if (type == kPasswordType) {
    if (keys == nullptr)
      return Fail(prop.line, "only SmtpPassword, HttpPassword and BugTrPassword are enciphered");
    type = vtLString;
    if (!text.empty()) {
      // The program keys the server pass with the server name in its own
      // 8-bit code page and the account pass with the account name as it
      // reads it; only texts every code page reads alike key the same there.
      const TextProperty* server = ObjectProperty(object, keys->server);
      const TextProperty* account = ObjectProperty(object, keys->account);
      if (!IsAscii(KeyText(server)))
        return Fail(prop.line, prop.name + " is keyed by " + keys->server +
                                   ", which must be ASCII (an international name in its xn-- form)");
      if (account != nullptr && (account->type == vtString || account->type == vtLString) &&
          !IsAscii(account->text))
        return Fail(prop.line, prop.name + " is keyed by " + keys->account +
                                   ", whose characters beyond ASCII need a WString or UTF8String");
      std::string enciphered;
      // The server name goes in as 8-bit bytes and the account name as UTF-8.
      if (!EncipherSettingsPassword(text, LowBytesText(KeyText(server)), TextToUtf8(KeyText(account)),
                                    enciphered))
        return Fail(prop.line, "the password could not be enciphered");
      // The result is read back as UTF-8 into text, which the LString case below writes as 8-bit
      // units.
      text = Utf8ToText(enciphered);
    }
  }
  out.push_back(type);
  switch (type) {
    // Integers keep their two's-complement low bytes: -1 as Int8 gives 0xFF, and $FFFFFFFF as
    // Int32 gives FF FF FF FF.
    case vtInt8: PutLe(out, static_cast<uint32_t>(prop.integer), 1); break;
    case vtInt16: PutLe(out, static_cast<uint32_t>(prop.integer), 2); break;
    case vtInt32: PutLe(out, static_cast<uint32_t>(prop.integer), 4); break;
    // A boolean is the type byte alone.
    case vtFalse: case vtTrue: break;
    case vtString: PutShort(out, LowBytesText(text)); break;
    case vtIdent: PutShort(out, TextToUtf8(text)); break;
    case vtLString: {
      const std::string bytes = LowBytesText(text);
      PutLe(out, static_cast<uint32_t>(bytes.size()), 4);
      out.insert(out.end(), bytes.begin(), bytes.end());
      break;
    }
    case vtWString:
      // WString's length counts UTF-16 units, not bytes.
      PutLe(out, static_cast<uint32_t>(text.size()), 4);
      for (const char16_t u : text) PutLe(out, u, 2);
      break;
    case vtUtf8String: {
      const std::string bytes = TextToUtf8(text);
      PutLe(out, static_cast<uint32_t>(bytes.size()), 4);
      out.insert(out.end(), bytes.begin(), bytes.end());
      break;
    }
    default: return Fail(prop.line, "internal: unknown type");
  }
  return true;
}

// Each object ends its property list with a zero byte and its child list with another, so a
// childless object with one property gives class, name, property, 0, 0.
bool Compiler::Write(const TextObject& object, std::vector<uint8_t>& out) {
  PutShort(out, object.className);
  PutShort(out, object.objectName);
  for (const TextProperty& prop : object.properties)
    if (!WriteProperty(object, prop, out)) return false;
  out.push_back(0);
  for (const auto& child : object.children)
    if (!Write(*child, out)) return false;
  out.push_back(0);
  return true;
}

}  // namespace

// Clears error and stream first so nothing stale remains. On failure stream is left empty; on
// success it holds kStreamSignature followed by the root object.
bool CompilePropertyText(std::string_view text, std::vector<uint8_t>& stream, TPropertyTextError& error) {
  error = {};
  stream.clear();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte order mark
  Compiler compiler(error);
  std::unique_ptr<TextObject> root;
  // The whole text is parsed before anything is written, so a syntax error anywhere produces no
  // bytes.
  if (!compiler.Parse(text, root)) return false;
  stream.assign(kStreamSignature, kStreamSignature + sizeof kStreamSignature);
  if (!compiler.Write(*root, stream)) {
    stream.clear();
    return false;
  }
  return true;
}
