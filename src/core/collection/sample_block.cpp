/*
 * Packs a run of points into one checksummed string and unpacks it, column by column: the times
 * first, then each metric by itself. The encoder builds every section as its own string, because
 * all the lengths stand before the first section's bytes. The decoder first lets parse verify the
 * checksum and cut the block into views, then decode_times and decode_metric fill one vector
 * already sized to the count. Each encoding step has a decoding step that must mirror it bit for
 * bit, so a change to one side alone makes stored blocks unreadable. Damage found on the way ends
 * in a SampleBlockError.
 */
#include "core/collection/sample_block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace nimbrel::collection {

namespace {

// Presence of a metric's values in a block (the kind byte's low two bits).
enum Presence : std::uint8_t { kAllPresent = 0, kNonePresent = 1, kBitmap = 2 };
// How the present values are written (the kind byte's next two bits).
enum Encoding : std::uint8_t { kScaledValues = 0, kScaledDeltas = 1, kXor = 2 };

// |k| up to 2^53: every such integer and its quotient by 100 are exact in a double's terms.
constexpr std::int64_t kScaledLimit = std::int64_t{1} << 53;

// Being noreturn, it can end a function that owes a value, as in ByteReader::varint.
[[noreturn]] void damaged(std::string_view what) {
    throw SampleBlockError(fmt::format("采样块已损坏：{}", what));
}

// Small magnitudes of either sign get small codes: 0, -1, 1, -2 become 0, 1, 2, 3. The right shift
// gives all ones for a negative `v`, which flips the doubled bits.
std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// For 3: the half is 1, the low bit makes the mask -1, and 1 ^ -1 is -2.
std::int64_t unzigzag(std::uint64_t u) {
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}

std::uint64_t bits_of(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

// Bits needed for `v` (0 for 0).
int bit_width(std::uint64_t v) {
    return static_cast<int>(std::bit_width(v));
}

// Seven bits a byte, lowest first, the top bit set on all but the last: 300 becomes AC 02.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Must agree with put_varint, since encode_scaled compares encodings by this size without writing
// them: 127 takes one byte, 128 two.
std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Bits appended least significant first; whole bytes go out as they fill.
class BitWriter {
  public:
    explicit BitWriter(std::string& out) : out_(out) {}

    // REQUIRES: w <= 64 and v < 2^w.
    void put(std::uint64_t v, int w) {
        // Up to 7 bits may be waiting, so a 64-bit value would run off the accumulator. The low
        // half goes first, which leaves the stream the same as one put would.
        if (w > 56) {
            put(v & 0xFFFFFFFFu, 32);
            put(v >> 32, w - 32);
            return;
        }
        acc_ |= v << fill_;  // fill_ < 8, so fill_ + w <= 63
        fill_ += w;
        while (fill_ >= 8) {
            out_.push_back(static_cast<char>(acc_ & 0xFF));
            acc_ >>= 8;
            fill_ -= 8;
        }
    }

    // The last byte, zero-padded.
    void finish() {
        // Needed once after the last put, or up to 7 bits are lost. Adds nothing when the bits
        // ended on a byte boundary.
        if (fill_ > 0) out_.push_back(static_cast<char>(acc_));
        acc_ = 0;
        fill_ = 0;
    }

  private:
    std::string& out_;
    std::uint64_t acc_ = 0;
    int fill_ = 0;
};

class ByteReader {
  public:
    explicit ByteReader(std::string_view bytes)
        : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

    std::uint8_t byte(std::string_view what) {
        if (p_ == end_) damaged(fmt::format("{}不完整", what));
        return *p_++;
    }

    std::uint64_t varint(std::string_view what) {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte(what);
            // The tenth byte has room for bit 63 alone, so anything above 1, a continuation bit
            // included, is refused.
            if (shift == 63 && b > 1) damaged(fmt::format("{}超出 64 位", what));
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return v;
        }
        damaged(fmt::format("{}超出 64 位", what));
    }

    std::string_view take(std::size_t n, std::string_view what) {
        // Compares with the bytes left instead of advancing the pointer first, so a huge `n`
        // cannot carry it past the end.
        if (static_cast<std::size_t>(end_ - p_) < n) damaged(fmt::format("{}不完整", what));
        std::string_view s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }

    // The bytes left, consumed.
    std::string_view rest() { return take(static_cast<std::size_t>(end_ - p_), ""); }

    bool done() const { return p_ == end_; }

    // `from` must begin where the reader's own bytes begin.
    std::size_t offset(std::string_view from) const {
        return static_cast<std::size_t>(reinterpret_cast<const char*>(p_) - from.data());
    }

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// Reads what BitWriter wrote; never past the end of its bytes.
class BitReader {
  public:
    BitReader(std::string_view bytes, std::string_view what)
        : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())),
          end_(p_ + bytes.size()),
          what_(what) {}

