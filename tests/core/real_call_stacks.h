// Call stacks of real reports of the crash example (faxor_example), as the
// report's thread sections hold them: "cpp-names" with relative addresses
// and lines, "cpp-names plain" without them, and two threads of the report
// that "trace" makes of another process (templates, a created-by block).
// The procedure names hold blanks of their own.
#pragma once

#include <string>
#include <utility>
#include <vector>

// In each sample the rows give an address, an optional +offset, a module, an optional unit file
// and line with its own +offset, and a procedure name. Names such as "(anonymous
// namespace).TNamedNode.operator new" contain blanks, and the columns are padded with blanks, so a
// row cannot be split on blanks alone.
struct TRealCallStack {
  // A label for the kind of report the stack comes from.
  const char* what;
  // Rows within a section are separated by CR LF, with none after the last. Some rows have no unit
  // or no procedure name, and offset widths differ between sections (four hex digits in the trace
  // main thread, three elsewhere). The waiter section ends with a ">> created by" line followed by
  // the frame that created the thread.
  std::vector<std::pair<std::u16string, std::u16string>> sections;  // thread sections: name, content
};

// Builds a new vector on each call from string literals.
inline std::vector<TRealCallStack> RealCallStacks() {
  return {
      {"cpp-names",
       {
           {u"main thread ($24)",
    u"004015b0 +000 faxor_example.exe crash_example.cpp  83  +0 (anonymous namespace).WriteNowhere\r\n"
    u"0040216a +01a faxor_example.exe crash_example.cpp 235  +1 (anonymous namespace).TFaultingAllocator<int>.allocate\r\n"
    u"004021bd +00d faxor_example.exe crash_example.cpp 245  +2 (anonymous namespace).TNamedNode.operator new\r\n"
    u"00402206 +006 faxor_example.exe crash_example.cpp 255  +1 (anonymous namespace).TStepper<std.pair<int, char>, long>.operator()\r\n"
    u"0040425c +00c faxor_example.exe crash_example.cpp 268  +2 (anonymous namespace).CppNames\r\n"
    u"00586cc0 +160 faxor_example.exe crash_example.cpp 847 +11 main\r\n"
    u"00401389 +229 faxor_example.exe crtexe.c          321 +98 __tmainCRTStartup\r\n"
    u"7b6293de +00e kernel32.dll                                BaseThreadInitThunk\r\n"
    u"7bc5ca04 +014 ntdll.dll\r\n"
    u"7bc5d223 +843 ntdll.dll                                   RtlUserThreadStart"},
       }},
      {"cpp-names plain",
       {
           {u"main thread ($114)",
    u"004015b0 faxor_example.exe crash_example.cpp  83 (anonymous namespace).WriteNowhere\r\n"
    u"0040216a faxor_example.exe crash_example.cpp 235 (anonymous namespace).TFaultingAllocator<int>.allocate\r\n"
    u"004021bd faxor_example.exe crash_example.cpp 245 (anonymous namespace).TNamedNode.operator new\r\n"
    u"00402206 faxor_example.exe crash_example.cpp 255 (anonymous namespace).TStepper<std.pair<int, char>, long>.operator()\r\n"
    u"0040425c faxor_example.exe crash_example.cpp 268 (anonymous namespace).CppNames\r\n"
    u"00587171 faxor_example.exe crash_example.cpp 847 main\r\n"
    u"00401389 faxor_example.exe crtexe.c          321 __tmainCRTStartup\r\n"
    u"7b6293de kernel32.dll                            BaseThreadInitThunk\r\n"
    u"7bc5ca04 ntdll.dll\r\n"
    u"7bc5d223 ntdll.dll                               RtlUserThreadStart"},
       }},
      {"trace",
       {
           {u"main thread ($118)",
    u"7b076e50 +00e0 kernelbase.dll\r\n"
    u"7b077629 +0039 kernelbase.dll                              WaitForSingleObject\r\n"
    u"00401e01 +0101 faxor_example.exe crash_example.cpp 580 +10 (anonymous namespace).TraceTarget\r\n"
    u"00588939 +2139 faxor_example.exe crash_example.cpp 852 +65 main\r\n"
    u"00401389 +0229 faxor_example.exe crtexe.c          321 +98 __tmainCRTStartup\r\n"
    u"7b6293de +000e kernel32.dll                                BaseThreadInitThunk\r\n"
    u"7bc5ca04 +0014 ntdll.dll\r\n"
    u"7bc5d223 +0843 ntdll.dll                                   RtlUserThreadStart"},
           {u"waiter at depth 3 ($124)",
    u"7b076e50 +0e0 kernelbase.dll\r\n"
    u"00401af5 +045 faxor_example.exe crash_example.cpp    559 +7 (anonymous namespace).WaitAtLevel<3>\r\n"
    u"00401b22 +012 faxor_example.exe crash_example.cpp    556 +4 (anonymous namespace).WaitAtLevel<2>\r\n"
    u"00401b82 +012 faxor_example.exe crash_example.cpp    556 +4 (anonymous namespace).WaitAtLevel<1>\r\n"
    u"00401be5 +015 faxor_example.exe crash_example.cpp    556 +4 (anonymous namespace).WaitAtLevel<0>\r\n"
    u"0040337a +17a faxor_example.exe crash_example.cpp    567 +4 (anonymous namespace).NamedWaiter\r\n"
    u"0040d197 +027 faxor_example.exe interception_win.cpp 416 +3 (anonymous namespace).CallGuarded\r\n"
    u"0040d235 +085 faxor_example.exe interception_win.cpp 444 +8 (anonymous namespace).RunFramed\r\n"
    u"0040d2b9 +029 faxor_example.exe interception_win.cpp 766 +4 ThreadFrame\r\n"
    u"7b6293de +00e kernel32.dll                                  BaseThreadInitThunk\r\n"
    u"7bc5ca04 +014 ntdll.dll\r\n"
    u"7bc5d223 +843 ntdll.dll                                     RtlUserThreadStart\r\n"
    u">> created by main thread ($118) at:\r\n"
    u"00401db4 +0b4 faxor_example.exe crash_example.cpp    577 +7 (anonymous namespace).TraceTarget"},
       }},
  };
}
