/*
 * Converts between the text stored for a setting and the number, switch or string that callers
 * use, guided by the Setting entry passed in. Reads go from settings_queries through as_real,
 * as_integer or as_on_off, which return nothing for unusable text; the outer reader then
 * substitutes the entry's fallback. Snapshot does this over texts fetched once at construction,
 * while the free read functions query on each call. Form input takes a separate, stricter path
 * through check(), and write() stores text without calling it.
 */
#include "core/settings/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/settings/settings_queries.hpp"
#include "database/db_manager.hpp"
#include "utils/text.hpp"

namespace nimbrel::settings {
namespace {

// Upper limit of parse_count(), applied before the setting's own bounds; it also keeps the
// narrowing to int within range.
constexpr std::int64_t kLargestCount = 999999;

// "（秒）" after a message, nothing for a setting without a unit.
std::string in_unit(const Setting& setting) {
    return setting.unit.empty() ? std::string() : fmt::format("（{}）", setting.unit);
}

// `above_max` matters only for Wording::above_min, which has a separate message for the upper
// bound: 4000 typed for COLLECT_INTERVAL names the limit 3600, while 0 gets the "greater than 0"
// text. Wording::none yields an empty string, which Checked::ok() takes as acceptance.
std::string refusal_of(const Setting& setting, bool above_max) {
    std::string_view noun = setting.kind == Kind::integer ? "整数" : "数字";
    switch (setting.wording) {
        case Wording::above_min:
            if (above_max)
                return fmt::format("{}不能超过 {} {}", setting.caption, setting.max, setting.unit);
            return fmt::format("{}必须是大于 {} 的{}{}", setting.caption, setting.min, noun,
                               in_unit(setting));
        case Wording::between:
            return fmt::format("{}必须是 {} 到 {} 之间的{}{}", setting.caption, setting.min,
                               setting.max, noun, in_unit(setting));
        case Wording::at_least:
            return fmt::format("{}必须是不小于 {} 的{}{}", setting.caption, setting.min, noun,
                               in_unit(setting));
        case Wording::none:
            break;
    }
    return {};
}

}  // namespace

// Exact, case-sensitive match over the table. The pointer refers to a constant of static storage,
// so it stays valid for the whole run.
const Setting* find(std::string_view key) {
    for (const Setting* setting : ALL) {
        if (setting->key == key) return setting;
    }
    return nullptr;
}

std::optional<double> as_real(const Setting& setting, const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    std::optional<double> value = text::parse_real(text::trim(*stored));
    // NaN must go before the bounds are applied: its comparisons are all false, so it would pass
    // the range test below as if it were inside.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    switch (setting.outside) {
        case Outside::clamped:
            return std::clamp(*value, setting.min, setting.max);
        case Outside::defaulted:
            // Both bounds are inclusive. For NOTIFY_REPEAT_HOURS (0 to 720), "0" stays 0, while
            // "-1" gives nothing and the caller falls back to 4.
            if (*value < setting.min || *value > setting.max) return std::nullopt;
            break;
        case Outside::kept:
            break;
    }
    return value;
}

