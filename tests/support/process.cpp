/*
 * Forks a program with its standard output and error joined in one pipe and gathers what it writes
 * in output_. Nothing reads in the background: output_ grows only inside wait_for_output and
 * wait_exit, so output() shows what those calls have read. Once wait_exit has reaped the child it
 * sets pid_ to -1, and the destructor then has nothing to kill.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace nimbrel::testing {

ChildProcess::ChildProcess(const std::string& program, const std::string& working_dir,
                           const std::map<std::string, std::optional<std::string>>& env_changes,
                           const std::vector<std::string>& args) {
    // Built before the fork: the child only execs.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both ends out of the program; the dup2 copies lack the flag and stay
    // open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A test run that crashes or is killed takes its agents and programs with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        if (chdir(working_dir.c_str()) != 0) _exit(127);
        // A copy of the program under test keeps its data beside itself, never in the
        // directory a developer's shell names (nimbrel-init-data would clear its tables).
        unsetenv("NIMBREL_DATA_DIR");
        for (const auto& [name, value] : env_changes) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    // With the parent's own write end open, read would never report the end of the output.
    close(fds[1]);
    out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
}

void ChildProcess::read_available(std::chrono::milliseconds wait) {
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
}

bool ChildProcess::wait_for_output(const std::string& fragment, std::chrono::seconds deadline,
                                   std::size_t from) {
    auto until = std::chrono::steady_clock::now() + deadline;
    // The whole text from `from` on is searched again each round, so a fragment split over two
    // reads is still found.
    while (output_.find(fragment, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        read_available(std::chrono::milliseconds(50));
    }
    return true;
}

void ChildProcess::send_signal(int signal) { kill(pid_, signal); }

int ChildProcess::wait_exit(std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (true) {
        // Reading while waiting keeps a child that writes a lot from blocking on a full pipe and
        // never exiting.
        read_available(std::chrono::milliseconds(20));
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
    }
    pid_ = -1;
    // Drain what is left in the pipe.
    while (true) {
        pollfd p{out_fd_, POLLIN, 0};
        // A zero timeout, because a grandchild may still hold the write end open: the loop then
        // stops when the pipe is empty instead of waiting for its end.
        if (poll(&p, 1, 0) <= 0) break;
        char buffer[4096];
        ssize_t n = read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        output_.append(buffer, static_cast<std::size_t>(n));
    }
    // A child ended by a signal gives -1 too, just as one killed at the deadline.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nimbrel::testing
