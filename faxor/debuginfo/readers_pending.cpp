/*
 * Both readers accept nothing: each returns false and leaves the table untouched.
 */
#include "faxor/debuginfo/debug_sources.h"

bool ReadJclDebugData(TMapFile&, std::string_view) { return false; }
bool ReadTd32Data(TMapFile&, std::string_view, bool, uint32_t, uint32_t) { return false; }
