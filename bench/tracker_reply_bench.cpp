// Reading a BugZilla Product.get reply into the tracker's lists (every
// product's components and versions): the element search product by
// product, as the client did, against the index read once. Replies of 500
// to 4,000 products (0.7 to 5.8 MB: wordier than a real tracker's, whose
// 4,000 products take about 2.1 MB).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "faxor/delivery/tracker_text.h"
#include "support/text.h"
#include "tests/core/bugzilla_products_fixture.h"

namespace {

void BM_SearchPerProduct(benchmark::State& state) {
  const std::string reply = BugZillaProductsReply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::u16string> products, values;
    ExtractXml(reply, "<struct>|<struct>|<member>", 0, "name", "", true, &products);
    for (const std::u16string& product : products)
      for (const char* member : {"components", "versions"}) {
        const std::string productStruct =
            ExtractXml(reply, "<struct>|<struct>|<member>", 2, "name", TextToUtf8(product), true);
        ExtractXml(ExtractXml(productStruct, "<member>", 0, "name", member), "<member>", 0, "name", "", true,
                   &values);
      }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_IndexOnce(benchmark::State& state) {
  const std::string reply = BugZillaProductsReply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const TBugZillaProducts index(reply);
    size_t n = 0;
    for (const std::u16string& product : index.Names())
      for (const char* member : {"components", "versions"}) n += index.Values(product, member).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

BENCHMARK(BM_SearchPerProduct)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexOnce)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
