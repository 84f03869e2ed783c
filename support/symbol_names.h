// Readable procedure names from linker symbol names.
#pragma once

#include <string>

// Takes a linker-mangled name such as @Unit@TClass@Method$qqrv apart: name
// becomes TClass.Method, unit Unit. Every "::" becomes "." first. Answers
// false (unit empty) for names that do not begin with '@'.
bool SplitSymbolName(std::u16string& name, std::u16string& unit);

// The C++ form of a name mangled by this program's compiler (_Z..., also
// with the extra leading underscore of 32-bit symbols and a trailing @n of
// stdcall names); empty when the name is not such a name.
std::string DemangleName(const std::string& name);

// A procedure name as a report shows it: demangled C++ names as they read
// in the source, linker-mangled names as unit-qualified Class.Method, other
// names unchanged.
std::u16string UnmangledName(const std::u16string& name);
