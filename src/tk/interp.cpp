#include "tk/interp.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <tcl.h>
#include <tk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "utils/console.hpp"

namespace nimbrel::tk {
namespace {

std::once_flag tcl_library_ready;
Tcl_Encoding utf8_encoding = nullptr;  // written once under tcl_library_ready

// Whether the locale names a character set of its own. The C and POSIX locales (what a
// minimal session or a systemd service gets without LANG) name only ASCII, for which Tcl
// takes iso8859-1. A locale that is not installed counts by the character set its name gives
// after the dot ("zh_CN.GB18030"), as Tcl reads it then.
bool locale_names_an_encoding() {
    if (locale_t installed = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
        std::string_view codeset = nl_langinfo_l(CODESET, installed);
        bool ascii = codeset == "ANSI_X3.4-1968";
        freelocale(installed);
        return !ascii;
    }
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        name = std::getenv(variable);
        if (name != nullptr && name[0] != '\0') break;
    }
    if (name == nullptr) return false;
    std::string_view locale(name);
    std::size_t dot = locale.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view codeset = locale.substr(dot + 1);
    codeset = codeset.substr(0, codeset.find('@'));
    return !codeset.empty();
}

void ensure_tcl_library() {
    std::call_once(tcl_library_ready, [] {
        Tcl_FindExecutable(nullptr);
        utf8_encoding = Tcl_GetEncoding(nullptr, "utf-8");
        // File names are bytes and the program's texts UTF-8: without a locale that says
        // otherwise, Tcl's iso8859-1 would turn every Chinese file name it opens, lists or
        // offers in a file dialog into question marks.
        if (std::string_view(Tcl_GetEncodingName(nullptr)) != "utf-8" &&
            !locale_names_an_encoding()) {
            Tcl_SetSystemEncoding(nullptr, "utf-8");
        }
    });
}

// ---- Text crossing the bridge ------------------------------------------------------------
//
// C++ holds standard UTF-8. Tcl 8.6 holds its own form: a character outside the Basic
// Multilingual Plane as two surrogate halves of three bytes each (U+1F525 is ED A0 BD ED B4 A5,
// not F0 9F 94 A5) and NUL as C0 80. Tk hands pasted and typed text over in that form, and a
// 4-byte sequence given to Tcl as is comes back in either form depending on the path it took.
// Tcl's own "utf-8" encoding converts both ways (checked byte for byte on 8.6.13, surrogate
// pairs and 4-byte sequences alike). It costs ~450 ns for a short text against ~25 ns for a
// plain copy, so texts that are the same in both forms (ASCII, Chinese, all of the BMP) skip it.

// A 4-byte lead byte (or an invalid F5..FF) or a NUL: Tcl's form differs.
bool differs_in_tcl(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0xF0 || byte == 0) return true;
    }
    return false;
}

// A surrogate half (ED A0..BF) or Tcl's NUL (C0 80, and C0 is never valid UTF-8).
bool differs_in_cpp(const char* bytes, int length) {
    for (int i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == 0xC0) return true;
        if (byte == 0xED && i + 1 < length &&
            (static_cast<unsigned char>(bytes[i + 1]) & 0xE0) == 0xA0) {
            return true;
        }
    }
    return false;
}

Tcl_Obj* new_string(std::string_view text) {
    if (!differs_in_tcl(text)) return Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
    ensure_tcl_library();
    Tcl_DString converted;
    Tcl_ExternalToUtfDString(utf8_encoding, text.data(), static_cast<int>(text.size()), &converted);
    Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&converted), Tcl_DStringLength(&converted));
    Tcl_DStringFree(&converted);
    return obj;
}

