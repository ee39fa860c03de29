// Nimbrel: data-centre operations desktop application.
#include <fmt/format.h>
#include <sys/auxv.h>

#include <cstdlib>
#include <iostream>

#include "app/startup.hpp"
#include "config.hpp"
#include "utils/command_line.hpp"

namespace {

// Installed, the executable may carry the file capability cap_net_raw (for the ICMP latency
// probe), and the process then runs in secure-execution mode: the loader ignores LD_* and
// the like, but Tcl, Tk and GIO still take the places they load code from out of the
// environment, and code loaded from there would run with the capability.
void drop_code_loading_environment() {
    if (::getauxval(AT_SECURE) == 0) return;
    for (const char* name :
         {"TCL_LIBRARY", "TK_LIBRARY", "TCLLIBPATH", "GIO_EXTRA_MODULES", "GIO_MODULE_DIR"}) {
        ::unsetenv(name);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace nimbrel;
    drop_code_loading_environment();
    auto usage = [] {
        return command_line::Usage{"nimbrel", "不带参数运行时打开程序主窗口。",
                                   choose_data_dir(data_dir_context()).dir};
    };
    if (auto code = command_line::answer(command_line::arguments(argc, argv),
                                         fmt::format("{} {}", APP_NAME, APP_VERSION), usage,
                                         std::cout, std::cerr)) {
        return *code;
    }
    return app::run();
}
