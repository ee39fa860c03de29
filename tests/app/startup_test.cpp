// The start-up banner and the application binary's exit paths, run as a real process.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "app/banner.hpp"
#include "database/db_manager.hpp"
#include "database/migrations.hpp"
#include "database/search_index.hpp"
#include "support/process.hpp"
#include "support/temp_base.hpp"
#include "utils/text.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Banner, EveryLineIsSeventySixColumnsAndFeaturesAlign) {
    auto lines = app::banner_lines();
    ASSERT_EQ(lines.size(), 13u);
    for (const auto& line : lines) EXPECT_EQ(text::display_width(line), 76u) << line;
    EXPECT_EQ(lines.front(), "╔" + text::repeat("═", 74) + "╗");
    EXPECT_EQ(lines.back(), "╚" + text::repeat("═", 74) + "╝");
    EXPECT_EQ(lines[2], text::pad_to_width("║          Nimbrel", 75) + "║");
    EXPECT_EQ(lines[6], text::pad_to_width("║  版本: v1.0.0   作者: Zorvik", 75) + "║");

    auto column_of = [](const std::string& line, const std::string& word) {
        return text::display_width(line.substr(0, line.find(word)));
    };
    EXPECT_EQ(column_of(lines[9], "• 实时监控告警"), column_of(lines[10], "• 数据可视化"));
    EXPECT_EQ(column_of(lines[9], "• AI 智能故障诊断"), column_of(lines[10], "• 日志管理"));
    EXPECT_EQ(column_of(lines[9], "• 设备资产管理"), 5u);  // "║" + four spaces
}

// A copy of the binary in a temporary directory, so that its data directory lands there.
class ApplicationProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        exe_ = base_.file("nimbrel");
        fs::copy_file(NIMBREL_EXE, exe_);
    }
    testing::TempDir base_;
    std::string exe_;
};

TEST_F(ApplicationProcessTest, FirstAndSecondStartThenInterrupt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (make test runs xvfb-run)";
    {
        testing::ChildProcess app(exe_, "/");
        ASSERT_TRUE(app.wait_for_output("进入事件循环", 60s)) << app.output();
        app.send_signal(SIGINT);
        EXPECT_EQ(app.wait_exit(30s), 0) << app.output();
        const std::string& out = app.output();
        EXPECT_NE(
            out.find("[Nimbrel] 配置加载完成，数据库路径: " + base_.file("data/datacenter.db")),
            std::string::npos);
        EXPECT_LT(out.find("[启动] 正在初始化数据库..."), out.find("配置加载完成"));
        EXPECT_NE(out.find("  [OK] 系统配置表 system_config 初始化成功"), std::string::npos);
        EXPECT_NE(out.find("   - 设备数量:        30 台"), std::string::npos);
        EXPECT_NE(out.find("[启动] 用户中断，程序退出"), std::string::npos);
        // The themed window came up with the engine, and the interrupt ended both cleanly:
        // the collection thread was joined and the database closed before the last line.
        EXPECT_NE(out.find("[启动] ✅ 主题 tokyo-night-dark 加载成功"), std::string::npos);
        EXPECT_NE(out.find("[主窗口] 后台服务启动完成"), std::string::npos);
        EXPECT_LT(out.find("[监控引擎] 采集线程已停止"), out.find("[启动] 用户中断，程序退出"));
        EXPECT_LT(out.find("[数据库] 连接已关闭"), out.find("[启动] 用户中断，程序退出"));
        EXPECT_TRUE(fs::exists(base_.file("data/datacenter.db")));
    }
    testing::ChildProcess again(exe_, "/");
    ASSERT_TRUE(again.wait_for_output("进入事件循环", 60s)) << again.output();
    again.send_signal(SIGINT);
    EXPECT_EQ(again.wait_exit(30s), 0);
    EXPECT_NE(again.output().find("检测到数据库中已有 30 台设备数据"), std::string::npos);
}

