// The one way to write console lines: thread-safe, one flushed line per call.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::console {

// Writes `line` and a newline to standard output (or to the active capture).
void print_line(std::string_view line);

// Writes a line to standard error.
void print_error_line(std::string_view line);

// Writes "{type}: {message}" of a failure to standard error, the type by its C++ name
// ("std::runtime_error"), as the trace after a failure line.
void print_failure_trace(const std::exception& e);

// The C++ name of `e`'s dynamic type, demangled ("nimbrel::(anonymous namespace)::X").
std::string type_name(const std::exception& e);

template <typename... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
    print_line(fmt::format(format, std::forward<Args>(args)...));
}

// While alive, console lines (stdout and stderr) are collected instead of written.
// Used by tests. One capture at a time.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> lines() const;
    std::string text() const;  // all lines joined with '\n'
    bool contains(std::string_view fragment) const;
    void clear();
};

}  // namespace nimbrel::console