std::string from_tcl(const char* bytes, int length) {
    if (!differs_in_cpp(bytes, length)) return std::string(bytes, static_cast<std::size_t>(length));
    ensure_tcl_library();
    Tcl_DString converted;
    Tcl_UtfToExternalDString(utf8_encoding, bytes, length, &converted);
    std::string text(Tcl_DStringValue(&converted),
                     static_cast<std::size_t>(Tcl_DStringLength(&converted)));
    Tcl_DStringFree(&converted);
    return text;
}

std::string from_tcl(Tcl_Obj* obj) {
    int length = 0;
    const char* bytes = Tcl_GetStringFromObj(obj, &length);
    return from_tcl(bytes, length);
}

std::string result_of(Tcl_Interp* interp) {
    return from_tcl(Tcl_GetObjResult(interp));
}

// The live interpreter (at most one at a time). Written on the Tk thread, read anywhere.
std::atomic<Interp*> live_interp{nullptr};

// Write end of the interrupt pipe of the live interpreter.
std::atomic<int> interrupt_write_fd{-1};

void report_failure(std::string_view what, std::string_view message) {
    console::print("[界面] {}异常: {}", what, message);
}

// ---- Commands ----------------------------------------------------------------------------

struct Command {
    CommandFn fn;
    std::string name;
    Tcl_Interp* interp = nullptr;
    Tcl_Command token = nullptr;
    Tk_Window owner = nullptr;  // the window whose destruction deletes the command, or null
    OwnerGoneFn on_owner_gone;  // may be empty
};

void set_result(Tcl_Interp* interp, std::string_view text) {
    Tcl_SetObjResult(interp, new_string(text));
}

int run_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    // A copy: the function may destroy its own widget, and with it this command's data.
    CommandFn fn = static_cast<Command*>(data)->fn;
    try {
        Args args;
        args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
        for (int i = 1; i < objc; ++i) args.push_back(from_tcl(objv[i]));
        set_result(interp, fn(args));
        return TCL_OK;
    } catch (const std::exception& e) {
        set_result(interp, e.what());
    } catch (...) {
        set_result(interp, "unknown C++ exception");
    }
    return TCL_ERROR;
}

void on_owner_event(ClientData data, XEvent* event) {
    if (event->type != DestroyNotify) return;
    auto* command = static_cast<Command*>(data);
    command->owner = nullptr;  // Tk drops the handler with the window
    // A window destroyed by the deletion of the interpreter itself: nothing left to undo.
    if (command->on_owner_gone && !Tcl_InterpDeleted(command->interp)) {
        try {
            command->on_owner_gone(command->name);
        } catch (const std::exception& e) {
            report_failure("界面回调", e.what());
        } catch (...) {
            report_failure("界面回调", "unknown exception");
        }
    }
    Tcl_DeleteCommandFromToken(command->interp, command->token);
}

void on_command_deleted(ClientData data) {
    auto* command = static_cast<Command*>(data);
    if (command->owner != nullptr) {
        Tk_DeleteEventHandler(command->owner, StructureNotifyMask, on_owner_event, command);
    }
    delete command;
}

// ---- Posted jobs -------------------------------------------------------------------------

// Tcl frees an event with ckfree and runs no destructor: the event carries only a pointer to
// its C++ payload, which the event procedure or the purge deletes.
struct PostedEvent {
    Tcl_Event header;
    std::function<void()>* job;
};

struct PostQueue {
    std::mutex mutex;
    bool accepting = false;  // guarded by mutex
    Tcl_ThreadId thread{};   // guarded by mutex; the Tk thread
};
PostQueue post_queue;

int run_posted(Tcl_Event* event, int) {
    auto* posted = reinterpret_cast<PostedEvent*>(event);
    std::unique_ptr<std::function<void()>> job(posted->job);
    posted->job = nullptr;
    if (job) {
        try {
            (*job)();
        } catch (const std::exception& e) {
            report_failure("后台任务", e.what());
        } catch (...) {
            // Nothing may unwind through Tcl's C frames.
            report_failure("后台任务", "unknown exception");
        }
    }
    return 1;
}

