// The readable text form of a property stream, and its compilation into
// the binary stream ("TPF0") that settings and form resources hold.
//
//   // a comment line
//   object Faxor: TFaxor
//     Enabled = True                     booleans: types 9 and 8
//     SmtpPort = 25                      integers: Int32 (type 4); $1f is hexadecimal
//     SmtpPort = 0                       a name may repeat
//     BugRepFile = 'bugreport.txt'       texts: LString (12) when ASCII, else WString (18)
//     BugTrDescr = 'details: '#13#10'%errorDetails%'   'quoted' ('' is a quote) and #n / #$hh units
//     Align = alClient                   a bare identifier: Ident (7)
//     FreezeTimeout: Int16 = 600         the type chosen by name:
//                                        Int8 Int16 Int32 String Ident LString WString UTF8String
//     SmtpPassword: Password = 'secret'  enciphered with the object's server and account names
//     object Child: TEdit                child objects follow the properties
//     end
//   end
//
// Texts of the 8-bit types (String, LString) take code units up to 255,
// written as single bytes. The file itself is UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TPropertyTextError {
  int line = 0;  // 1-based; 0 when the error concerns the whole text
  std::string message;
};

bool CompilePropertyText(std::string_view text, std::vector<uint8_t>& stream, TPropertyTextError& error);
