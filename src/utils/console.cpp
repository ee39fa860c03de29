#include "utils/console.hpp"

#include <cstdio>
#include <mutex>

namespace nimbrel::console {
namespace {

std::mutex console_mutex;
bool capturing = false;                // guarded by console_mutex
std::vector<std::string> captured;     // guarded by console_mutex

void write(FILE* stream, std::string_view line) {
    std::lock_guard lock(console_mutex);
    if (capturing) {
        captured.emplace_back(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void print_line(std::string_view line) { write(stdout, line); }
void print_error_line(std::string_view line) { write(stderr, line); }

Capture::Capture() {
    std::lock_guard lock(console_mutex);
    capturing = true;
    captured.clear();
}

Capture::~Capture() {
    std::lock_guard lock(console_mutex);
    capturing = false;
    captured.clear();
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(console_mutex);
    return captured;
}

std::string Capture::text() const {
    std::string joined;
    for (const auto& line : lines()) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return joined;
}

bool Capture::contains(std::string_view fragment) const {
    return text().find(fragment) != std::string::npos;
}

void Capture::clear() {
    std::lock_guard lock(console_mutex);
    captured.clear();
}

}  // namespace nimbrel::console
