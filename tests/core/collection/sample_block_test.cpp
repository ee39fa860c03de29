// A device's run of samples as one block: every run comes back exactly (doubles bit for bit),
// two-decimal values and regular intervals take the compact paths, and a damaged block is
// refused with SampleBlockError, never read past its end.
#include "core/collection/sample_block.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/sources/simulated_source.hpp"

namespace nimbrel::collection {
namespace {

using Points = std::vector<BlockPoint>;

constexpr std::int64_t kStart = 1'735'689'600;  // 2025-01-01 00:00:00 UTC

// `n` points of the simulated source for device 7, `step` seconds apart.
Points simulated(std::size_t n, std::int64_t step = 1, std::int64_t start = kStart) {
    Points points;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t epoch = start + static_cast<std::int64_t>(i) * step;
        points.push_back({epoch, sources::simulated_sample(7, epoch).values});
    }
    return points;
}

// Puts each value into every metric of its point, so one list runs through all the columns at
// once. Times start at kStart and go up by one second.
Points with_values(std::vector<double> values) {
    Points points;
    std::int64_t epoch = kStart;
    for (double v : values) {
        BlockPoint p{epoch++, {}};
        for (auto& m : p.values) m = v;
        points.push_back(p);
    }
    return points;
}

// The bits are printed beside the number because NaNs with different payloads look the same as
// text.
std::string describe(const std::optional<double>& v) {
    if (!v) return "NULL";
    return fmt::format("{} (bits {:016x})", *v, std::bit_cast<std::uint64_t>(*v));
}

// Equal point for point, values bit for bit.
void expect_same(const Points& expected, const Points& actual) {
    // The sizes are compared first because the loop indexes both lists by the length of expected.
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next case.
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(expected[i].epoch, actual[i].epoch) << "point " << i;
        for (std::size_t m = 0; m < METRIC_COUNT; ++m) {
            const auto& e = expected[i].values[m];
            const auto& a = actual[i].values[m];
            // Presence is compared before either value is read, so a NULL is not dereferenced. The
            // values are compared as integers because == would call a NaN different from itself
            // and take -0.0 for 0.0.
            const bool same = e.has_value() == a.has_value() &&
                              (!e || std::bit_cast<std::uint64_t>(*e) ==
                                         std::bit_cast<std::uint64_t>(*a));
            ASSERT_TRUE(same) << "point " << i << ", " << METRIC_COLUMNS[m] << ": expected "
                              << describe(e) << ", got " << describe(a);
        }
    }
}

// The points come from a function, so a run is built only when the loop reaches its case.
struct Case {
    const char* what;
    std::function<Points()> points;
};

