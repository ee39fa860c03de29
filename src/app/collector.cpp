#include "app/collector.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>

#include "app/data_dir_lock.hpp"
#include "app/request_server.hpp"
#include "app/service_manager.hpp"
#include "app/services.hpp"
#include "config.hpp"
#include "core/collection/heartbeat.hpp"
#include "core/collection/requests.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/settings/settings.hpp"
#include "core/snmp/snmp_client.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel::app {
namespace {

std::int64_t now_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

sigset_t service_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// What SIGHUP takes up: the settings that are read once, at the engine's construction. The
// rest (the patrol's rules and settings, the devices, the channels' settings at each send)
// are read as they are used.
void reread_settings(MonitorEngine& engine) {
    console::print_line("[采集服务] 收到 SIGHUP，重新读取设置");
    engine.set_interval(settings::read_real(settings::COLLECT_INTERVAL));
}

// A data directory its group may write (the service's, mode 2770) shares the database with
// that group: SQLite makes the file 0644 less the umask, and its -wal and -shm files take the
// file's mode.
void share_database_with_group(const Paths& p) {
    struct stat dir {};
    if (::stat(p.DATA_DIR.c_str(), &dir) != 0 || (dir.st_mode & S_IWGRP) == 0) return;
    for (const std::string& file : {p.DB_PATH, p.DB_PATH + "-wal", p.DB_PATH + "-shm"}) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) continue;
        if ((info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
            ::chmod(file.c_str(), (info.st_mode & 07777) | S_IRGRP | S_IWGRP);
        }
    }
}

// From the lock on: the database, the services, then the signals until a stop.
// The locks are the caller's, so that they outlive the services' stop.
int serve(AppServices& services, const sigset_t& signals, DataDirLock& collector_lock,
          DataDirLock& collection_lock) {
    const Paths& p = paths();
    // The collector's own lock first: a second collector is told so, whoever collects now.
    if (!collector_lock.acquire(p, COLLECTOR_LOCK_FILE)) {
        console::print("[采集服务] ❌ 已有采集服务在运行: {}", p.DATA_DIR);
        return 1;
    }
    if (!collection_lock.acquire(p, COLLECTION_LOCK_FILE)) {
        console::print("[采集服务] ❌ 程序窗口正在采集此数据库，请先关闭窗口: {}", p.DATA_DIR);
        return 1;
    }
    if (!init_database()) {
        console::print_line("[采集服务] ❌ 数据库初始化失败，服务退出");
        return 1;
    }
    share_database_with_group(p);
    // net-snmp's set-up writes the environment (MIBS): once, before any other thread runs.
    snmp::initialize();
    if (!sources::seed_builtin_profiles(get_db())) {
        console::print_line("[采集服务] ⚠️ 内置指标模板写入失败，SNMP 设备将使用程序内置的模板");
    }
    secrets::report_file_condition(secrets::CredentialStore(secrets::default_credentials_file()));

    // Before the engine runs, so that the first cycle already tells the watchdog.
    MonitorEngine& engine = get_monitor_engine();
    auto watchdog = std::make_shared<WatchdogObserver>(
        [&engine] { return engine.get_interval(); }, watchdog_usec_from_environment());
    engine.add_observer(watchdog);
    // The heartbeat's row before the first cycle refreshes it.
    collection::Heartbeat heartbeat;
    heartbeat.host = host_name();
    heartbeat.version = APP_VERSION;
    heartbeat.pid = ::getpid();
    heartbeat.started_at = heartbeat.beat_at = now_epoch();
    heartbeat.interval = engine.get_interval();
    // The operator's stop outlives a restart: maintenance is not ended by one nobody asked for.
    const bool paused = collection::standing_order(get_db()) == collection::RequestKind::stop;
    heartbeat.paused = paused;
    if (!collection::write_heartbeat_start(get_db(), heartbeat)) {
        console::print_line("[采集服务] ⚠️ 心跳写入失败，窗口将无法确认采集服务在运行");
    }
    engine.add_observer(std::make_shared<collection::HeartbeatObserver>(
        get_db(), [&engine] { return engine.get_interval(); }));
    services.start(/*start_collection=*/!paused);
    if (services.engine() == nullptr || (!paused && !engine.is_running())) {
        console::print_line("[采集服务] ❌ 采集服务启动失败");
        return 1;
    }
    // The windows' requests and writes, until the services stop (their first step).
    auto requests = std::make_shared<RequestServer>(
        engine, paused, RequestServer::Options{.alive = [watchdog] { watchdog->alive(); }});
    services.before_stopping([requests] { requests->stop(); });
    requests->start();
    notify_service_manager("READY=1");
    watchdog->arm();
    if (paused) {
        console::print_line(
            "[采集服务] ⏸ 采集已由窗口停止，重启后保持停止；在“实时监控”页点击“启动采集”恢复");
        watchdog->alive();
    }
    console::print("[采集服务] ✅ 采集服务已启动（进程 {}，间隔 {} 秒，数据目录 {}）", ::getpid(),
                   text::format_real(engine.get_interval()), p.DATA_DIR);

    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal == SIGHUP) {
            reread_settings(engine);
            continue;
        }
        break;
    }
    notify_service_manager("STOPPING=1");
    console::print_line("[采集服务] 正在停止: 等待本轮采集结束...");
    collection::write_heartbeat_stop(get_db(), now_epoch());
    // The cycle under way finishes, the notifier keeps what is unsent in its outbox, the
    // database closes.
    services.stop();
    console::print_line("[采集服务] 采集服务已停止");
    return 0;
}

}  // namespace

int run_collector() {
    // Blocked before any thread exists, so every thread inherits the mask and only the
    // sigwait below takes them: a stop is never handled in the middle of a cycle.
    const sigset_t signals = service_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    console::print("[采集服务] {} {} 采集服务启动中...", APP_NAME, APP_VERSION);
    DataDirLock collector_lock;
    DataDirLock collection_lock;
    AppServices services(AppServices::Options{.console_tag = "[采集服务]"});
    int code = 1;
    try {
        code = serve(services, signals, collector_lock, collection_lock);
    } catch (const std::exception& e) {
        console::print("[采集服务] ❌ 启动失败: {}", e.what());
        console::print_failure_trace(e);
        code = 1;
    }
    // Every way out stops the threads and closes the database (safe twice).
    services.stop();
    return code;
}

}  // namespace nimbrel::app