    // REQUIRES: w <= 64.
    std::uint64_t get(int w) {
        if (w > 56) {
            // Read in a statement of its own: the operands of | have no fixed order of evaluation,
            // and the low half must leave the stream first.
            const std::uint64_t low = get(32);
            return low | (get(w - 32) << 32);
        }
        while (have_ < w) {
            if (p_ == end_) damaged(fmt::format("{}不完整", what_));
            acc_ |= static_cast<std::uint64_t>(*p_++) << have_;  // have_ <= 55
            have_ += 8;
        }
        // A width of 0 reads no byte and gives 0, which is how a column of equal values decodes.
        // At most 7 bits stay behind for the next call.
        const std::uint64_t v = acc_ & ((std::uint64_t{1} << w) - 1);
        acc_ >>= w;
        have_ -= w;
        return v;
    }

    bool bit() { return get(1) != 0; }

    // Every byte used, and only the zero padding of the last one left.
    void finish() {
        if (p_ != end_ || have_ >= 8 || acc_ != 0) damaged(fmt::format("{}有多余的数据", what_));
    }

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::string_view what_;
    std::uint64_t acc_ = 0;
    int have_ = 0;
};

// Entry i is the CRC register after the eight bits of i are shifted out, so that sample_block_crc
// can go a byte at a time. Entry 0x80 shifts down to 1 in seven steps, and the eighth leaves
// 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

// ---- Times ------------------------------------------------------------------------------
// Differences in wrapping 64-bit arithmetic, so that any sequence of epochs round-trips.
// Delta-of-delta codes, first bit first: 0 | 10 + 3 bits | 110 + 8 | 1110 + 20 | 1111 + 64,
// of the zigzagged value.

std::string encode_times(std::span<const BlockPoint> points) {
    // `points` must not be empty; encode_sample_block sees to that. Epochs 100, 160, 220, 281 give
    // the varints 200 and 120 (zigzagged 100 and 60), then a 0 bit for the unchanged interval,
    // then the 5-bit code for a change of +1.
    std::string out;
    const std::size_t n = points.size();
    put_varint(out, zigzag(points[0].epoch));
    if (n < 2) return out;
    std::uint64_t previous =
        static_cast<std::uint64_t>(points[1].epoch) - static_cast<std::uint64_t>(points[0].epoch);
    put_varint(out, zigzag(static_cast<std::int64_t>(previous)));
    BitWriter bits(out);
    for (std::size_t i = 2; i < n; ++i) {
        const std::uint64_t delta = static_cast<std::uint64_t>(points[i].epoch) -
                                    static_cast<std::uint64_t>(points[i - 1].epoch);
        const std::uint64_t z = zigzag(static_cast<std::int64_t>(delta - previous));
        previous = delta;
        if (z == 0) {
            bits.put(0, 1);
        } else if (z < (1u << 3)) {
            // The writer sends low bits first, so 0b01 reads as 1 then 0. Three bits of zigzag
            // cover changes of -4 to 3, eight cover -128 to 127, twenty -524288 to 524287.
            bits.put(0b01 | (z << 2), 5);
        } else if (z < (1u << 8)) {
            bits.put(0b011 | (z << 3), 11);
        } else if (z < (1u << 20)) {
            bits.put(0b0111 | (z << 4), 24);
        } else {
            // Prefix and value go separately, as 68 bits are more than one put takes.
            bits.put(0b1111, 4);
            bits.put(z, 64);
        }
    }
    bits.finish();
    return out;
}

