#include "tk/interp.hpp"

#include <fcntl.h>
#include <tcl.h>
#include <tk.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace nimbrel::tk {
namespace {

std::once_flag tcl_library_ready;

// Write end of the interrupt pipe of the interpreter that receives console interrupts.
std::atomic<int> interrupt_write_fd{-1};

}  // namespace

Interp::Interp() {
    std::call_once(tcl_library_ready, [] { Tcl_FindExecutable(nullptr); });
    interp_ = Tcl_CreateInterp();
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
        std::string message = Tcl_GetStringResult(interp_);
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
        throw TclError(message);
    }
    // A self-pipe: the signal handler only writes a byte, the event loop does the work.
    if (pipe2(interrupt_pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
        Tcl_CreateFileHandler(interrupt_pipe_[0], TCL_READABLE, &Interp::on_interrupt_readable,
                              this);
        interrupt_write_fd.store(interrupt_pipe_[1]);
    }
}

Interp::~Interp() {
    if (interrupt_pipe_[0] >= 0) {
        int mine = interrupt_pipe_[1];
        interrupt_write_fd.compare_exchange_strong(mine, -1);
        Tcl_DeleteFileHandler(interrupt_pipe_[0]);
        ::close(interrupt_pipe_[0]);
        ::close(interrupt_pipe_[1]);
    }
    if (interp_ && !Tcl_InterpDeleted(interp_)) Tcl_DeleteInterp(interp_);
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
    std::vector<Tcl_Obj*> objv;
    objv.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Tcl_Obj* obj = Tcl_NewStringObj(words[i].data(), static_cast<int>(words[i].size()));
        Tcl_IncrRefCount(obj);
        objv.push_back(obj);
    }
    int rc = Tcl_EvalObjv(interp_, count, objv.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj* obj : objv) Tcl_DecrRefCount(obj);
    std::string result = Tcl_GetStringResult(interp_);
    if (rc != TCL_OK) throw TclError(result);
    return result;
}

void Interp::main_loop() {
    while (Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(0);
}

bool Interp::root_exists() { return Tk_GetNumMainWindows() > 0; }

}  // namespace nimbrel::tk
