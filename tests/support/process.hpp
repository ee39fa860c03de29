// Runs a program as a child process and watches its output (for start-up tests).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nimbrel::testing {

// How long a real server started by a test may take to say it is ready. Generous: on a loaded
// machine (the sanitizer builds, every test at once) a start took over 10 s; a server that
// starts at once costs nothing more.
inline constexpr std::chrono::seconds SERVER_START_DEADLINE{60};

class ChildProcess {
public:
    // Starts `program` with `args` in `working_dir`, without NIMBREL_DATA_DIR; `env_changes`
    // sets (or, with nullopt, removes) environment variables. Standard output and error are collected together.
    ChildProcess(const std::string& program, const std::string& working_dir,
                 const std::map<std::string, std::optional<std::string>>& env_changes = {},
                 const std::vector<std::string>& args = {});
    ~ChildProcess();

    // Reads output until it contains `fragment` (at `from` or later) or the deadline passes.
    // Output of the child's own children that share its standard output counts too.
    bool wait_for_output(const std::string& fragment, std::chrono::seconds deadline,
                         std::size_t from = 0);

    void send_signal(int signal);

    // Waits for the exit and returns the exit code (-1 when killed after the deadline).
    int wait_exit(std::chrono::seconds deadline);

    const std::string& output() const { return output_; }

    // The child's process id (-1 once it has been waited for).
    pid_t pid() const { return pid_; }

private:
    void read_available(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
};

}  // namespace nimbrel::testing
