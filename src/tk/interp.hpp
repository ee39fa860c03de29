// The Tcl/Tk interpreter and the one door into it.
//
// Every call is a word vector: one Tcl_Obj per word, run with Tcl_EvalObjv. No script text is
// ever built from data, so a text such as `[exec rm -rf ~] $x {` is passed and shown as exactly
// those characters. Nothing outside src/tk includes a Tcl or Tk header.
//
// Text: every string given to or returned by these functions (words, results, callback
// arguments, variables, list elements, error messages) is standard UTF-8, characters outside
// the Basic Multilingual Plane included; the conversion to and from Tcl's internal form is done
// here.
//
// Threads: the interpreter belongs to the thread that created it (the Tk thread). Every
// function here must be called on that thread, except post(), end_posting_thread() and
// Interp::request_interrupt_from_signal(), which any thread (or a signal handler) may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct Tcl_Interp;

namespace nimbrel::tk {

// A Tcl error, carrying Tcl's own message.
class TclError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The words a Tcl command received after its own name.
using Args = std::vector<std::string>;

// A C++ function callable from Tcl. Its result becomes the command's result. An exception it
// throws becomes a Tcl error with the exception's message (no exception crosses Tcl's frames).
using CommandFn = std::function<std::string(const Args&)>;

// Runs when the owner window of a command is destroyed, just before the command is deleted,
// with the command's name: the place to undo what still refers to it outside the window.
using OwnerGoneFn = std::function<void(const std::string& command)>;

// Identifies a pending after() timer.
using TimerId = std::uint64_t;

// Owns the one Tcl interpreter with Tk loaded; the root window is ".".
class Interp {
  public:
    // Starts Tcl and Tk on the calling thread, which becomes the Tk thread, and opens post().
    // Throws TclError when Tk cannot start (for instance, no display).
    // REQUIRES: no other Interp is alive.
    Interp();
    // Refuses further posts, drops queued ones unrun, cancels timers, destroys the root window
    // when it still exists and deletes the interpreter. REQUIRES: on the Tk thread.
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    // The live interpreter of the calling thread. Throws std::logic_error when there is none
    // or when called from another thread than the Tk thread.
    static Interp& current();
    // True when the calling thread is the Tk thread of a live interpreter.
    static bool exists_on_this_thread();

    // Runs one command given as words and returns its result. Throws TclError with Tcl's
    // message on failure.
    std::string call(std::initializer_list<std::string_view> words);
    std::string call(const std::vector<std::string>& words);

    // Registers `fn` as a new Tcl command and returns its generated name (a single word, safe
    // to use as a widget -command or inside a list built with make_list). The command is
    // deleted, and `fn` destroyed, when the window `owner_path` is destroyed (when given) or
    // with the interpreter. `on_owner_gone` (only with an owner) runs when the owner is
    // destroyed while the interpreter lives; an exception from it is reported on the console.
    std::string create_command(CommandFn fn, const std::string& owner_path = "",
                               OwnerGoneFn on_owner_gone = {});
    // Deletes a command made by create_command; any other name (unknown, or a command that is
    // not ours) is ignored.
    void delete_command(const std::string& name);

    // Runs `fn` once on the Tk thread after `ms` milliseconds (0: as soon as the event loop
    // runs). An exception from `fn`, of any type, is reported on the console. Timers not yet
    // run when the interpreter is destroyed are dropped.
    TimerId after(int ms, std::function<void()> fn);
    // Cancels a pending timer; a timer that already ran or an unknown id is ignored.
    void after_cancel(TimerId id);

    // Global Tcl variables (used by entries, comboboxes and checkbuttons as -textvariable or
    // -variable). get_var gives "" for an unset variable.
    void set_var(const std::string& name, std::string_view value);
    std::string get_var(const std::string& name);
    void unset_var(const std::string& name);

    // Runs the event loop until the root window is destroyed.
    void main_loop();
    // Handles one pending event (or idle job); with `wait`, blocks until there is one.
    // Returns false when there was nothing to do.
    bool do_one_event(bool wait);
    // Handles every pending event and idle job ("update").
    void update();

    // True while the root window exists.
    bool root_exists();

    // Refuses every later post(); posts already queued still run. Called by the shut-down
    // sequence before the worker threads are joined. Idempotent.
    void close_posts();

    // Async-signal-safe: asks the running event loop to destroy the root window (console
    // interrupt). The request reaches the live interpreter.
    static void request_interrupt_from_signal();
    // True once an interrupt request was handled by this interpreter.
    bool interrupted() const { return interrupted_; }

    Tcl_Interp* raw() const { return interp_; }

  private:
    struct Timer;
    std::string call_objv(int count, std::string_view const* words);
    static void on_interrupt_readable(void* self, int mask);
    static void on_timer(void* data);

    Tcl_Interp* interp_ = nullptr;  // constant after construction; null once deleted
    const std::thread::id thread_ = std::this_thread::get_id();
    int interrupt_pipe_[2] = {-1, -1};  // written by the signal handler, read by the loop
    bool interrupted_ = false;
    std::uint64_t next_id_ = 1;         // names of commands and timers
    std::map<TimerId, Timer*> timers_;  // pending after() timers (Tk thread only)
};

// Queues `fn` to run on the Tk thread, from any thread: the "zero-delay timer" workers and
// engine listeners use to hand work to the user interface. Posted jobs run in the order posted.
// Returns false, and destroys `fn` on the calling thread unrun, when no interpreter accepts
// posts (none alive yet, or shutting down). An exception from `fn`, of any type, is reported on
// the console.
bool post(std::function<void()> fn);

// Gives back what Tcl keeps for the calling thread: the allocator cache that post() draws its
// events from. Tcl frees a thread's cache only when the thread finalizes itself, so every
// thread that posted and ended without this kept its cache for good (measured: the soak's heap
// grew by every diagnosis run's worker). The last act of a short-lived thread that posts.
// REQUIRES: not the Tk thread; the thread calls no Tcl function afterwards.
void end_posting_thread();

// The per-thread caches Tcl's allocator holds now: one for every thread that has used Tcl and
// not finalized itself (the live ones, and any that ended without end_posting_thread()). For
// the leak checks; callable from any thread.
std::size_t tcl_thread_caches();

// Makes a Tcl list (properly quoted) of `items`: the safe way to pass a list as one word
// (treeview values, -columns, combobox values) or to build a script that Tk evaluates later.
std::string make_list(const std::vector<std::string>& items);
// Splits a Tcl list into its elements. Throws TclError when `list` is not a valid list.
std::vector<std::string> split_list(std::string_view list);

// Releases Tcl's process-wide resources. Called once by start-up, after the last interpreter
// is gone, just before the process ends; no Interp may be created afterwards.
void finalize();

}  // namespace nimbrel::tk
