// The command line of the two programs: nothing (the program's ordinary run), or exactly one
// of "--help" and "--version", which packagers and users ask of an installed program.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::command_line {

enum class Request {
    run,      // no argument: the program's ordinary run
    help,     // --help
    version,  // --version
    invalid,  // anything else, including several arguments
};

// What `args` (argv[1] onwards) ask for.
Request parse(const std::vector<std::string_view>& args);

// What the usage text says about one program.
struct Usage {
    std::string_view program;  // "nimbrel"
    std::string_view purpose;  // one line: what a run without arguments does
    std::string data_dir;      // where this run would keep its data
};

// The usage text: synopsis, purpose, the two options, the data directory with its rule and
// the environment variable that overrides it. Ends with a newline.
std::string usage_text(const Usage& usage);

// Answers every request but `run`: the version line or the usage on `out` and 0; for an
// invalid command line a complaint naming the fault and the usage on `err` and 2. Returns
// nullopt for `run`: the caller goes on with its ordinary work. `usage` is called only when
// the text is printed.
std::optional<int> answer(const std::vector<std::string_view>& args, std::string_view version_line,
                          const std::function<Usage()>& usage, std::ostream& out,
                          std::ostream& err);

// argv[1] onwards as views.
std::vector<std::string_view> arguments(int argc, const char* const argv[]);

}  // namespace nimbrel::command_line