int purge_posted(Tcl_Event* event, ClientData) {
    if (event->proc != run_posted) return 0;
    auto* posted = reinterpret_cast<PostedEvent*>(event);
    delete posted->job;
    posted->job = nullptr;
    return 1;
}

}  // namespace

// ---- Interp ------------------------------------------------------------------------------

struct Interp::Timer {
    Interp* owner;
    TimerId id;
    Tcl_TimerToken token = nullptr;
    std::function<void()> fn;
};

Interp::Interp() {
    if (live_interp.load() != nullptr) throw std::logic_error("a Tk interpreter is already alive");
    ensure_tcl_library();
    interp_ = Tcl_CreateInterp();
    // Tk names the application after argv0 and gives the main window the capitalised name as
    // its class: "Nimbrel", which the desktop entry's StartupWMClass matches (instead of the
    // "Tk" every Tk program without a name shares).
    Tcl_SetVar2(interp_, "argv0", nullptr, "nimbrel", TCL_GLOBAL_ONLY);
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
        std::string message = result_of(interp_);
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
        throw TclError(message);
    }
    live_interp.store(this);
    // Errors from callbacks that Tk runs later (a click on a button) end up here instead of
    // in Tk's default error window.
    std::string handler = create_command([](const Args& args) -> std::string {
        report_failure("界面回调", args.empty() ? "" : args[0]);
        return "";
    });
    call({"interp", "bgerror", "", handler});

    // A self-pipe: the signal handler only writes a byte, the event loop does the work.
    if (pipe2(interrupt_pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
        Tcl_CreateFileHandler(interrupt_pipe_[0], TCL_READABLE, &Interp::on_interrupt_readable,
                              this);
        interrupt_write_fd.store(interrupt_pipe_[1]);
    }
    {
        std::lock_guard lock(post_queue.mutex);
        post_queue.thread = Tcl_GetCurrentThread();
        post_queue.accepting = true;
    }
    // Tcl creates the mutex of a thread's event queue on first use, without a lock the other
    // threads can see. A first post from here creates it on the Tk thread, before any worker
    // (started later) queues an event.
    post([] {});
}

Interp::~Interp() {
    // Shut-down order: refuse posts, (the owner has joined its workers), purge what is queued,
    // then delete the interpreter.
    close_posts();
    Tcl_DeleteEvents(purge_posted, nullptr);
    for (auto& [id, timer] : timers_) {
        Tcl_DeleteTimerHandler(timer->token);
        delete timer;
    }
    timers_.clear();
    if (interrupt_pipe_[0] >= 0) {
        int mine = interrupt_pipe_[1];
        interrupt_write_fd.compare_exchange_strong(mine, -1);
        Tcl_DeleteFileHandler(interrupt_pipe_[0]);
        ::close(interrupt_pipe_[0]);
        ::close(interrupt_pipe_[1]);
    }
    // Destroying the windows first deletes the commands they own while the interpreter is
    // whole; the rest go with the interpreter.
    if (root_exists()) {
        try {
            call({"destroy", "."});
        } catch (const TclError&) {
            // Already on its way out.
        }
    }
    if (interp_ && !Tcl_InterpDeleted(interp_)) Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    Interp* self = this;
    live_interp.compare_exchange_strong(self, nullptr);
}

Interp& Interp::current() {
    Interp* interp = live_interp.load();
    if (interp == nullptr) throw std::logic_error("no Tk interpreter is alive");
    if (interp->thread_ != std::this_thread::get_id()) {
        throw std::logic_error("Tk called from a thread other than the Tk thread");
    }
    return *interp;
}

bool Interp::exists_on_this_thread() {
    Interp* interp = live_interp.load();
    return interp != nullptr && interp->thread_ == std::this_thread::get_id();
}