TEST(SampleBlock, RoundTripsEveryRun) {
    const Case cases[] = {
        {"an empty block", [] { return Points{}; }},
        {"one sample", [] { return simulated(1); }},
        {"two samples", [] { return simulated(2); }},
        {"an hour at 1 s", [] { return simulated(3600); }},
        {"a regular 5 s interval", [] { return simulated(720, 5); }},
        {"jittered intervals",
         [] {
             Points p = simulated(500);
             std::mt19937 rng(3);
             std::int64_t t = kStart;
             // Steps of 0 to 3 seconds, so a time can repeat but not go back. The seed is fixed,
             // but the standard leaves the distribution's algorithm to the library, so the steps
             // may differ between standard libraries.
             for (auto& point : p) point.epoch = t += std::uniform_int_distribution<int>(0, 3)(rng);
             return p;
         }},
        {"gaps: a minute, an hour, a day, a year",
         [] {
             Points p = simulated(40);
             const std::int64_t gaps[] = {60, 3600, 86'400, 366 * 86'400};
             std::int64_t shift = 0;
             for (std::size_t i = 0; i < p.size(); ++i) {
                 // With 40 points the condition holds at 5, 15, 25 and 35, which pick gaps[0] to
                 // gaps[3]; more points would index past the array. The shift adds up, so from
                 // point 15 on it is 60 + 3600 = 3660 seconds until the next gap.
                 if (i % 10 == 5) shift += gaps[i / 10];
                 p[i].epoch += shift;
             }
             return p;
         }},
        {"times out of order, repeated, and at the ends of int64",
         [] {
             Points p = simulated(8);
             // One time for each of the eight points. The step from the largest int64 to the
             // smallest does not fit in a signed 64-bit difference, yet both times must come back
             // exactly.
             const std::int64_t epochs[] = {kStart, kStart, kStart - 10, 0,
                                            std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min(), -1, 1};
             for (std::size_t i = 0; i < p.size(); ++i) p[i].epoch = epochs[i];
             return p;
         }},
        {"every metric NULL",
         [] {
             Points p = simulated(61);
             for (auto& point : p) point.values = {};
             return p;
         }},
        {"a device that goes silent: some metrics stop, then all",
         [] {
             Points p = simulated(100);
             for (std::size_t i = 30; i < p.size(); ++i) p[i].values[2] = std::nullopt;
             // Runs after the loop above and clears whole points, so metric 2 ends at point 30 and
             // the others at point 70.
             for (std::size_t i = 70; i < p.size(); ++i) p[i].values = {};
             return p;
         }},
        {"NULLs scattered, a count that is not a multiple of eight",
         [] {
             // 203 is 25 * 8 + 3, so one bit a point fills 25 bytes and leaves a last byte with
             // three bits in use.
             Points p = simulated(203);
             std::mt19937 rng(5);
             for (auto& point : p) {
                 for (auto& v : point.values) {
                     if (rng() % 4 == 0) v = std::nullopt;
                 }
             }
             return p;
         }},
        {"one value only in a column", [] {
             Points p = simulated(50);
             for (std::size_t i = 0; i < p.size(); ++i) {
                 if (i != 17) p[i].values[4] = std::nullopt;
             }
             return p;
         }},
        {"negative two-decimal values",
         [] { return with_values({-40.25, -0.01, -273.15, 0.0, 12.5, -99999.99, -0.5}); }},
        {"constant values", [] { return with_values(std::vector<double>(300, 22.5)); }},
        {"a ramp of counters",
         [] {
             std::vector<double> v;
             for (int i = 0; i < 400; ++i) v.push_back(1e9 + i * 1234.56);
             return with_values(v);
         }},
        {"huge and tiny doubles",
         [] {
             // Values at the edges of double: 5e-324 is the smallest subnormal, and 0.1 + 0.2 is
             // not the double nearest 0.3. 90071992547409.91 times 100 is 2^53 - 1, at the limit
             // up to which doubles hold every integer. 9007199254740993.0 is 2^53 + 1, which the
             // literal already rounds, so the test asks for the rounded double back.
             return with_values({1e300, 5e-324, std::numeric_limits<double>::max(),
                                 -std::numeric_limits<double>::min(), 0.1 + 0.2, 1.0 / 3.0,
                                 90071992547409.91, 9007199254740993.0, -1e-300});
         }},
        {"NaN with a payload, infinities and -0.0",
         [] {
             return with_values({std::bit_cast<double>(std::uint64_t{0x7FF8000000ABCDEF}),
                                 std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::signaling_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), -0.0, 0.0, -0.0});
         }},
        {"one value that is not two-decimal among the simulated ones",
         [] {
             Points p = simulated(360);
             p[200].values[0] = 41.123;
             // A scaled integer has no negative zero, so taking this value as two-decimal would
             // give back 0.0, which the comparison by bits rejects.
             p[201].values[6] = -0.0;
             return p;
         }},
        {"random bit patterns",
         [] {
             Points p = simulated(257);
             std::mt19937_64 rng(11);
             for (auto& point : p) {
                 // Any 64-bit pattern can turn up here, NaNs and subnormals included, so the
                 // values cannot count on the two-decimal form.
                 for (auto& v : point.values) v = std::bit_cast<double>(rng());
             }
             return p;
         }},
        {"the most points a block holds", [] { return simulated(SAMPLE_BLOCK_MAX_POINTS); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Points points = c.points();
        const std::string block = encode_sample_block(points);
        expect_same(points, decode_sample_block(block));
    }
}

// One point above the largest run in the round-trip cases, so the two tests pin the bound from
// both sides. The encoder refuses with std::length_error, not with the SampleBlockError that
// decoding throws.
TEST(SampleBlock, RefusesMoreThanItHolds) {
    EXPECT_THROW(encode_sample_block(simulated(SAMPLE_BLOCK_MAX_POINTS + 1)), std::length_error);
}

// What the layout is for: a regular interval costs a bit a point, the sources' two-decimal
// values their scaled integers (under two bytes each here, where raw doubles take eight), and
// a column falls back to the exact path by itself.
TEST(SampleBlock, RegularTwoDecimalRunsTakeTheCompactPaths) {
    const std::size_t n = 720;
    Points points = simulated(n, 5);
    points[100].values[3] = 0.1 + 0.2;  // not two-decimal: this column alone goes the exact way
    const SampleBlockSizes sizes = sample_block_sizes(encode_sample_block(points));
    // For 720 points this allows 16 + 90 + 1 = 107 bytes: two numbers of up to eight bytes, a bit
    // a point and one byte to spare.
    EXPECT_LE(sizes.times, 2 * 8 + n / 8 + 1);
    for (std::size_t m = 0; m < METRIC_COUNT; ++m) {
        SCOPED_TRACE(METRIC_COLUMNS[m]);
        if (m == 3) {
            // More than 2880 bytes for 720 values, while the other columns must stay under 1440.
            // The gap shows that one odd value moves its whole column to the exact path and leaves
            // its neighbours alone.
            EXPECT_GT(sizes.metrics[m], 4 * n);
        } else {
            EXPECT_LT(sizes.metrics[m], 2 * n);
        }
    }
    expect_same(points, decode_sample_block(encode_sample_block(points)));
}

// Passes only when SampleBlockError is thrown and its text contains the message; another exception
// type leaves the helper and fails the test. The block is only viewed, so a temporary argument is
// fine: it lives until the call ends.
void expect_refused(std::string_view block, std::string_view message) {
    try {
        decode_sample_block(block);
        ADD_FAILURE() << "decoded, expected: " << message;
    } catch (const SampleBlockError& e) {
        EXPECT_NE(std::string_view(e.what()).find(message), std::string_view::npos)
            << "message: " << e.what();
    }
}

TEST(SampleBlock, RefusesEveryTruncationAndEveryFlippedBit) {
    // The NULL and the 1/3 put a column with a gap and a column with an exact value beside the
    // plain two-decimal ones, so the damage below falls on different kinds of section.
    Points points = simulated(90);
    points[3].values[1] = std::nullopt;
    points[4].values[2] = 1.0 / 3.0;
    const std::string block = encode_sample_block(points);
    for (std::size_t size = 0; size < block.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_THROW(decode_sample_block(std::string_view(block).substr(0, size)),
                     SampleBlockError);
    }
    for (std::size_t bit = 0; bit < block.size() * 8; ++bit) {
        std::string damaged = block;
        // Flips one bit: bit 13 is byte 1 with mask 1 << 5. The loop also reaches the last four
        // bytes, where the checksum itself is stored.
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
        SCOPED_TRACE(bit);
        EXPECT_THROW(decode_sample_block(damaged), SampleBlockError);
    }
    expect_refused("", "采样块为空");
    // The version byte is changed without sealing the block again, so the checksum is wrong as
    // well. Expecting the version message fixes the order: the version is judged before the
    // checksum.
    expect_refused(std::string(1, '\x02') + block.substr(1), "采样块版本 2 不受支持");
    // With one byte gone, the last four bytes are one byte of the body and three of the old
    // checksum, so the comparison fails.
    expect_refused(block.substr(0, block.size() - 1), "校验和不符");
}

// `body` with the checksum it ends with.
std::string sealed(std::string body) {
    // The checksum covers the body alone and is appended lowest byte first: 0x11223344 would be
    // stored as 44 33 22 11.
    const std::uint32_t crc = sample_block_crc(body);
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
    return body;
}

// Damage that the checksum does not see (the block is sealed afresh): each is still refused.
TEST(SampleBlock, RefusesDamagedStructureBehindAValidChecksum) {
    // Two points: version, n = 2, eight section lengths, then the times, the first metric as
    // given and six NULL metrics.
    const std::string times = "\x02\x02";  // t0 = 1, delta 1
    // Kind 0, then base, width and the packed bits. Bits are taken from the low end, so 0x02 gives
    // 0 for the first point and 1 for the second. The explicit length is needed because a plain
    // literal would end at its first zero byte.
    const std::string scaled("\x00\x00\x01\x02", 4);  // base 0, width 1: k = 0, 1
    auto body_of = [](const std::string& t, const std::string& m0) {
        std::string body = "\x01\x02";
        // One byte is enough for a length here, as the longest section in this test has 11 bytes.
        // The six 0x01 bytes after the two lengths are the lengths of the NULL columns; the six at
        // the end are their kind bytes.
        body.push_back(static_cast<char>(t.size()));
        body.push_back(static_cast<char>(m0.size()));
        body.append(6, '\x01');
        body += t + m0;
        body.append(6, '\x01');
        return body;
    };
    auto block_of = [&](const std::string& t, const std::string& m0) {
        return sealed(body_of(t, m0));
    };
    // The undamaged block must decode first. Otherwise the refusals below could come from a
    // mistake in the builder and not from the damage.
    ASSERT_NO_THROW(decode_sample_block(block_of(times, scaled)));

    struct Damage {
        const char* what;
        std::string block;
        const char* message;
    };
    // Kind 8 and the first value as eight raw bytes, here 0.0, so whatever a case appends is read
    // as the second point's bits.
    const std::string xor_first = std::string("\x08", 1) + std::string(8, '\0');
    // The count 81 80 04 is 1 + 0 * 128 + 4 * 16384 = 65537. Width 9 needs 18 bits for two points,
    // but one byte follows; width 1 uses two bits, so 0x06 has a stray third one. The bitmap 0x07
    // marks three points where there are two. The out-of-range base is stored as 4 * 2^56 = 2^58.
    const Damage damages[] = {
        {"a count above the bound", sealed(std::string("\x01\x81\x80\x04", 4)),
         "采样数 65537 超出上限"},
        {"a count that runs on", sealed("\x01" + std::string(10, '\xff') + "\x01"),
         "采样数超出 64 位"},
        {"sections missing", sealed("\x01\x02"), "分段长度不完整"},
        {"bytes after the sections", sealed(body_of(times, scaled) + '\0'), "采样块有多余的数据"},
        {"a times section too short", block_of("\x02", scaled), "时间不完整"},
        {"times with bytes to spare", block_of(std::string("\x02\x02\x00", 3), scaled),
         "时间有多余的数据"},
        {"an unknown kind", block_of(times, "\x0c"), "未知的指标类型 12"},
        {"a NULL column with data", block_of(times, std::string("\x01\x00", 2)),
         "空指标有多余的数据"},
        {"a width above 64", block_of(times, std::string("\x00\x00\x41\x02", 4)),
         "位宽 65 超出 64"},
        {"values too short", block_of(times, std::string("\x00\x00\x09\x02", 4)),
         "指标数值不完整"},
        {"values with bits to spare", block_of(times, std::string("\x00\x00\x01\x06", 4)),
         "指标数值有多余的数据"},
        {"a scaled value out of range",
         block_of(times, std::string("\x00\x80\x80\x80\x80\x80\x80\x80\x80\x04\x00", 11)),
         "数值超出范围"},
        {"a bitmap with bits past the count", block_of(times, std::string("\x02\x07\x00\x00", 4)),
         "指标位图有多余的位"},
        {"a bitmap with no value", block_of(times, std::string("\x02\x00", 2)), "指标位图为空"},
        {"an XOR window used before it is set", block_of(times, xor_first + "\x01"),
         "异或窗口未定义"},
        {"an XOR window wider than 64 bits", block_of(times, xor_first + "\xff\x3f"),
         "异或窗口超出 64 位"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        expect_refused(d.block, d.message);
    }
}

// Random damage behind a valid checksum: decoded or refused, nothing else (the sanitizer runs
// of the suite see any read past the end).
TEST(SampleBlock, RandomDamageIsDecodedOrRefused) {
    Points points = simulated(64);
    points[9].values[5] = std::nullopt;
    points[10].values[0] = 1e300;
    const std::string block = encode_sample_block(points);
    // Drops the old four-byte checksum, since sealed() appends a new one after the edits.
    const std::string body = block.substr(0, block.size() - 4);
    std::mt19937 rng(17);
    for (int round = 0; round < 5000; ++round) {
        std::string damaged = body;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Starts at 1 to keep the version byte, as a changed version would be refused before
            // the rest is looked at. For 100 bytes the positions are 1 to 99.
            const std::size_t at = 1 + rng() % (damaged.size() - 1);
            switch (rng() % 3) {
                case 0:
                    damaged[at] = static_cast<char>(rng());
                    break;
                case 1:
                    damaged.erase(at, 1 + rng() % 3);
                    break;
                default:
                    damaged.insert(at, 1 + rng() % 3, static_cast<char>(rng()));
            }
            // Erasing can leave the version byte alone, and the next edit would then take a
            // remainder by size - 1 = 0. The round goes on from the undamaged body.
            if (damaged.size() < 2) damaged = body;
        }
        try {
            const Points decoded = decode_sample_block(sealed(damaged));
            // What decodes encodes again to the same points.
            expect_same(decoded, decode_sample_block(encode_sample_block(decoded)));
        } catch (const SampleBlockError&) {
            // refused: fine
        }
    }
}

}  // namespace
}  // namespace nimbrel::collection