std::optional<int> as_integer(const Setting& setting, const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    std::optional<std::int64_t> value = text::parse_integer(text::trim(*stored));
    if (!value) return std::nullopt;
    const auto min = static_cast<std::int64_t>(setting.min);
    const auto max = static_cast<std::int64_t>(setting.max);
    switch (setting.outside) {
        case Outside::clamped:
            // Clamping happens in 64 bits, before narrowing, so a huge stored number ends at the
            // bound instead of wrapping. With PATROL_PENDING_CYCLES (1 to 100), "0" reads as 1 and
            // "5000" as 100.
            return static_cast<int>(std::clamp(*value, min, max));
        case Outside::defaulted:
            if (*value < min || *value > max) return std::nullopt;
            break;
        case Outside::kept:
            break;
    }
    // Needed for Outside::kept, where no bound has been applied yet: "3000000000" does not fit an
    // int and gives nothing, so the fallback is used.
    if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

// The setting is not consulted; the parameter keeps the signature in line with the other two
// converters. Text such as "true" or "01" gives nothing, not false.
std::optional<bool> as_on_off(const Setting&, const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    std::string_view value = text::trim(*stored);
    if (value == "1") return true;
    if (value == "0") return false;
    return std::nullopt;
}

// Numbers are formatted from the double fallback, so a whole value such as 4 comes out without a
// decimal point.
std::string default_text(const Setting& setting) {
    switch (setting.kind) {
        case Kind::real:
        case Kind::integer:
            return fmt::format("{}", setting.fallback);
        case Kind::on_off:
            return std::string(on_off_text(setting.fallback != 0));
        case Kind::text:
            break;
    }
    return std::string(setting.fallback_text);
}

Snapshot::Snapshot(DatabaseManager& db, std::initializer_list<const Setting*> settings) {
    std::vector<std::string_view> keys;
    keys.reserve(settings.size());
    for (const Setting* setting : settings) keys.push_back(setting->key);
    stored_ = settings_queries::read_configs(db, keys);
}

Snapshot::Snapshot(Transaction& tx, std::initializer_list<const Setting*> settings) {
    std::vector<std::string_view> keys;
    keys.reserve(settings.size());
    for (const Setting* setting : settings) keys.push_back(setting->key);
    stored_ = settings_queries::read_configs(tx, keys);
}

// A setting that was not passed to the constructor looks the same as one without a row, so the
// typed readers silently return its default. List every setting that will be asked for.
std::optional<std::string> Snapshot::stored(const Setting& setting) const {
    auto found = stored_.find(setting.key);
    if (found == stored_.end()) return std::nullopt;
    return found->second;
}

double Snapshot::real(const Setting& setting) const {
    return as_real(setting, stored(setting)).value_or(setting.fallback);
}

int Snapshot::integer(const Setting& setting) const {
    return as_integer(setting, stored(setting)).value_or(static_cast<int>(setting.fallback));
}

bool Snapshot::on(const Setting& setting) const {
    return as_on_off(setting, stored(setting)).value_or(setting.fallback != 0);
}

// The fallback replaces only a missing row: a stored empty string is returned as empty, and blanks
// are not trimmed.
std::string Snapshot::text(const Setting& setting) const {
    return stored(setting).value_or(std::string(setting.fallback_text));
}

std::optional<std::string> stored(const Setting& setting) {
    return settings_queries::read_config(setting.key);
}

std::optional<std::string> stored(DatabaseManager& db, const Setting& setting) {
    return settings_queries::read_config(db, setting.key);
}

// The setting's kind is not checked here or in the readers below; the caller must pick the one
// that matches it.
double read_real(const Setting& setting) {
    return as_real(setting, stored(setting)).value_or(setting.fallback);
}

int read_integer(const Setting& setting) {
    return as_integer(setting, stored(setting)).value_or(static_cast<int>(setting.fallback));
}

bool read_on(const Setting& setting) {
    return as_on_off(setting, stored(setting)).value_or(setting.fallback != 0);
}

std::string read_text(const Setting& setting) {
    return stored(setting).value_or(std::string(setting.fallback_text));
}

std::optional<int> parse_count(std::string_view typed) {
    std::string_view text = text::trim(typed);
    // The empty test is needed because all_of is true for an empty range. Testing digits first
    // refuses signs and decimal points, so "-5" and "5.0" fail while "007" reads as 7.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::optional<std::int64_t> value = text::parse_integer(text);
    if (!value || *value > kLargestCount) return std::nullopt;
    return static_cast<int>(*value);
}

Checked check(const Setting& setting, std::string_view typed) {
    Checked checked;
    if (setting.kind == Kind::real) {
        std::optional<double> value = text::parse_real(text::trim(typed));
        const bool above_min = setting.wording == Wording::above_min;
        // Only above_min excludes the lower bound itself: 0 is refused for COLLECT_INTERVAL but
        // accepted for NOTIFY_REPEAT_HOURS, which uses between.
        if (!value || !std::isfinite(*value) ||
            (above_min ? *value <= setting.min : *value < setting.min)) {
            checked.refusal = refusal_of(setting, false);
        } else if (*value > setting.max) {
            checked.refusal = refusal_of(setting, true);
        }
        if (setting.wording == Wording::none) checked.refusal.clear();
        // With Wording::none nothing is refused, so an accepted result may still carry no value
        // when the text did not parse; callers must test `value` as well as ok().
        if (checked.ok()) checked.value = value;
        return checked;
    }
    if (setting.kind == Kind::integer) {
        std::optional<int> value = parse_count(typed);
        if (setting.wording != Wording::none &&
            (!value || *value < setting.min || *value > setting.max)) {
            // Integers pass false even when the number is too large, since the between and
            // at_least messages are the same on either side.
            checked.refusal = refusal_of(setting, false);
            return checked;
        }
        if (value) checked.value = *value;
    }
    // On/off and text settings arrive here unparsed: accepted, with no value.
    return checked;
}

// The value is stored as given, so form input has to go through check() first.
bool write(const Setting& setting, std::string_view value) {
    return settings_queries::write_config(setting.key, value, setting.description);
}

bool write(DatabaseManager& db, const Setting& setting, std::string_view value) {
    return settings_queries::write_config(db, setting.key, value, setting.description);
}

}  // namespace nimbrel::settings
