// Draws from a caller-owned std::mt19937 (each engine or thread owns its own generator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace nimbrel::random {

using Generator = std::mt19937;

// Uniform integer in [a, b], both ends included.
inline std::int64_t uniform_int(Generator& rng, std::int64_t a, std::int64_t b) {
    return std::uniform_int_distribution<std::int64_t>(a, b)(rng);
}

// Uniform real in [a, b).
inline double uniform_real(Generator& rng, double a, double b) {
    return std::uniform_real_distribution<double>(a, b)(rng);
}

// True with probability p.
inline bool chance(Generator& rng, double p) { return uniform_real(rng, 0.0, 1.0) < p; }

// One element of a non-empty container, each equally likely.
template <typename Container>
const auto& choice(Generator& rng, const Container& items) {
    auto n = static_cast<std::int64_t>(std::size(items));
    return *(std::begin(items) + uniform_int(rng, 0, n - 1));
}

}  // namespace nimbrel::random