void Interp::on_interrupt_readable(void* data, int) {
    auto* self = static_cast<Interp*>(data);
    char drained[16];
    while (::read(self->interrupt_pipe_[0], drained, sizeof drained) > 0) {
    }
    self->interrupted_ = true;
    try {
        if (self->root_exists()) self->call({"destroy", "."});
    } catch (const TclError&) {
        // The root window is already gone: the loop ends anyway.
    }
}

void Interp::request_interrupt_from_signal() {
    int fd = interrupt_write_fd.load();
    if (fd >= 0) {
        char byte = 1;
        [[maybe_unused]] auto written = ::write(fd, &byte, 1);
    }
}

std::string Interp::call(std::initializer_list<std::string_view> words) {
    return call_objv(static_cast<int>(words.size()), words.begin());
}

std::string Interp::call(const std::vector<std::string>& words) {
    std::vector<std::string_view> views(words.begin(), words.end());
    return call_objv(static_cast<int>(views.size()), views.data());
}

std::string Interp::call_objv(int count, std::string_view const* words) {
    if (interp_ == nullptr) throw TclError("the Tk interpreter is gone");
    std::vector<Tcl_Obj*> objv;
    objv.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Tcl_Obj* obj = new_string(words[i]);
        Tcl_IncrRefCount(obj);
        objv.push_back(obj);
    }
    Tcl_Preserve(interp_);
    int rc = Tcl_EvalObjv(interp_, count, objv.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj* obj : objv) Tcl_DecrRefCount(obj);
    std::string result = result_of(interp_);
    Tcl_ResetResult(interp_);
    Tcl_Release(interp_);
    if (rc != TCL_OK) throw TclError(result);
    return result;
}

std::string Interp::create_command(CommandFn fn, const std::string& owner_path,
                                   OwnerGoneFn on_owner_gone) {
    auto command = std::make_unique<Command>();
    command->fn = std::move(fn);
    command->interp = interp_;
    if (!owner_path.empty()) command->on_owner_gone = std::move(on_owner_gone);
    if (!owner_path.empty()) {
        command->owner = Tk_NameToWindow(interp_, owner_path.c_str(), Tk_MainWindow(interp_));
        if (command->owner == nullptr) {
            std::string message = result_of(interp_);
            Tcl_ResetResult(interp_);
            throw TclError(message);
        }
    }
    std::string name = "::nimbrel_cmd" + std::to_string(next_id_++);
    command->name = name;
    Command* raw = command.release();
    raw->token = Tcl_CreateObjCommand(interp_, name.c_str(), run_command, raw, on_command_deleted);
    if (raw->owner != nullptr) {
        Tk_CreateEventHandler(raw->owner, StructureNotifyMask, on_owner_event, raw);
    }
    return name;
}

void Interp::delete_command(const std::string& name) {
    Tcl_CmdInfo info;
    if (Tcl_GetCommandInfo(interp_, name.c_str(), &info) == 0) return;
    if (info.objProc != run_command) return;  // not made by create_command
    Tcl_DeleteCommand(interp_, name.c_str());
}

TimerId Interp::after(int ms, std::function<void()> fn) {
    auto* timer = new Timer{this, next_id_++, nullptr, std::move(fn)};
    timers_[timer->id] = timer;
    timer->token = Tcl_CreateTimerHandler(ms < 0 ? 0 : ms, &Interp::on_timer, timer);
    return timer->id;
}

void Interp::after_cancel(TimerId id) {
    auto found = timers_.find(id);
    if (found == timers_.end()) return;
    Tcl_DeleteTimerHandler(found->second->token);
    delete found->second;
    timers_.erase(found);
}

void Interp::on_timer(void* data) {
    std::unique_ptr<Timer> timer(static_cast<Timer*>(data));
    timer->owner->timers_.erase(timer->id);
    try {
        timer->fn();
    } catch (const std::exception& e) {
        report_failure("定时任务", e.what());
    } catch (...) {
        // Nothing may unwind through Tcl's C frames.
        report_failure("定时任务", "unknown exception");
    }
}

