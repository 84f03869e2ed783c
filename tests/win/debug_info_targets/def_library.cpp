// A DLL whose exports a .def file names (debug_info_def.def): its symbol
// tables name the exported function under its own name.
extern "C" __attribute__((noinline)) int DefLibraryAnswer(int x) { return x * 6 + 1; }
