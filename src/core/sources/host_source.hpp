// The metrics of the computer the program runs on, read from the kernel's files: memory from
// /proc/meminfo (MemAvailable against MemTotal), the disk from statvfs of "/", the temperature
// from /sys/class/hwmon. This host has no power voltage and no room to measure: those stay
// empty, as does anything the files do not give (a virtual machine without sensors, say).
#pragma once

#include <optional>
#include <string>

namespace nimbrel::sources {

struct HostReading {
    std::optional<double> cpu_temp;      // °C
    std::optional<double> memory_usage;  // % of MemTotal not available
    std::optional<double> disk_usage;    // % of the space a user may fill, as df counts it
};

class HostSource {
  public:
    // `root` prefixes /proc and /sys (tests point it at a tree of their own); `disk_path` is
    // the file system measured.
    explicit HostSource(std::string root = "", std::string disk_path = "/");

    // Reads the three metrics now; each one that cannot be read is empty. Any thread; never
    // throws.
    HostReading read() const;

    // The parts, for tests and the connection test's explanation.
    std::optional<double> read_memory_usage() const;
    std::optional<double> read_disk_usage() const;
    // The sensor labelled as the CPU package ("Package id 0", "Tctl", "Tdie") when one is,
    // else the highest temperature of every hwmon sensor.
    std::optional<double> read_cpu_temp() const;

  private:
    std::string root_;
    std::string disk_path_;
};

}  // namespace nimbrel::sources
