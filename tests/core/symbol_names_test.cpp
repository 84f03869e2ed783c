/*
 * Checks the symbol-name helpers against fixed cases. SplitSymbolName turns a linker name into a
 * dotted name plus its unit and reports whether the input had the leading-@ form. DemangleName and
 * UnmangledName turn compiler names into readable text.
 */
#include "support/symbol_names.h"

#include <gtest/gtest.h>

#include "support/text.h"

namespace {

TEST(SymbolNames, SplitLinkerNames) {
  struct Case {
    const char16_t* mangled;
    bool split;
    const char16_t* name;
    const char16_t* unit;
  };
  // Constructor and destructor markers become Create and Destroy. A $-delimited argument group
  // ends the name, so TList$i$@Add keeps only TList. Names without a leading @ are not split, but
  // their :: still becomes a dot.
  const Case cases[] = {
      {u"@Unit@TFoo@Bar$qqrv", true, u"TFoo.Bar", u"Unit"},
      {u"@Unit@TFoo@$bctr$qqrv", true, u"TFoo.Create", u"Unit"},
      {u"@Unit@TFoo@$bdtr$qqrv", true, u"TFoo.Destroy", u"Unit"},
      {u"@Unit@Proc$qv", true, u"Proc", u"Unit"},
      {u"@Proc$qv", true, u"Proc", u""},
      {u"@Unit@Initialization$qqrv", true, u"Initialization", u"Unit"},
      {u"@Unit@TList$i$@Add$qqri", true, u"TList", u"Unit"},
      {u"@%TArray__1$i%@Count", true, u"TArray__1.Count", u""},
      {u"Plain::Name", false, u"Plain.Name", u""},
      {u"GetTickCount", false, u"GetTickCount", u""},
      {u"", false, u"", u""},
      {u"@", true, u"@", u""},
  };
  for (const Case& c : cases) {
    // unit starts as junk, so each case shows that SplitSymbolName always overwrites it, even with
    // an empty unit.
    std::u16string name = c.mangled, unit = u"junk";
    EXPECT_EQ(SplitSymbolName(name, unit), c.split) << TextToUtf8(c.mangled);
    EXPECT_EQ(name, c.name) << TextToUtf8(c.mangled);
    EXPECT_EQ(unit, c.unit) << TextToUtf8(c.mangled);
  }
}

TEST(SymbolNames, CompilerNamesDemangled) {
  EXPECT_EQ(DemangleName("_ZN5Outer5InnerEi"), "Outer::Inner(int)");
  EXPECT_EQ(DemangleName("__ZN5Outer5InnerEi"), "Outer::Inner(int)");
  EXPECT_EQ(DemangleName("_Z7WndProcP6HWND__jjl@16"), "WndProc(HWND__*, unsigned int, unsigned int, long)");
  // Names not in the _Z form, or that fail to parse, give an empty string rather than the input.
  EXPECT_EQ(DemangleName("GetTickCount"), "");
  EXPECT_EQ(DemangleName("_Zbroken"), "");
  EXPECT_EQ(UnmangledName(u"_ZN5Outer5InnerEi"), u"Outer::Inner(int)");
  // UnmangledName falls back to the linker form, joining unit and name with dots, and returns
  // plain names unchanged.
  EXPECT_EQ(UnmangledName(u"@Unit@TFoo@Bar$qqrv"), u"Unit.TFoo.Bar");
  EXPECT_EQ(UnmangledName(u"GetTickCount"), u"GetTickCount");
}

}  // namespace
