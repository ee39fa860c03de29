/*
 * Sends each console line through one function under a mutex, so that lines from different threads
 * do not mix. The same mutex guards a process-wide flag and buffer: while a Capture is active,
 * lines meant for either stream go into that buffer in order and nothing is printed.
 */
#include "utils/console.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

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
    // Flushed so that the line appears at once, even when the stream is a pipe or a file and
    // therefore buffered.
    std::fflush(stream);
}

}  // namespace

void print_line(std::string_view line) { write(stdout, line); }
void print_error_line(std::string_view line) { write(stderr, line); }

std::string type_name(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // The demangler allocates its result with malloc, so it must be released with free, not
    // delete. If it fails, the mangled name is returned instead.
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

void print_failure_trace(const std::exception& e) {
    print_error_line(fmt::format("{}: {}", type_name(e), e.what()));
}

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
    // lines() takes the lock itself and returns a copy. Holding the non-recursive mutex around
    // this call would deadlock.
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
