// The Tcl/Tk interpreter and the one door into it: calls as word vectors.
// Nothing outside src/tk includes a Tcl or Tk header.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;

namespace nimbrel::tk {

// A Tcl error, carrying Tcl's own message.
class TclError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owns one Tcl interpreter with Tk loaded. Created and used on one thread only (the Tk
// thread); the root window is ".".
class Interp {
public:
    // Starts Tcl and Tk. Throws TclError when Tk cannot start (for instance, no display).
    Interp();
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    // Runs one command given as words (no script text is ever parsed) and returns its result.
    // Throws TclError with Tcl's message on failure.
    std::string call(std::initializer_list<std::string_view> words);
    std::string call(const std::vector<std::string>& words);

    // Runs the event loop until the root window is destroyed.
    void main_loop();

    // True while the root window exists.
    bool root_exists();

    // Async-signal-safe: asks the running event loop to destroy the root window (console
    // interrupt). The request reaches the most recently constructed interpreter.
    static void request_interrupt_from_signal();
    // True once an interrupt request was handled by this interpreter.
    bool interrupted() const { return interrupted_; }

    Tcl_Interp* raw() const { return interp_; }

private:
    std::string call_objv(int count, std::string_view const* words);

    static void on_interrupt_readable(void* self, int mask);

    Tcl_Interp* interp_ = nullptr;
    int interrupt_pipe_[2] = {-1, -1};  // written by the signal handler, read by the loop
    bool interrupted_ = false;
};

}  // namespace nimbrel::tk
