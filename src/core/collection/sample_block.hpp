// One device's run of samples as one compact byte string, and back, exactly.
//
// The layout (all integers little-endian; "varint" is LEB128, "zigzag" maps signed to unsigned):
//   version byte (SAMPLE_BLOCK_VERSION)
//   varint n                                   the points, at most SAMPLE_BLOCK_MAX_POINTS
//   n > 0: 1 + METRIC_COUNT sections, each a varint length then its bytes:
//     times:  zigzag t0, zigzag (t1 - t0), then a bit stream of the deltas of deltas, a prefix
//             code per point: "0" for none (a regular interval costs one bit), longer codes for
//             jitter, gaps and anything else (wrapping 64-bit arithmetic: any order, any value);
//     metric: a kind byte (presence: all, none, or a bitmap of n bits that follows; encoding of
//             the present values), then the values:
//               scaled: every value is exactly k / 100.0 for an integer k (what the sources'
//                 two-decimal rounding gives): the k, or their deltas, as a zigzag base and a
//                 bit width, then each one's offset from the base in that many bits; the encoder
//                 keeps whichever of the two is smaller;
//               xor: any double, bit for bit (NaN payloads, infinities, -0.0): each value's bits
//                 XORed with the previous one's, leading and trailing zero bits left out.
//   CRC-32 (4 bytes) of everything before it.
//
// A column falls back to xor for the whole block as soon as one of its values is not exactly
// scaled, so the codec is lossless for every value a sample can carry. Decoding checks every
// length, width and count against the bytes there are, and the checksum before anything else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/sample.hpp"

namespace nimbrel::collection {

inline constexpr std::uint8_t SAMPLE_BLOCK_VERSION = 1;
// A bound on what a block may claim to hold, so that a damaged count cannot ask for gigabytes.
inline constexpr std::size_t SAMPLE_BLOCK_MAX_POINTS = 1 << 16;

// One point of a device's run: its time (UTC epoch seconds) and its seven metrics.
struct BlockPoint {
    std::int64_t epoch = 0;
    MetricValues values{};
};

// A block that cannot be read: truncated, damaged, or of a version this build does not know.
class SampleBlockError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The points, in the order given, as one block. Any thread.
// REQUIRES: points.size() <= SAMPLE_BLOCK_MAX_POINTS (throws std::length_error otherwise).
std::string encode_sample_block(std::span<const BlockPoint> points);

// The points of `block`, exactly as they were encoded (doubles bit for bit). Throws
// SampleBlockError, saying what is wrong, for anything that is not a whole, intact block.
// Any thread.
std::vector<BlockPoint> decode_sample_block(std::string_view block);

// Where a block's bytes go: the header (version, count, the sections' lengths), the times, each
// metric, the checksum. Throws SampleBlockError as decode_sample_block does.
struct SampleBlockSizes {
    std::size_t header = 0;
    std::size_t times = 0;
    std::array<std::size_t, METRIC_COUNT> metrics{};
    std::size_t checksum = 0;
};
SampleBlockSizes sample_block_sizes(std::string_view block);

// The CRC-32 (IEEE, reflected) a block ends with, over `bytes`.
std::uint32_t sample_block_crc(std::string_view bytes);

}  // namespace nimbrel::collection