// `points` already has its final size, at least 1; only the epochs are written here.
void decode_times(std::string_view section, std::vector<BlockPoint>& points) {
    ByteReader bytes(section);
    const std::size_t n = points.size();
    std::uint64_t t = static_cast<std::uint64_t>(unzigzag(bytes.varint("时间")));
    points[0].epoch = static_cast<std::int64_t>(t);
    if (n < 2) {
        if (!bytes.done()) damaged("时间有多余的数据");
        return;
    }
    std::uint64_t delta = static_cast<std::uint64_t>(unzigzag(bytes.varint("时间")));
    t += delta;
    points[1].epoch = static_cast<std::int64_t>(t);
    BitReader bits(bytes.rest(), "时间");
    for (std::size_t i = 2; i < n; ++i) {
        // Stays 0 when the first bit is 0, so the last interval is used again.
        std::uint64_t z = 0;
        if (bits.bit()) {
            if (!bits.bit()) {
                z = bits.get(3);
            } else if (!bits.bit()) {
                z = bits.get(8);
            } else if (!bits.bit()) {
                z = bits.get(20);
            } else {
                z = bits.get(64);
            }
        }
        delta += static_cast<std::uint64_t>(unzigzag(z));
        t += delta;
        points[i].epoch = static_cast<std::int64_t>(t);
    }
    bits.finish();
}

// ---- Values -----------------------------------------------------------------------------

// k when `v` is exactly k / 100.0 (bit for bit, so -0.0 and NaN are not).
std::optional<std::int64_t> scaled(double v) {
    const double x = v * 100.0;
    if (!(std::fabs(x) < static_cast<double>(kScaledLimit))) return std::nullopt;  // NaN too
    // The product can miss the integer by a rounding error: 0.29 * 100.0 is just below 29.
    // Rounding gives 29, and the division below confirms it. For 12.345 the division gives back
    // another double, so the value is not scaled. The range check above has to come before the
    // cast, which is undefined for values too large.
    const auto k = static_cast<std::int64_t>(std::nearbyint(x));
    if (bits_of(static_cast<double>(k) / 100.0) != bits_of(v)) return std::nullopt;
    return k;
}

// Takes unsigned bits because the callers add bases and offsets in wrapping arithmetic; a sum that
// wrapped or ran too far is caught by the range check.
double unscaled(std::uint64_t k_bits) {
    const auto k = static_cast<std::int64_t>(k_bits);
    if (k < -kScaledLimit || k > kScaledLimit) damaged("数值超出范围");
    return static_cast<double>(k) / 100.0;
}

// Rounded up to whole bytes, as BitWriter::finish does: 10 values of 3 bits take 4 bytes.
std::size_t packed_size(std::size_t count, int width) {
    return (count * static_cast<std::size_t>(width) + 7) / 8;
}

// The offsets of `ks` from their least, in that many bits: base, width, bits.
void put_frame(std::string& out, const std::vector<std::int64_t>& ks, std::size_t from,
               std::int64_t base, int width) {
    // `base` must be no greater than any value from `from` on, and `width` must hold the largest
    // offset. For 2150, 2153, 2151 the base is 2150, the width 2 and the offsets 0, 3, 1, packed
    // into the one byte 28.
    put_varint(out, zigzag(base));
    out.push_back(static_cast<char>(width));
    BitWriter bits(out);
    for (std::size_t i = from; i < ks.size(); ++i) {
        bits.put(static_cast<std::uint64_t>(ks[i]) - static_cast<std::uint64_t>(base), width);
    }
    bits.finish();
}

// Works out the size of both forms and writes only the smaller, with its kind byte in front. `ks`
// must not be empty, since the least and greatest are dereferenced at once.
void encode_scaled(std::string& out, std::uint8_t presence, const std::vector<std::int64_t>& ks) {
    const std::size_t m = ks.size();
    const auto [low, high] = std::minmax_element(ks.begin(), ks.end());
    const int value_width =
        bit_width(static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low));
    const std::size_t value_cost =
        varint_size(zigzag(*low)) + 1 + packed_size(m, value_width);

    std::vector<std::int64_t> deltas(m);  // deltas[0] unused
    std::int64_t delta_low = 0;
    std::int64_t delta_high = 0;
    for (std::size_t i = 1; i < m; ++i) {
        deltas[i] = ks[i] - ks[i - 1];  // |k| <= 2^53: no overflow
        // The first real delta seeds both bounds. Starting from 0 instead would widen the frame:
        // deltas 5, 6, 7 need 2 bits above a base of 5 but 3 above 0.
        if (i == 1 || deltas[i] < delta_low) delta_low = deltas[i];
        if (i == 1 || deltas[i] > delta_high) delta_high = deltas[i];
    }
    const int delta_width = bit_width(static_cast<std::uint64_t>(delta_high) -
                                      static_cast<std::uint64_t>(delta_low));
    const std::size_t delta_cost = varint_size(zigzag(ks[0])) + varint_size(zigzag(delta_low)) +
                                   1 + packed_size(m - 1, delta_width);

    // For 2000, 2010, 2020, 2030 plain values cost 2 + 1 + 3 = 6 bytes, while deltas, all 10 and
    // so of width 0, cost 2 + 1 + 1 + 0 = 4. A tie goes to plain values.
    if (m >= 2 && delta_cost < value_cost) {
        out.push_back(static_cast<char>(presence | (kScaledDeltas << 2)));
        put_varint(out, zigzag(ks[0]));
        put_frame(out, deltas, 1, delta_low, delta_width);
    } else {
        out.push_back(static_cast<char>(presence | (kScaledValues << 2)));
        put_frame(out, ks, 0, *low, value_width);
    }
}

