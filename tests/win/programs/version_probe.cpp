// A program whose version information has a zero fixed version and a
// string-table version only (see version_probe.rc).
int main() { return 0; }
