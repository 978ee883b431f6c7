// The server-address rule of the synced preferences, per address: a typical
// address, one with an IPv6 host and a long path, and one of 2,048 bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "harness/harness_settings.hpp"

namespace {

std::string address_of(int64_t kind) {
  switch (kind) {
    case 0:
      return "https://stt.example.com:8443/v1/audio";
    case 1:
      return "http://[2001:db8::8:800:200c:417a]/a/./b/../c/%7Bx%7D/ä";
    default: {
      std::string address = "https://h.example/";
      address.resize(2048, 'p');
      return address;
    }
  }
}

void BM_AddressCheck(benchmark::State& state) {
  velka::records::VelkaSyncSettings settings;
  settings.theme = "velka";
  settings.agent = "harness";
  settings.speech.server.url = address_of(state.range(0));
  for (auto _ : state) {
    auto checked = velka::harness::validate_sync_settings(settings);
    if (!checked) {
      state.SkipWithError(checked.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddressCheck)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
