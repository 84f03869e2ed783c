// A program of a few procedures whose code the compiler copies into its
// callers (built -O2 -gdwarf-4, without the runtime: every code address is
// the fixture's own). A lambda runs through a type-erased invoker, as
// std::function runs it, and calls an always-inline helper, which calls a
// static one: code three levels deep in the invoker. The scales loop copies
// the helper into a loop of the caller.
volatile int sink;

static int Clamp(int v) {
  if (v > 1000) return 1000;
  return v < -1000 ? -1000 : v;
}

static inline __attribute__((always_inline)) int Twice(int v) {
  sink = v;
  return Clamp(v * 2);
}

template <typename F>
struct TErased {
  F f;
  static int Invoke(void* self, int v) { return static_cast<TErased*>(self)->f(v); }
};

struct TCallable {
  void* self;
  int (*call)(void*, int);
};

__attribute__((noinline)) int Run(TCallable c, int v) { return c.call(c.self, v) + 1; }

__attribute__((noinline)) int Scales(const int* values, int count) {
  int sum = 0;
  for (int i = 0; i < count; ++i) sum += Twice(values[i]);
  return sum;
}

extern "C" int FixtureStart() {
  const int base = sink;
  auto lambda = [base](int v) {
    const int w = Twice(v + base);
    sink = w;
    return w + 3;
  };
  TErased<decltype(lambda)> erased{lambda};
  const int values[3] = {base, 2, 3};
  return Run({&erased, &TErased<decltype(lambda)>::Invoke}, 5) + Scales(values, 3);
}
