// The application binary under faults a process meets: a second instance, files that are
// not (or no longer) databases, a data directory it cannot write, kill -9 in mid-work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "support/process.hpp"
#include "support/raw_db.hpp"
#include "support/temp_base.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::RawDb;

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `condition` until it holds or `deadline` passes.
template <typename Condition>
bool poll_until(Condition condition, std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool has_display() {
    return std::getenv("DISPLAY") != nullptr;
}

// The application and the demo-data tool copied into a temporary directory, so that their
// data directory lands there.
class ApplicationFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        exe_ = base_.file("nimbrel");
        fs::copy_file(NIMBREL_EXE, exe_);
        tool_ = base_.file("nimbrel-init-data");
        fs::copy_file(NIMBREL_INIT_DATA_EXE, tool_);
    }

    std::string data_dir() const { return base_.file("data"); }
    std::string db_path() const { return base_.file("data/datacenter.db"); }

    // The tables and the demonstration data (30 devices with samples), written by the tool.
    void create_demo_database() {
        testing::ChildProcess init(tool_, "/");
        ASSERT_EQ(init.wait_exit(120s), 0) << init.output();
    }

    // Without a display the run ends at the window with exit code 1, after everything the
    // database goes through at start-up.
    testing::ChildProcess start_without_display() {
        return testing::ChildProcess(exe_, "/", {{"DISPLAY", std::nullopt}});
    }

    testing::TempDir base_;
    std::string exe_;
    std::string tool_;
};

TEST_F(ApplicationFaultTest, SecondStartOnTheSameDataDirectoryIsRefused) {
    if (!has_display()) GTEST_SKIP() << "needs a display (make test runs xvfb-run)";
    testing::ChildProcess first(exe_, "/");
    ASSERT_TRUE(first.wait_for_output("进入事件循环", 60s)) << first.output();

    testing::ChildProcess second(exe_, "/");
    EXPECT_EQ(second.wait_exit(30s), 1) << second.output();
    EXPECT_NE(second.output().find("[启动] ❌ 程序已在运行: " + data_dir()), std::string::npos)
        << second.output();
    // It never reached the database.
    EXPECT_EQ(second.output().find("[数据库]"), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("开始初始化数据库表结构"), std::string::npos);

    first.send_signal(SIGINT);
    EXPECT_EQ(first.wait_exit(30s), 0) << first.output();
    // Once the first has ended, the directory is free again.
    testing::ChildProcess third = start_without_display();
    third.wait_exit(60s);
    EXPECT_EQ(third.output().find("程序已在运行"), std::string::npos) << third.output();
}

