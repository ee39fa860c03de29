// The cost of text crossing the Tk bridge: a Tcl list made from C++ strings and split back
// (each element converted to Tcl's form and back), for texts the pages show: ASCII, Chinese,
// and texts with characters beyond the Basic Multilingual Plane, which take Tcl's utf-8
// encoding instead of the plain copy. Needs no display.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tk/interp.hpp"

namespace {

using nimbrel::tk::make_list;
using nimbrel::tk::split_list;

void round_trip(benchmark::State& state, const std::string& text) {
    const std::vector<std::string> items(8, text);
    for (auto _ : state) {
        auto back = split_list(make_list(items));
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

BENCHMARK_CAPTURE(round_trip, ascii, std::string("web-server-01"));
BENCHMARK_CAPTURE(round_trip, chinese, std::string("核心交换机 A区-01"));
BENCHMARK_CAPTURE(round_trip, emoji, std::string("🔥 核心交换机"));
BENCHMARK_CAPTURE(round_trip, long_chinese, std::string(200, 'x') + "设备名称");
BENCHMARK_CAPTURE(round_trip, long_emoji, std::string(200, 'x') + "😀");

}  // namespace

BENCHMARK_MAIN();
