/*
 * Produces two percentages and a temperature from kernel files and one statvfs call, each worked
 * out separately so that one missing source leaves the other values intact. Nothing is cached:
 * each call opens its files again, and the const methods only read the two stored strings. The
 * root string prefixes the /proc and /sys paths, while the disk path is used as given, without
 * that root.
 */
#include "core/sources/host_source.hpp"

#include <sys/statvfs.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "utils/text.hpp"

namespace nimbrel::sources {
namespace {

namespace fs = std::filesystem;

double round2(double v) {
    return std::round(v * 100.0) / 100.0;
}

std::optional<std::string> read_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// Labels the kernel's drivers give the CPU package's own sensor (coretemp, k10temp).
bool is_package_label(std::string_view label) {
    constexpr std::array<std::string_view, 3> kPackage{"Package id", "Tctl", "Tdie"};
    for (std::string_view prefix : kPackage) {
        if (label.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

HostSource::HostSource(std::string root, std::string disk_path)
    : root_(std::move(root)), disk_path_(std::move(disk_path)) {}

// The braces fill HostReading by position. All three members have the same type, so swapping two
// calls would still compile.
HostReading HostSource::read() const {
    return {read_cpu_temp(), read_memory_usage(), read_disk_usage()};
}

std::optional<double> HostSource::read_memory_usage() const {
    std::ifstream meminfo(root_ + "/proc/meminfo");
    std::optional<double> total;
    std::optional<double> available;
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string key;
        double kib = 0;
        // Skips lines with no number after the key. The unit is left unread because it cancels out
        // in the ratio.
        if (!(fields >> key >> kib)) continue;
        if (key == "MemTotal:") total = kib;
        if (key == "MemAvailable:") available = kib;
    }
    // Also covers a file that did not open, since both values are then empty. A total of 16000
    // with 4000 available gives 75.0.
    if (!total || !available || *total <= 0 || *available > *total) return std::nullopt;
    return round2((1.0 - *available / *total) * 100.0);
}

std::optional<double> HostSource::read_disk_usage() const {
    struct statvfs vfs {};
    if (statvfs(disk_path_.c_str(), &vfs) != 0) return std::nullopt;
    // As df: blocks reserved for root count neither as used nor as free.
    double used = static_cast<double>(vfs.f_blocks - vfs.f_bfree);
    // With 100 blocks, 30 free and 25 available to users, used is 70 and usable 95, giving 73.68.
    double usable = used + static_cast<double>(vfs.f_bavail);
    if (usable <= 0) return std::nullopt;
    return round2(used / usable * 100.0);
}

std::optional<double> HostSource::read_cpu_temp() const {
    std::optional<double> package;
    std::optional<double> highest;
    std::error_code error;
    fs::path hwmon = root_ + "/sys/class/hwmon";
    // With the error_code overload, a directory that cannot be opened gives an empty loop instead
    // of an exception.
    for (const fs::directory_entry& chip : fs::directory_iterator(hwmon, error)) {
        std::error_code inner;
        for (const fs::directory_entry& file : fs::directory_iterator(chip.path(), inner)) {
            std::string name = file.path().filename().string();
            if (!name.starts_with("temp") || !name.ends_with("_input")) continue;
            auto reading = read_line(file.path());
            auto millidegrees = reading ? text::parse_real(text::trim(*reading)) : std::nullopt;
            if (!millidegrees) continue;
            double celsius = round2(*millidegrees / 1000.0);
            if (!highest || celsius > *highest) highest = celsius;
            // Six is the length of "_input": temp1_input leads to temp1_label.
            std::string label_file = name.substr(0, name.size() - 6) + "_label";
            auto label = read_line(chip.path() / label_file);
            // With several labelled packages, the hottest one wins.
            if (label && is_package_label(*label) && (!package || celsius > *package)) {
                package = celsius;
            }
        }
    }
    // A package reading is preferred even when another sensor is hotter.
    return package ? package : highest;
}

}  // namespace nimbrel::sources
