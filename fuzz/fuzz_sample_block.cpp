// Reading a sample block: any input is decoded or refused with SampleBlockError, never read past
// its end; what decodes encodes again to the same points; and any run built from the input
// comes back exactly. The first byte picks the case: a block as given, a body sealed with its
// right checksum (so that the damage reaches the sections behind it), or a run to encode.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "core/collection/sample_block.hpp"
#include "fuzz_check.hpp"

using namespace nimbrel;
using namespace nimbrel::collection;

namespace {

bool same(const std::vector<BlockPoint>& a, const std::vector<BlockPoint>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].epoch != b[i].epoch) return false;
        for (std::size_t m = 0; m < METRIC_COUNT; ++m) {
            const auto& x = a[i].values[m];
            const auto& y = b[i].values[m];
            if (x.has_value() != y.has_value()) return false;
            if (x && std::bit_cast<std::uint64_t>(*x) != std::bit_cast<std::uint64_t>(*y)) {
                return false;
            }
        }
    }
    return true;
}

void decode_or_refuse(const std::string& block) {
    std::vector<BlockPoint> points;
    try {
        points = decode_sample_block(block);
    } catch (const SampleBlockError&) {
        return;  // refused: what a damaged block gets
    }
    FUZZ_CHECK(same(points, decode_sample_block(encode_sample_block(points))));
}

// A run from the input: times near a start with small steps or any value; values two-decimal,
// any bit pattern, or NULL.
std::vector<BlockPoint> run_of(FuzzedDataProvider& in) {
    std::vector<BlockPoint> points(in.ConsumeIntegralInRange<std::size_t>(0, 2000));
    std::int64_t epoch = in.ConsumeIntegral<std::int64_t>();
    for (BlockPoint& p : points) {
        epoch = in.ConsumeBool() ? static_cast<std::int64_t>(static_cast<std::uint64_t>(epoch) +
                                                          in.ConsumeIntegralInRange(0, 9))
                                 : in.ConsumeIntegral<std::int64_t>();
        p.epoch = epoch;
        for (auto& v : p.values) {
            switch (in.ConsumeIntegralInRange(0, 3)) {
                case 0:
                    break;
                case 1:
                    v = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
                    break;
                default:
                    v = static_cast<double>(in.ConsumeIntegralInRange<std::int64_t>(-1'000'000,
                                                                                    1'000'000)) /
                        100.0;
            }
        }
    }
    return points;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            decode_or_refuse(rest);
            break;
        case 1: {
            std::string block = rest;
            const std::uint32_t crc = sample_block_crc(block);
            for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
            decode_or_refuse(block);
            break;
        }
        default: {
            FuzzedDataProvider in(data + 1, size - 1);
            const std::vector<BlockPoint> points = run_of(in);
            FUZZ_CHECK(same(points, decode_sample_block(encode_sample_block(points))));
        }
    }
    return 0;
}
