// A program with compile properties of its own (C++17, a definition in its
// COMPILE_FLAGS): both links must take the objects compiled with them.
#include <cstdio>

static_assert(__cplusplus == 201703L, "compiled without the target's CXX_STANDARD");
#if OWN_PROPERTIES_FLAG != 7
#error "compiled without the target's COMPILE_FLAGS"
#endif

int main() {
  std::printf("own properties %d\n", OWN_PROPERTIES_FLAG);
  return 0;
}