// A file where the database should be that is not one, or a database damaged inside: the
// start-up says so, and the file is left exactly as it was (no table written over it,
// nothing deleted, no demonstration data poured into it).
TEST_F(ApplicationFaultTest, ForeignOrDamagedDatabaseFilesAreReportedAndLeftAsTheyAre) {
    struct Case {
        std::string name;
        std::string expected_line;
    };
    const std::vector<Case> cases{
        {"text", "[启动] ❌ 程序启动失败: file is not a database"},
        {"random bytes", "[启动] ❌ 程序启动失败: file is not a database"},
        {"damaged devices table", "[数据库] ❌ 数据库文件已损坏，请从备份恢复"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        if (c.name == "text") {
            fs::create_directories(data_dir());
            std::ofstream(db_path()) << "运维笔记：这不是数据库\n";
        } else if (c.name == "random bytes") {
            fs::create_directories(data_dir());
            std::string noise(16384, '\0');
            for (std::size_t i = 0; i < noise.size(); ++i) {
                noise[i] = static_cast<char>((i * 7919 + 13) % 251);
            }
            std::ofstream(db_path(), std::ios::binary) << noise;
        } else {
            create_demo_database();
            long long page_size = 0, root = 0;
            {
                RawDb db(db_path());
                page_size = db.scalar("PRAGMA page_size");
                root = db.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'devices'");
                ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
            }
            ASSERT_GT(root, 1);
            // Overwrite the table's page in place; the schema page stays readable.
            std::fstream file(db_path(), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp((root - 1) * page_size);
            std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
            file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        }
        const std::string before = file_bytes(db_path());

        testing::ChildProcess app = start_without_display();
        EXPECT_EQ(app.wait_exit(60s), 1) << app.output();
        EXPECT_NE(app.output().find(c.expected_line), std::string::npos) << app.output();
        EXPECT_EQ(app.output().find("设备数量:"), std::string::npos) << app.output();
        ASSERT_TRUE(fs::exists(db_path()));
        EXPECT_TRUE(file_bytes(db_path()) == before) << "the file was changed";
    }
}

// Root ignores permission bits, so the directory is made immutable (ext4's attribute) for
// the run; skipped where the file system or the user cannot do that.
TEST_F(ApplicationFaultTest, ReadOnlyDataDirectoryEndsWithTheFailureLine) {
    create_demo_database();
    struct Case {
        std::string name;
        std::vector<std::string> immutable;  // paths made immutable for the run
    };
    const std::string lock_file = base_.file("data/nimbrel.lock");
    const std::vector<Case> cases{
        {"directory", {data_dir()}},
        {"directory and files of an earlier run", {db_path(), lock_file, data_dir()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(lock_file).close();  // as an earlier run leaves it
        if (c.name == "directory") fs::remove(lock_file);
        struct Immutable {
            std::vector<std::string> paths;
            bool set_all() {
                for (const auto& p : paths) {
                    if (std::system(("chattr +i '" + p + "' 2>/dev/null").c_str()) != 0) {
                        return false;
                    }
                }
                return true;
            }
            ~Immutable() {
                for (const auto& p : paths) {
                    [[maybe_unused]] int ignored =
                        std::system(("chattr -i '" + p + "' 2>/dev/null").c_str());
                }
            }
        } guard{c.immutable};
        if (!guard.set_all()) GTEST_SKIP() << "chattr +i is not available here";
        const std::string before = file_bytes(db_path());

        testing::ChildProcess app = start_without_display();
        EXPECT_EQ(app.wait_exit(60s), 1) << app.output();
        EXPECT_NE(app.output().find("[启动] ❌ 程序启动失败: "), std::string::npos)
            << app.output();
        EXPECT_EQ(app.output().find("[启动] ✅ 数据库初始化完成"), std::string::npos);
        EXPECT_TRUE(file_bytes(db_path()) == before);
    }
}

// kill -9 while the engine collects 1,000 devices every second: the file is sound and every
// cycle is either wholly stored or not at all.
// A credentials file open to others, or one the program cannot read, is said at start-up,
// without a secret of it.
TEST_F(ApplicationFaultTest, TheCredentialsFilesConditionIsSaidAtStartUp) {
    struct Case {
        std::string content;
        std::string expected_line;
    };
    const Case cases[] = {
        {R"({"credentials": {"机房": {"community": "leaked-secret"}}})",
         "[凭据] 凭据文件 " + base_.file("data/credentials.json") +
             " 可被其他用户读取（权限 0644，应为 0600）"},
        {R"({"credentials": {"机房": {"community": "leaked-secret")",
         "[凭据] 凭据文件无法读取，SNMP 设备暂停采集并保持原状态: 凭据文件格式错误: " +
             base_.file("data/credentials.json")},
    };
    for (const Case& c : cases) {
        fs::create_directories(data_dir());
        const std::string file = base_.file("data/credentials.json");
        std::ofstream(file, std::ios::trunc) << c.content;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
        testing::ChildProcess app = start_without_display();
        EXPECT_EQ(app.wait_exit(60s), 1) << app.output();
        EXPECT_NE(app.output().find(c.expected_line), std::string::npos) << app.output();
        EXPECT_EQ(app.output().find("leaked-secret"), std::string::npos) << app.output();
        std::string log = file_bytes(base_.file("data/system.log"));
        EXPECT_NE(log.find(c.expected_line.substr(std::string("[凭据] ").size())),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("leaked-secret"), std::string::npos);
    }
}

TEST_F(ApplicationFaultTest, KillDuringCollectionLeavesWholeCycles) {
    if (!has_display()) GTEST_SKIP() << "needs a display (make test runs xvfb-run)";
    create_demo_database();
    long long first_new_id = 0;
    {
        RawDb db(db_path());
        ASSERT_TRUE(db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 31 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "INSERT INTO devices (name, device_type) SELECT 'dev-' || i, '服务器' FROM n"));
        ASSERT_TRUE(db.exec("UPDATE devices SET status = '在线'"));
        ASSERT_EQ(db.scalar("SELECT COUNT(*) FROM devices"), 1000);
        ASSERT_TRUE(db.exec("INSERT OR REPLACE INTO system_config (config_key, config_value) "
                            "VALUES ('collect_interval', '1')"));
        first_new_id = db.scalar("SELECT COALESCE(MAX(id), 0) + 1 FROM monitor_data");
    }
    testing::ChildProcess app(exe_, "/");
    ASSERT_TRUE(app.wait_for_output("进入事件循环", 60s)) << app.output();
    const std::string new_rows =
        "SELECT COUNT(*) FROM monitor_data WHERE id >= " + std::to_string(first_new_id);
    {
        RawDb watcher(db_path(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(poll_until([&] { return watcher.scalar(new_rows) >= 3000; }, 60s))
            << app.output();
    }
    app.send_signal(SIGKILL);
    app.wait_exit(30s);

    RawDb db(db_path());
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    EXPECT_GE(db.scalar(new_rows), 3000);
    // Every stored cycle holds all 1,000 samples.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM (SELECT timestamp FROM monitor_data WHERE id >= " +
                        std::to_string(first_new_id) +
                        " GROUP BY timestamp HAVING COUNT(*) % 1000 != 0)"),
              0);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM devices"), 1000);
}

// The pid of the other process running `exe` (the program started anew), or -1.
pid_t other_process_of(const std::string& exe, pid_t known) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        fs::path target = fs::read_symlink(entry.path() / "exe", ec);
        pid_t pid = std::stoi(name);
        if (!ec && target == fs::path(exe) && pid != known) return pid;
    }
    return -1;
}

// True once `pid` has ended (gone, or a zombie left to its new parent).
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] == 'Z';
}

