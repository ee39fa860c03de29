#include "app/startup.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/banner.hpp"
#include "app/data_dir_lock.hpp"
#include "app/services.hpp"
#include "config.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/snmp/snmp_client.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "database/init_data.hpp"
#include "database/init_db.hpp"
#include "tk/interp.hpp"
#include "ui/kit/theme.hpp"
#include "ui/main_window.hpp"
#include "utils/console.hpp"

namespace nimbrel::app {
namespace {

constexpr char kInterruptLine[] = "\n[启动] 用户中断，程序退出\n";

// What a console interrupt does at each stage of the run.
enum InterruptMode : int {
    kExitAtOnce,    // no thread runs yet (or any more): end the process on the spot
    kEndEventLoop,  // an interpreter lives: the event loop ends the run the clean way
    kShuttingDown,  // the clean end is under way: let it finish
};
std::atomic<int> interrupt_mode{kExitAtOnce};

extern "C" void on_console_interrupt(int) {
    int mode = interrupt_mode.load();
    if (mode == kEndEventLoop) {
        // Handled as soon as the event loop runs, also when the window is still being built
        // (the monitor engine may already be collecting then).
        tk::Interp::request_interrupt_from_signal();
        return;
    }
    if (mode == kShuttingDown) return;
    // No thread and no open transaction can be lost here: SQLite's journal keeps the file
    // consistent, and nothing else runs before the interpreter exists.
    [[maybe_unused]] auto written =
        ::write(STDOUT_FILENO, kInterruptLine, sizeof kInterruptLine - 1);
    ::_exit(0);
}

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_console_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    // A desktop session's logout, `kill` and service managers end the program the same way.
    sigaction(SIGTERM, &action, nullptr);
}

void print_banner() {
    console::print_line("");
    for (const auto& line : banner_lines()) console::print_line(line);
    console::print_line("");
}

// Starts the program anew as a separate process (after a restore, so that the restored data
// are shown at once); this run then ends as usual.
void relaunch() {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return;
    std::vector<char*> argv{exe.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
        console::print_line("[启动] 已重新启动程序以加载恢复的数据");
    } else {
        console::print_line("[启动] 重新启动失败，请手动启动程序");
    }
}

// Shows the start-up failure box on a temporary hidden root window, when a display exists.
void show_failure_box(const std::string& message) {
    try {
        tk::Interp interp;
        interp.call({"wm", "withdraw", "."});
        interp.call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", "程序启动失败",
                     "-message",
                     "程序启动过程中发生错误：\n\n" + message +
                         "\n\n详细错误信息已输出到控制台，请查看。"});
        interp.call({"destroy", "."});
    } catch (const std::exception&) {
        // No display: the console lines are all the operator gets.
    }
}

int run_steps(AppServices& services) {
    console::print_line("[启动] 正在初始化数据库...");
    paths();  // the configuration reports itself before the schema lines
    // The collection's lock: two engines on one database would double every sample.
    // While the collector service holds it, the window views what the service collects.
    DataDirLock lock;
    bool viewer = false;
    if (!lock.acquire(paths(), COLLECTION_LOCK_FILE)) {
        if (!lock_held_elsewhere(paths(), COLLECTOR_LOCK_FILE)) {
            console::print("[启动] ❌ 程序已在运行: {}", paths().DATA_DIR);
            return 1;
        }
        viewer = true;
        console::print("[启动] 采集服务正在采集此数据库，窗口作为查看端启动，不另起采集引擎: {}",
                       paths().DATA_DIR);
    }
    if (!init_database()) {
        console::print_line("[启动] ❌ 数据库初始化失败，程序退出");
        return 1;
    }
    // net-snmp's set-up writes the environment (MIBS): once, before any other thread runs.
    snmp::initialize();
    // The built-in metric profiles a file lacks (a new one, or one from before they existed).
    if (!sources::seed_builtin_profiles(get_db())) {
        console::print_line("[启动] ⚠️ 内置指标模板写入失败，SNMP 设备将使用程序内置的模板");
    }
    // The service's database is the operator's: a viewer pours no demonstration data into it.
    if (!viewer) init_demo_data(false);
    // Said before any reader meets it: the collection, the notifier and the settings tab.
    secrets::report_file_condition(secrets::CredentialStore(secrets::default_credentials_file()));
    console::print_line("[启动] ✅ 数据库初始化完成");
    console::print_line("");
    console::print_line("[启动] 正在加载图形界面...");

    auto interp = std::make_unique<tk::Interp>();
    interrupt_mode.store(kEndEventLoop);
    if (ui::apply_theme()) {
        console::print("[启动] ✅ 主题 {} 加载成功", ui::THEME_NAME);
    } else {
        console::print("[启动] ⚠️ 主题包 {} 未安装，使用原生主题",
                       ui::THEME_NAME);
    }

    console::print_line("[启动] 正在创建主窗口...");
    auto window = std::make_unique<ui::MainWindow>(tk::root(), services);
    if (viewer) {
        services.start_as_viewer();
    } else {
        services.start();
    }
    console::print_line("[启动] ✅ 主窗口创建完成");
    console::print_line("[启动] 🚀 程序启动成功，进入事件循环");
    console::print_line("");

    interp->main_loop();
    interrupt_mode.store(kShuttingDown);

    // Shut-down order: refuse new posts, let the pages join their workers, stop the services
    // (which first waits for the workers the pages abandoned, then joins the engine and closes
    // the database), then delete the interpreter (which drops posts still queued).
    const bool interrupted = interp->interrupted();
    interp->close_posts();
    window.reset();
    // A worker its window left to end on its own (a connection test, a discovery) may still
    // use the database: the window's hook ends it first.
    services.stop();
    interp.reset();
    console::print_line("");
    console::print_line(interrupted ? "[启动] 用户中断，程序退出" : "[启动] 程序正常退出");
    if (!interrupted && ui::restart_requested()) {
        lock.release();  // the new run takes it
        relaunch();
    }
    return 0;
}

}  // namespace

int run() {
    install_interrupt_handler();
    print_banner();
    console::print("[启动] 运行环境: C++20 (GCC {}), Tcl/Tk 8.6", __VERSION__);
    console::print("[启动] 工作目录: {}", std::filesystem::current_path().string());
    console::print("[启动] 项目路径: {}", get_base_dir());
    console::print_line("");

    int code = 1;
    // Built before anything that runs by itself; every way out stops it (safe twice).
    AppServices services;
    try {
        code = run_steps(services);
        if (code != 0) services.stop();
    } catch (const std::exception& e) {
        interrupt_mode.store(kShuttingDown);
        console::print_line("");
        console::print("[启动] ❌ 程序启动失败: {}", e.what());
        console::print_line("");
        console::print_line("详细错误信息:");
        console::print_failure_trace(e);
        services.stop();
        interrupt_mode.store(kExitAtOnce);
        show_failure_box(e.what());
        code = 1;
    }
    // No thread and no interpreter is left: Tcl's process-wide resources can go.
    tk::finalize();
    return code;
}

}  // namespace nimbrel::app