// Gorilla's XOR of consecutive values' bits: "0" when equal; "10" and the meaningful bits when
// they fit the previous window of leading and trailing zeros; else "11", 6 bits of leading
// zeros, 6 bits of (length - 1), the meaningful bits.
void encode_xor(std::string& out, std::uint8_t presence, const std::vector<double>& vs) {
    // `vs` must not be empty: the first value is written whole, as the start of the chain.
    out.push_back(static_cast<char>(presence | (kXor << 2)));
    BitWriter bits(out);
    std::uint64_t previous = bits_of(vs[0]);
    bits.put(previous, 64);
    // -1 means no window yet, so the first value that differs has to write its own.
    int window_lead = -1;
    int window_trail = 0;
    for (std::size_t i = 1; i < vs.size(); ++i) {
        const std::uint64_t current = bits_of(vs[i]);
        const std::uint64_t x = current ^ previous;
        previous = current;
        if (x == 0) {
            bits.put(0, 1);
            continue;
        }
        const int lead = std::countl_zero(x);
        const int trail = std::countr_zero(x);
        // A reused window keeps its bounds even if the new bits are narrower; the decoder knows
        // only the last window written out.
        if (window_lead >= 0 && lead >= window_lead && trail >= window_trail) {
            bits.put(0b01, 2);
            bits.put(x >> window_trail, 64 - window_lead - window_trail);
        } else {
            // x is not 0 here, so lead is at most 63 and the length lies in 1 to 64; storing
            // length - 1 makes it fit 6 bits. From 1.0 to 2.0 the XOR is 0x7FF0000000000000: lead
            // 1, trail 52, length 11, in all 25 bits.
            const int length = 64 - lead - trail;
            bits.put(0b11, 2);
            bits.put(static_cast<std::uint64_t>(lead), 6);
            bits.put(static_cast<std::uint64_t>(length - 1), 6);
            bits.put(x >> trail, length);
            window_lead = lead;
            window_trail = trail;
        }
    }
    bits.finish();
}

std::string encode_metric(std::span<const BlockPoint> points, std::size_t metric) {
    std::string out;
    const std::size_t n = points.size();
    std::vector<double> vs;
    vs.reserve(n);
    for (const BlockPoint& p : points) {
        if (p.values[metric]) vs.push_back(*p.values[metric]);
    }
    // A column without values is a single byte; the encoders below rely on having at least one.
    if (vs.empty()) {
        out.push_back(static_cast<char>(kNonePresent));
        return out;
    }
    std::uint8_t presence = kAllPresent;
    std::string bitmap;
    if (vs.size() < n) {
        presence = kBitmap;
        bitmap.assign((n + 7) / 8, '\0');
        for (std::size_t i = 0; i < n; ++i) {
            // Point i is bit i % 8 of byte i / 8: point 10 is bit 2 of byte 1.
            if (points[i].values[metric]) bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | (1 << (i % 8)));
        }
    }
    std::vector<std::int64_t> ks;
    ks.reserve(vs.size());
    for (double v : vs) {
        const auto k = scaled(v);
        // One value that does not scale ends the loop, and the shorter `ks` then sends the whole
        // column to encode_xor.
        if (!k) break;
        ks.push_back(*k);
    }
    std::string body;
    if (ks.size() == vs.size()) {
        encode_scaled(body, presence, ks);
    } else {
        encode_xor(body, presence, vs);
    }
    // The kind byte first, then the bitmap, then the values.
    out.push_back(body[0]);
    out += bitmap;
    // Copies from index 1 on, leaving out the kind byte already written.
    out.append(body, 1);
    return out;
}