// A restore through the menu of the running program (driven from outside with Tk's send,
// the boxes and the file dialog answered by stand-ins in its interpreter): the program ends,
// starts anew on the restored data, and the new run takes the data directory's lock.
TEST_F(ApplicationFaultTest, RestoreStartsTheProgramAnewOnTheRestoredData) {
    if (!has_display()) GTEST_SKIP() << "needs a display (make test runs xvfb-run)";
    // wish8.6 comes with tk8.6, which the Tk development package brings.
    if (!fs::exists("/usr/bin/wish8.6")) GTEST_SKIP() << "needs wish to drive the menu";
    create_demo_database();
    const std::string backup = base_.file("seven.db");
    fs::copy_file(db_path(), backup);
    {
        RawDb copy(backup);
        ASSERT_TRUE(copy.exec("PRAGMA journal_mode = DELETE"));
        ASSERT_TRUE(copy.exec("DELETE FROM heal_logs; DELETE FROM fault_records; "
                              "DELETE FROM monitor_data; DELETE FROM devices WHERE id > 7;"));
    }
    testing::ChildProcess app(exe_, "/");
    ASSERT_TRUE(app.wait_for_output("进入事件循环", 60s)) << app.output();
    const pid_t first = app.pid();

    const std::string script = base_.file("restore.tcl");
    std::ofstream(script) << "wm withdraw .\n"
                          << "foreach name [winfo interps] {\n"
                          << "  if {![catch {send $name pid} p] && $p == " << first << "} {\n"
                          << "    set app $name\n  }\n}\n"
                          << "if {![info exists app]} { puts {no such program}; exit 1 }\n"
                          << "send $app {\n"
                          << "  proc tk_messageBox args { return [expr {[lsearch $args yesno] "
                             ">= 0 ? {yes} : {ok}}] }\n"
                          << "  proc tk_getOpenFile args { return {" << backup << "} }\n"
                          << "  set file [[. cget -menu] entrycget 0 -menu]\n"
                          << "  after 0 [list $file invoke [$file index 数据库恢复]]\n"
                          << "}\n"
                          << "exit 0\n";
    // The script names the menu entry in Chinese: read as UTF-8 whatever the locale.
    testing::ChildProcess driver("/usr/bin/wish8.6", "/", {}, {"-encoding", "utf-8", script});
    ASSERT_EQ(driver.wait_exit(60s), 0) << driver.output();

    EXPECT_EQ(app.wait_exit(60s), 0) << app.output();
    // The new run writes into the same output.
    ASSERT_TRUE(app.wait_for_output("检测到数据库中已有 7 台设备数据", 60s)) << app.output();
    const std::string& out = app.output();
    auto relaunched = out.find("[启动] 已重新启动程序以加载恢复的数据");
    ASSERT_NE(relaunched, std::string::npos) << out;
    ASSERT_TRUE(app.wait_for_output("进入事件循环", 60s, relaunched)) << out;
    EXPECT_EQ(out.find("程序已在运行"), std::string::npos) << out;

    pid_t second = other_process_of(exe_, first);
    ASSERT_GT(second, 0);
    kill(second, SIGINT);
    EXPECT_TRUE(poll_until([&] { return process_ended(second); }, 30s));
    RawDb live(db_path());
    EXPECT_EQ(live.scalar("SELECT COUNT(*) FROM devices"), 7);
}

