// The freeze probe as a windowed program (see freeze_probe.cpp).
#define FREEZE_PROBE_WINDOWED
#include "freeze_probe.cpp"
