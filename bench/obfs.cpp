// Cost of wrapping and unwrapping one link packet with link obfuscation.
#include <benchmark/benchmark.h>

#include <vector>

#include "datachannel/obfs.h"

namespace {

// Times one wrap and one unwrap together, on the same memory and with two states set up from the
// same phrase.
void BM_obfs_wrap_unwrap(benchmark::State& state) {
  using namespace kelmar;
  const int len = static_cast<int>(state.range(0));
  obfs_state tx, rx;
  obfs_set_pass(&tx, std::string("bench phrase"));
  obfs_set_pass(&rx, std::string("bench phrase"));
  (void)obfs_set_max_pad(&tx, 255);
  (void)obfs_set_max_pad(&rx, 255);
  std::vector<std::uint8_t> mem(static_cast<std::size_t>(64 + len + obfs_extra_room(tx)));
  for (auto _ : state) {
    // The description is rebuilt each round so that the packet again starts at offset 64 with its
    // full length, whatever the previous round did to b.
    buffer b = buf_on_memory(mem.data(), mem.size());
    b.offset = 64;
    b.len = len;
    if (!obfs_wrap(&tx, &b)) state.SkipWithError("wrap failed");
    const int n = obfs_unwrap(&rx, &b, b.len);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_obfs_wrap_unwrap)->Arg(64)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