// Fills one metric of the points that have it; the others keep the empty value they were created
// with.
void decode_metric(std::string_view section, std::size_t metric, std::vector<BlockPoint>& points) {
    ByteReader bytes(section);
    const std::size_t n = points.size();
    const std::uint8_t kind = bytes.byte("指标类型");
    const std::uint8_t presence = kind & 0x03;
    // The shift keeps all the upper bits, so a kind byte with an unused bit set gives an encoding
    // above kXor and is refused.
    const std::uint8_t encoding = kind >> 2;
    if (presence > kBitmap || encoding > kXor) damaged(fmt::format("未知的指标类型 {}", kind));
    if (presence == kNonePresent) {
        if (encoding != 0 || !bytes.done()) damaged("空指标有多余的数据");
        return;
    }

    // Where the present values go.
    std::vector<std::uint32_t> at;
    // Maps the j-th stored value to its point: a bitmap byte of 0b00001101 gives 0, 2, 3.
    at.reserve(n);
    if (presence == kBitmap) {
        const std::string_view bitmap = bytes.take((n + 7) / 8, "指标位图");
        for (std::size_t i = 0; i < n; ++i) {
            if (static_cast<std::uint8_t>(bitmap[i / 8]) & (1u << (i % 8))) {
                at.push_back(static_cast<std::uint32_t>(i));
            }
        }
        // The bits past the last point must be 0. With 10 points, the second byte may use its low
        // two only.
        if (n % 8 != 0 && (static_cast<std::uint8_t>(bitmap.back()) >> (n % 8)) != 0) {
            damaged("指标位图有多余的位");
        }
        // The encoder marks such a column kNonePresent instead, and the code below needs at[0] to
        // exist.
        if (at.empty()) damaged("指标位图为空");
    } else {
        for (std::size_t i = 0; i < n; ++i) at.push_back(static_cast<std::uint32_t>(i));
    }
    const std::size_t m = at.size();

    auto width_of = [&bytes] {
        // Bounded here because BitReader::get requires a width of at most 64.
        const std::uint8_t w = bytes.byte("位宽");
        if (w > 64) damaged(fmt::format("位宽 {} 超出 64", w));
        return static_cast<int>(w);
    };
    if (encoding == kScaledValues) {
        const auto base = static_cast<std::uint64_t>(unzigzag(bytes.varint("基准值")));
        const int width = width_of();
        BitReader bits(bytes.rest(), "指标数值");
        for (std::size_t j = 0; j < m; ++j) {
            points[at[j]].values[metric] = unscaled(base + bits.get(width));
        }
        bits.finish();
    } else if (encoding == kScaledDeltas) {
        auto k = static_cast<std::uint64_t>(unzigzag(bytes.varint("首个数值")));
        points[at[0]].values[metric] = unscaled(k);
        if (m < 2) {
            if (!bytes.done()) damaged("指标数值有多余的数据");
            return;
        }
        const auto base = static_cast<std::uint64_t>(unzigzag(bytes.varint("基准差值")));
        const int width = width_of();
        BitReader bits(bytes.rest(), "指标数值");
        for (std::size_t j = 1; j < m; ++j) {
            // Each step adds the common base and its own offset: from 2000 with base 10 and width
            // 0 come 2010, 2020 and so on.
            k += base + bits.get(width);
            points[at[j]].values[metric] = unscaled(k);
        }
        bits.finish();
    } else {
        BitReader bits(bytes.rest(), "指标数值");
        std::uint64_t value = bits.get(64);
        points[at[0]].values[metric] = std::bit_cast<double>(value);
        int window_lead = -1;
        int window_trail = 0;
        for (std::size_t j = 1; j < m; ++j) {
            if (bits.bit()) {
                if (!bits.bit()) {
                    // Without this check, the starting -1 would ask for 65 bits.
                    if (window_lead < 0) damaged("异或窗口未定义");
                    value ^= bits.get(64 - window_lead - window_trail) << window_trail;
                } else {
                    const int lead = static_cast<int>(bits.get(6));
                    const int length = static_cast<int>(bits.get(6)) + 1;
                    // A larger sum would make window_trail negative, and shifting by that is
                    // undefined.
                    if (lead + length > 64) damaged("异或窗口超出 64 位");
                    window_lead = lead;
                    window_trail = 64 - lead - length;
                    value ^= bits.get(length) << window_trail;
                }
            }
            // After a 0 bit `value` is unchanged, so the previous double is repeated.
            points[at[j]].values[metric] = std::bit_cast<double>(value);
        }
        bits.finish();
    }
}

// The block's sections after the checksum is checked: the count, then each section's bytes.
struct Parsed {
    std::size_t n = 0;
    // Bytes before the first section's content: version, count and lengths.
    std::size_t header = 0;
    // Times at index 0, metric m at 1 + m. These are views into the caller's block, which must
    // outlive them.
    std::array<std::string_view, 1 + METRIC_COUNT> sections{};
};