// A desktop session's logout and `kill` send SIGTERM: the same clean end as Ctrl+C.
TEST_F(ApplicationProcessTest, TerminateEndsTheRunLikeAnInterrupt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (make test runs xvfb-run)";
    testing::ChildProcess app(exe_, "/");
    ASSERT_TRUE(app.wait_for_output("[主窗口] 后台服务启动完成", 60s)) << app.output();
    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(30s), 0) << app.output();
    const std::string& out = app.output();
    EXPECT_NE(out.find("[启动] 用户中断，程序退出"), std::string::npos) << out;
    EXPECT_LT(out.find("[监控引擎] 采集线程已停止"), out.find("[启动] 用户中断，程序退出"));
    EXPECT_LT(out.find("[数据库] 连接已关闭"), out.find("[启动] 用户中断，程序退出"));
}

// Asked for its version or usage, or given an argument it does not know, a program answers
// and ends without touching the data: nimbrel-init-data would otherwise clear every table.
TEST_F(ApplicationProcessTest, ArgumentsAreAnsweredWithoutTouchingTheData) {
    std::string tool = base_.file("nimbrel-init-data");
    fs::copy_file(NIMBREL_INIT_DATA_EXE, tool);
    struct Case {
        std::string program;
        std::string arg;
        int code;
        std::string output;
    };
    const Case cases[] = {
        {exe_, "--version", 0, "Nimbrel v1.0.0\n"},
        {exe_, "--help", 0, "用法: nimbrel [--help | --version]\n"},
        {exe_, "--bogus", 2, "nimbrel: 无法识别的参数: --bogus\n"},
        {tool, "--version", 0, "nimbrel-init-data (Nimbrel v1.0.0)\n"},
        {tool, "--force", 2, "nimbrel-init-data: 无法识别的参数: --force\n"},
    };
    for (const Case& c : cases) {
        testing::ChildProcess run(c.program, "/", {{"DISPLAY", std::nullopt}}, {c.arg});
        EXPECT_EQ(run.wait_exit(30s), c.code) << c.arg << "\n" << run.output();
        EXPECT_EQ(run.output().rfind(c.output, 0), 0u) << run.output();
    }
    EXPECT_FALSE(fs::exists(base_.file("data")));
}

TEST_F(ApplicationProcessTest, UnusableDataDirectoryExitsWithOne) {
    std::ofstream(base_.file("data")) << "a file where the data directory should be";
    // Without a display the failure box cannot be shown; the exit code is still 1.
    testing::ChildProcess app(exe_, "/", {{"DISPLAY", std::nullopt}});
    EXPECT_EQ(app.wait_exit(30s), 1) << app.output();
    EXPECT_NE(app.output().find("[启动] ❌ 程序启动失败: "), std::string::npos) << app.output();
}

TEST_F(ApplicationProcessTest, StandAloneDemoDataEntryRegenerates) {
    std::string tool = base_.file("nimbrel-init-data");
    fs::copy_file(NIMBREL_INIT_DATA_EXE, tool);
    for (int run = 0; run < 2; ++run) {
        testing::ChildProcess init(tool, "/");
        EXPECT_EQ(init.wait_exit(60s), 0) << init.output();
        if (run == 1) {
            EXPECT_NE(init.output().find("[警告] 强制模式：清空所有现有数据..."),
                      std::string::npos);
        }
    }
    // The file it leaves has the current schema: kept counts that match, a complete index.
    DatabaseManager db(base_.file("data/datacenter.db"));
    EXPECT_EQ(schema_version(db), SCHEMA_VERSION);
    EXPECT_TRUE(search_index::ready(db, search_index::OPERATION_LOGS));
    EXPECT_TRUE(search_index::ready(db, search_index::FAULT_RECORDS));
    auto kept = db.query(
        "SELECT value AS status, n AS count FROM row_counts WHERE kind = 'fault_status' AND n > 0 "
        "ORDER BY value");
    auto grouped = db.query(
        "SELECT status, COUNT(*) AS count FROM fault_records GROUP BY status ORDER BY status");
    ASSERT_FALSE(grouped.empty());
    ASSERT_EQ(kept.size(), grouped.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].get_text("status"), grouped[i].get_text("status"));
        EXPECT_EQ(kept[i].get_int("count"), grouped[i].get_int("count"));
    }
}

}  // namespace
}  // namespace nimbrel
