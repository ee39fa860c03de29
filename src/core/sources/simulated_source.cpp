#include "core/sources/simulated_source.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <utility>

namespace nimbrel::sources {
namespace {

struct Range {
    double low;
    double high;
};

// Per metric, in column order: the normal range and one or two anomalous ranges (two are
// picked between with equal chance).
struct MetricRanges {
    Range normal;
    Range anomalous;
    std::optional<Range> anomalous_high;
};
constexpr std::array<MetricRanges, METRIC_COUNT> kRanges{{
    {{20, 65}, {76, 92}, std::nullopt},
    {{20, 75}, {91, 99}, std::nullopt},
    {{15, 70}, {86, 98}, std::nullopt},
    {{1, 60}, {101, 450}, std::nullopt},
    {{210, 235}, {180, 199}, Range{241, 260}},
    {{22, 27}, {29, 38}, std::nullopt},
    {{40, 65}, {10, 29}, Range{71, 95}},
}};

// The generator of one sample: SplitMix64 (Steele, Lea & Flood, 2014). Seeding is a single
// store, where std::mt19937 fills and twists 624 words (about 4.6 µs, more than the rest of
// the sample's share of a cycle), and each draw is an add and two multiplies. Its output is a
// bijective mix of the state, so nearby seeds (device × 1000 + second) give unrelated
// streams. It meets UniformRandomBitGenerator, so the standard distributions draw from it.
class SampleGenerator {
  public:
    using result_type = std::uint64_t;

    explicit SampleGenerator(std::uint64_t seed) : state_(seed) {}

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

    result_type operator()() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }

  private:
    std::uint64_t state_;
};

double round2(double v) {
    return std::round(v * 100.0) / 100.0;
}

double draw(SampleGenerator& rng, Range r) {
    return std::uniform_real_distribution<double>(r.low, r.high)(rng);
}

bool chance(SampleGenerator& rng, double p) {
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p;
}

}  // namespace

Sample simulated_sample(std::int64_t device_id, std::int64_t unix_seconds) {
    std::int64_t second_of_hour = ((unix_seconds % 3600) + 3600) % 3600;
    // A fresh generator per sample, private to this call: the same (device, second of the
    // hour) always gives the same sample, and concurrent collections share no state.
    SampleGenerator rng(static_cast<std::uint64_t>(device_id * 1000 + second_of_hour));

    Sample sample;
    sample.device_id = device_id;
    bool healthy = chance(rng, 0.85);
    int anomalous = healthy ? -1 : std::uniform_int_distribution<int>(0, 6)(rng);
    for (std::size_t i = 0; i < kRanges.size(); ++i) {
        const MetricRanges& m = kRanges[i];
        double value;
        if (static_cast<int>(i) != anomalous) {
            value = draw(rng, m.normal);
        } else if (m.anomalous_high && chance(rng, 0.5)) {
            value = draw(rng, *m.anomalous_high);
        } else {
            value = draw(rng, m.anomalous);
        }
        sample.values[i] = round2(value);
    }
    return sample;
}

Sample simulated_sample(std::int64_t device_id) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return simulated_sample(device_id,
                            std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::vector<DeviceOutcome> SimulatedSource::collect(const std::vector<SourceDevice>& devices,
                                                    Clock::time_point) {
    std::vector<DeviceOutcome> outcomes;
    outcomes.reserve(devices.size());
    for (const SourceDevice& device : devices) {
        outcomes.push_back({device.id, true, simulated_sample(device.id).values, {}});
    }
    return outcomes;
}

}  // namespace nimbrel::sources