Parsed parse(std::string_view block) {
    if (block.empty()) throw SampleBlockError("采样块为空");
    // Looked at before the checksum, so that a block of another version is reported as such and
    // not as damaged.
    const auto version = static_cast<std::uint8_t>(block[0]);
    if (version != SAMPLE_BLOCK_VERSION) {
        throw SampleBlockError(fmt::format("采样块版本 {} 不受支持", version));
    }
    // Version, a one-byte count and the CRC: exactly what an empty run takes.
    if (block.size() < 1 + 1 + 4) throw SampleBlockError("采样块已截断");
    const std::string_view body = block.substr(0, block.size() - 4);
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) {
        // Through uint8_t first, since a negative char would spread its sign over the higher
        // bytes.
        stored |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(block[body.size() + i]))
                  << (8 * i);
    }
    if (sample_block_crc(body) != stored) {
        throw SampleBlockError("采样块已截断或损坏（校验和不符）");
    }

    Parsed parsed;
    ByteReader bytes(body.substr(1));
    const std::uint64_t n = bytes.varint("采样数");
    // Has to precede the allocation in decode_sample_block, which trusts this count.
    if (n > SAMPLE_BLOCK_MAX_POINTS) damaged(fmt::format("采样数 {} 超出上限", n));
    parsed.n = static_cast<std::size_t>(n);
    std::array<std::uint64_t, 1 + METRIC_COUNT> lengths{};
    if (n > 0) {
        for (auto& length : lengths) length = bytes.varint("分段长度");
    }
    // The added 1 is the version byte, which the reader's view leaves out.
    parsed.header = 1 + bytes.offset(body.substr(1));
    if (n > 0) {
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            // Checked in 64 bits before the cast to size_t, which could cut a huge length down to
            // a plausible one where size_t is narrower.
            if (lengths[s] > body.size()) damaged("分段长度超出采样块");
            parsed.sections[s] = bytes.take(static_cast<std::size_t>(lengths[s]), "分段");
        }
    }
    if (!bytes.done()) damaged("采样块有多余的数据");
    return parsed;
}

}  // namespace

// The register starts as all ones and is inverted at the end, so empty input gives 0.
std::uint32_t sample_block_crc(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : bytes) c = kCrcTable[(c ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string encode_sample_block(std::span<const BlockPoint> points) {
    // parse refuses a greater count, so such a block could be written but never read back.
    if (points.size() > SAMPLE_BLOCK_MAX_POINTS) {
        throw std::length_error(fmt::format("采样块最多 {} 个采样", SAMPLE_BLOCK_MAX_POINTS));
    }
    std::string block;
    block.push_back(static_cast<char>(SAMPLE_BLOCK_VERSION));
    put_varint(block, points.size());
    if (!points.empty()) {
        std::array<std::string, 1 + METRIC_COUNT> sections;
        sections[0] = encode_times(points);
        for (std::size_t m = 0; m < METRIC_COUNT; ++m) sections[1 + m] = encode_metric(points, m);
        for (const std::string& s : sections) put_varint(block, s.size());
        for (const std::string& s : sections) block += s;
    }
    // Taken before its own four bytes are appended, lowest first; parse computes it over the same
    // range.
    const std::uint32_t crc = sample_block_crc(block);
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
    return block;
}

std::vector<BlockPoint> decode_sample_block(std::string_view block) {
    const Parsed parsed = parse(block);
    std::vector<BlockPoint> points(parsed.n);
    if (parsed.n == 0) return points;
    decode_times(parsed.sections[0], points);
    for (std::size_t m = 0; m < METRIC_COUNT; ++m) decode_metric(parsed.sections[1 + m], m, points);
    return points;
}

SampleBlockSizes sample_block_sizes(std::string_view block) {
    // Called only for its exceptions: parse does not look inside the sections, so damage there
    // would otherwise go unnoticed.
    decode_sample_block(block);  // the same checks
    const Parsed parsed = parse(block);
    SampleBlockSizes sizes;
    sizes.header = parsed.header;
    sizes.times = parsed.sections[0].size();
    for (std::size_t m = 0; m < METRIC_COUNT; ++m) sizes.metrics[m] = parsed.sections[1 + m].size();
    // With this the parts add up to block.size(), as parse allows no bytes left over.
    sizes.checksum = 4;
    return sizes;
}

}  // namespace nimbrel::collection
