/*
 * Checks how HostSource turns the kernel's text files into memory and temperature readings, and
 * that it gives no value where a source is missing or senseless. The table tests write a small
 * tree of files into a temporary directory and pass that directory as the root, so known contents
 * go through the same parsing as the real /proc and /sys. The last test reads the machine it runs
 * on and can only check ranges.
 */
#include "core/sources/host_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_base.hpp"

namespace nimbrel::sources {
namespace {

namespace fs = std::filesystem;

// A /proc and /sys of a test's own: files by path under the root.
void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
    // Paths must be relative: with an absolute one, operator/ would drop the root and the write
    // would go to the real file system.
    for (const auto& [path, content] : files) {
        fs::create_directories((root / path).parent_path());
        // The temporary stream closes at the end of the statement, so the content is on file
        // before HostSource reads it.
        std::ofstream(root / path) << content;
    }
}

TEST(HostSourceTest, MemoryIsWhatIsNotAvailable) {
    struct Case {
        const char* meminfo;
        std::optional<double> usage;
    };
    // Usage is (total - available) / total, rounded to two decimals: (3 - 1) / 3 gives 66.67.
    // MemFree is no substitute for a missing MemAvailable, and a total of 0 gives no value instead
    // of a division by zero.
    const Case cases[] = {
        {"MemTotal:       16000000 kB\nMemFree:  1000 kB\nMemAvailable:    4000000 kB\n", 75.0},
        {"MemTotal: 3 kB\nMemAvailable: 1 kB\n", 66.67},
        {"MemTotal:       16000000 kB\nMemFree:  1000 kB\n", std::nullopt},  // an old kernel
        {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        testing::TempDir root;
        write_tree(root.path(), {{"proc/meminfo", c.meminfo}});
        EXPECT_EQ(HostSource(root.path().string()).read_memory_usage(), c.usage) << c.meminfo;
    }
    EXPECT_EQ(HostSource("/nonexistent").read_memory_usage(), std::nullopt);
}

TEST(HostSourceTest, TheCpuPackageSensorElseTheHottest) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::optional<double> celsius;
    };
    // Inputs are in thousandths of a degree and the result is rounded to two decimals: 55125 gives
    // 55.13. A labelled CPU package wins even over a hotter sensor; the maximum counts only
    // without one.
    const Case cases[] = {
        {"package named",
         {{"sys/class/hwmon/hwmon0/temp1_input", "48000\n"},
          {"sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n"},
          {"sys/class/hwmon/hwmon0/temp2_input", "51000\n"},
          {"sys/class/hwmon/hwmon0/temp2_label", "Core 0\n"},
          {"sys/class/hwmon/hwmon1/temp1_input", "62500\n"}},  // the NVMe drive, hotter
         48.0},
        {"AMD's Tctl",
         {{"sys/class/hwmon/hwmon2/temp1_input", "55125\n"},
          {"sys/class/hwmon/hwmon2/temp1_label", "Tctl\n"},
          {"sys/class/hwmon/hwmon3/temp1_input", "70000\n"}},
         55.13},
        {"no labels: the hottest",
         {{"sys/class/hwmon/hwmon0/temp1_input", "41000\n"},
          {"sys/class/hwmon/hwmon1/temp1_input", "43500\n"},
          {"sys/class/hwmon/hwmon1/temp1_max", "90000\n"}},  // a limit, not a reading
         43.5},
        {"unreadable values skipped",
         {{"sys/class/hwmon/hwmon0/temp1_input", "garbage\n"},
          {"sys/class/hwmon/hwmon0/temp2_input", "30000\n"}},
         30.0},
        {"no sensors", {{"sys/class/hwmon/hwmon0/name", "acpitz\n"}}, std::nullopt},
        {"no hwmon at all", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        // A new directory for each case, so that no sensor file of the case before is read again.
        testing::TempDir root;
        write_tree(root.path(), c.files);
        EXPECT_EQ(HostSource(root.path().string()).read_cpu_temp(), c.celsius) << c.name;
    }
}

// This machine itself: whatever it has, the values are percentages, never made up.
TEST(HostSourceTest, ThisHostGivesPercentagesAndNothingForAMissingDisk) {
    HostReading reading = HostSource().read();
    ASSERT_TRUE(reading.memory_usage.has_value());
    EXPECT_GT(*reading.memory_usage, 0.0);
    EXPECT_LE(*reading.memory_usage, 100.0);
    ASSERT_TRUE(reading.disk_usage.has_value());
    EXPECT_GE(*reading.disk_usage, 0.0);
    EXPECT_LE(*reading.disk_usage, 100.0);
    EXPECT_EQ(HostSource("", "/nonexistent/disk").read_disk_usage(), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::sources