void Interp::set_var(const std::string& name, std::string_view value) {
    Tcl_Obj* obj = new_string(value);
    Tcl_IncrRefCount(obj);
    Tcl_Obj* stored =
        Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, obj, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(obj);
    if (stored == nullptr) {
        std::string message = result_of(interp_);
        Tcl_ResetResult(interp_);
        throw TclError(message);
    }
}

std::string Interp::get_var(const std::string& name) {
    Tcl_Obj* value = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
    if (value == nullptr) return "";
    return from_tcl(value);
}

void Interp::unset_var(const std::string& name) {
    Tcl_UnsetVar2(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
}

void Interp::main_loop() {
    while (Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(0);
}

bool Interp::do_one_event(bool wait) {
    return Tcl_DoOneEvent(wait ? TCL_ALL_EVENTS : (TCL_ALL_EVENTS | TCL_DONT_WAIT)) != 0;
}

void Interp::update() {
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) {
    }
}

bool Interp::root_exists() {
    return interp_ != nullptr && Tk_GetNumMainWindows() > 0;
}

void Interp::close_posts() {
    std::lock_guard lock(post_queue.mutex);
    post_queue.accepting = false;
}

// ---- Free functions ----------------------------------------------------------------------

bool post(std::function<void()> fn) {
    auto job = std::make_unique<std::function<void()>>(std::move(fn));
    {
        std::lock_guard lock(post_queue.mutex);
        if (post_queue.accepting) {
            auto* event = reinterpret_cast<PostedEvent*>(ckalloc(sizeof(PostedEvent)));
            event->header.proc = run_posted;
            event->header.nextPtr = nullptr;
            event->job = job.release();
            Tcl_ThreadQueueEvent(post_queue.thread, &event->header, TCL_QUEUE_TAIL);
            // Without the alert the Tk thread may sleep on in its notifier for up to a second.
            Tcl_ThreadAlert(post_queue.thread);
            return true;
        }
    }
    return false;  // `job` is destroyed here, outside the lock
}

void end_posting_thread() {
    Tcl_FinalizeThread();
}

std::size_t tcl_thread_caches() {
    ensure_tcl_library();
    // A list of {threadID {bucket counts}...} per thread's cache, then {shared ...}.
    Tcl_DString info;
    Tcl_DStringInit(&info);
    Tcl_GetMemoryInfo(&info);
    std::size_t caches = 0;
    for (const std::string& cache :
         split_list(std::string_view(Tcl_DStringValue(&info),
                                     static_cast<std::size_t>(Tcl_DStringLength(&info))))) {
        if (cache.starts_with("thread")) ++caches;
    }
    Tcl_DStringFree(&info);
    return caches;
}

std::string make_list(const std::vector<std::string>& items) {
    ensure_tcl_library();
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(list);
    for (const auto& item : items) Tcl_ListObjAppendElement(nullptr, list, new_string(item));
    std::string result = from_tcl(list);
    Tcl_DecrRefCount(list);
    return result;
}

std::vector<std::string> split_list(std::string_view list) {
    ensure_tcl_library();
    Tcl_Obj* obj = new_string(list);
    Tcl_IncrRefCount(obj);
    int count = 0;
    Tcl_Obj** elements = nullptr;
    if (Tcl_ListObjGetElements(nullptr, obj, &count, &elements) != TCL_OK) {
        Tcl_DecrRefCount(obj);
        throw TclError("not a Tcl list: " + std::string(list));
    }
    std::vector<std::string> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) items.push_back(from_tcl(elements[i]));
    Tcl_DecrRefCount(obj);
    return items;
}

void finalize() {
    if (utf8_encoding != nullptr) Tcl_FreeEncoding(utf8_encoding);
    utf8_encoding = nullptr;
    Tcl_Finalize();
}

}  // namespace nimbrel::tk
