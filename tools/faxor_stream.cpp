// faxor-stream: compiles the text form of a property stream (a module's
// settings or a form) into the binary stream that goes into the module's
// resources.
//   faxor-stream INPUT.txt OUTPUT.bin
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "faxor/settings/property_text.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: faxor-stream INPUT.txt OUTPUT.bin\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<uint8_t> stream;
  TPropertyTextError error;
  if (!CompilePropertyText(text.str(), stream, error)) {
    std::fprintf(stderr, "%s:%d: error: %s\n", argv[1], error.line, error.message.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot be written\n", argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