// The purge and the backup are started from the window; a stand-in runs the same code in a
// process of its own, which is killed in mid-work.
class InterruptedWorkTest : public ApplicationFaultTest {
  protected:
    void SetUp() override {
        ApplicationFaultTest::SetUp();
        create_demo_database();
        RawDb db(db_path());
        recent_ = db.scalar("SELECT COUNT(*) FROM monitor_data");
        ASSERT_TRUE(db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
            "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, disk_usage, "
            "network_latency, power_voltage, room_temp, room_humidity, timestamp) "
            "SELECT i % 30 + 1, 50, 50, 50, 10, 220, 22, 45, '2020-01-01 00:00:00' FROM n"));
    }
    testing::ChildProcess helper(const std::vector<std::string>& args) {
        std::vector<std::string> all{base_.path().string()};
        all.insert(all.end(), args.begin(), args.end());
        return testing::ChildProcess(NIMBREL_FAULT_HELPER_EXE, "/", {}, all);
    }
    long long recent_ = 0;  // samples of the demonstration data, all within 30 days
};

TEST_F(InterruptedWorkTest, KillDuringPurgeKeepsTheFileSoundAndTheNextPurgeFinishes) {
    {
        testing::ChildProcess purge = helper({"purge"});
        ASSERT_TRUE(purge.wait_for_output("[helper] step", 60s)) << purge.output();
        purge.send_signal(SIGKILL);
        purge.wait_exit(30s);
    }
    {
        RawDb db(db_path());
        EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
        long long old = db.scalar("SELECT COUNT(*) FROM monitor_data WHERE timestamp < '2021'");
        EXPECT_LT(old, 200000);  // the steps committed before the kill stay done
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM monitor_data WHERE timestamp >= '2021'"),
                  recent_);
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM devices"), 30);
    }
    testing::ChildProcess again = helper({"purge"});
    EXPECT_EQ(again.wait_exit(120s), 0) << again.output();
    RawDb db(db_path());
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM monitor_data WHERE timestamp < '2021'"), 0);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM monitor_data"), recent_);
}

TEST_F(InterruptedWorkTest, KillDuringBackupLeavesTheTargetWholeOrAbsent) {
    const std::string target = base_.file("backup.db");
    const long long samples = recent_ + 200000;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            testing::ChildProcess backup = helper({"backup", target});
            // The first round is killed in its first copy (the target is absent or whole),
            // the later ones while a copy replaces an earlier one.
            if (round > 0) {
                ASSERT_TRUE(backup.wait_for_output("[helper] backup 2", 60s)) << backup.output();
            }
            backup.send_signal(SIGKILL);
            backup.wait_exit(30s);
        }
        if (!fs::exists(target)) {
            EXPECT_EQ(round, 0);
            continue;
        }
        RawDb copy(target, SQLITE_OPEN_READONLY);
        EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM monitor_data"), samples);
        EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM devices"), 30);
    }
    RawDb live(db_path());
    EXPECT_EQ(live.text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace nimbrel
