#include "faxor/debuginfo/debug_sources.h"

// JCL debug data (.jdbg) is not read yet: the source answers false and the
// search goes on to the next one.
bool ReadJclDebugData(TMapFile&, std::string_view) { return false; }
