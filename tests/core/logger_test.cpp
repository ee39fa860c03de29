/*
 * Runs the operation logger against a real log file and a real database table and checks both
 * outputs. Operations go to the table as typed and to the file as one escaped line, while system
 * messages are looked for in the file alone. The file is read back through two free helpers that
 * reload it and reduce a line to its level and message; the fixture inserts rows with chosen times
 * and extracts their contents. Tests that need the table create the schema first, and two leave it
 * out to see how the logger behaves when its statements fail.
 */
#include "core/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "config.hpp"
#include "database/db_manager.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

// Reads the file afresh on each call, so a line counts just when the logger has flushed it by the
// time its call returns. A file that cannot be opened gives an empty vector, on which back() must
// not be called.
std::vector<std::string> log_lines() {
    std::ifstream in(paths().LOG_FILE);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The level and message of a system log line, after checking its whole form.
std::string level_and_message(const std::string& line) {
    // The dot does not match a carriage return, so a raw one left in a message makes the whole
    // line malformed.
    static const std::regex form(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[([A-Z]+)\] logger - (.*)$)");
    std::smatch m;
    // Returning the line instead of asserting here lets the caller's comparison fail with the
    // offending text in its output.
    if (!std::regex_match(line, m, form)) return "malformed: " + line;
    return "[" + m[1].str() + "] " + m[2].str();
}

class LoggerTest : public testing::TempBaseTest {
  protected:
    // Inserts past the logger because log_operation takes no time, and the filter and ordering
    // tests need fixed ones. A failed assertion leaves this helper only; the calling test goes on.
    void add_entry(const std::string& type, const std::string& content, const std::string& op,
                   const std::string& created_at) {
        ASSERT_EQ(get_db().execute("INSERT INTO operation_logs (operation_type, "
                                   "operation_content, operator, created_at) VALUES (?,?,?,?)",
                                   {type, content, op, created_at}),
                  1);
    }

    std::vector<std::string> contents(const Rows& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.get_text("operation_content"));
        return out;
    }
};

TEST_F(LoggerTest, SinkIsAttachedOnceWithTheExactLineForm) {
    create_schema();
    OperationLogger& shared = get_logger();
    // The first get_logger() call writes this start-up line itself, so a test's own messages begin
    // at index 1.
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(level_and_message(log_lines()[0]), "[INFO] 系统日志模块初始化完成");

    // A second instance must reuse the attached sink. With one sink each, the two operations below
    // would give five lines instead of three.
    OperationLogger page_logger;  // the log page builds its own
    EXPECT_EQ(&get_logger(), &shared);
    EXPECT_EQ(log_lines().size(), 1u);

    page_logger.log_operation("新增", "新增设备：A（服务器）", "管理员");
    // With no operator given, 系统 is used in both the file line and the row.
    shared.log_operation("诊断", "x");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(level_and_message(lines[1]), "[INFO] [操作] 管理员 - 新增: 新增设备：A（服务器）");
    EXPECT_EQ(level_and_message(lines[2]), "[INFO] [操作] 系统 - 诊断: x");

    Rows rows = get_db().query("SELECT * FROM operation_logs ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].get_text("operator"), "管理员");
    EXPECT_EQ(rows[1].get_text("operator"), "系统");
    EXPECT_THAT(rows[0].get_text("created_at"),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST_F(LoggerTest, ConcurrentFirstRequestsShareOneInstanceAndOneSink) {
    create_schema();
    OperationLogger* seen[4] = {};
    std::vector<std::thread> threads;
    // Each thread writes its own array element, so no lock is needed, and the joins come before
    // the pointers are read.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &get_logger(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(LoggerTest, LevelNamesMapToUpperCaseLevels) {
    OperationLogger& logger = get_logger();
    // Case is ignored, WARN is an alias of WARNING, and an unknown name such as "verbose" is
    // written as INFO.
    const std::pair<const char*, const char*> cases[] = {
        {"WARN", "[WARNING] m"},      {"warning", "[WARNING] m"}, {"Error", "[ERROR] m"},
        {"critical", "[CRITICAL] m"}, {"info", "[INFO] m"},       {"verbose", "[INFO] m"},
    };
    for (const auto& [level, expected] : cases) {
        logger.log_system(level, "m");
        EXPECT_EQ(level_and_message(log_lines().back()), expected) << level;
    }
    // Unlike an unknown name, "debug" is recognised and falls below the level that is written, so
    // the line count stays the same.
    auto before = log_lines().size();
    logger.log_system("debug", "dropped");
    EXPECT_EQ(log_lines().size(), before);
}

TEST_F(LoggerTest, FailedInsertStillWritesTheSystemLine) {
    OperationLogger& logger = get_logger();  // no tables: the insert fails
    // Captures the console because the database layer reports the failed insert there, not to the
    // caller.
    console::Capture out;
    logger.log_operation("删除", "删除设备：B（ID=2），已清理关联数据", "管理员");
    EXPECT_TRUE(out.contains("[数据库] 执行错误: no such table: operation_logs"));
    EXPECT_EQ(level_and_message(log_lines().back()),
              "[INFO] [操作] 管理员 - 删除: 删除设备：B（ID=2），已清理关联数据");
}

TEST_F(LoggerTest, QueryFiltersAreCombinedAndBound) {
    create_schema();
    add_entry("新增", "新增设备：web-01（服务器）", "管理员", "2026-03-01 09:00:00");
    add_entry("诊断", "对设备 web-01 执行 AI 诊断", "AI诊断引擎", "2026-03-02 10:00:00");
    add_entry("告警处理", "手动忽略故障 ID=7", "运维人员", "2026-03-03 11:00:00");
    add_entry("修改", "100%_done'); DROP TABLE operation_logs; --", "管理员",
              "2026-03-04 12:00:00");
    OperationLogger& logger = get_logger();

    using V = std::vector<std::string>;
    // Newest first, the reverse of the insertion above: all[0] is the entry of 4 March and all[3]
    // that of 1 March.
    const V all = {"100%_done'); DROP TABLE operation_logs; --", "手动忽略故障 ID=7",
                   "对设备 web-01 执行 AI 诊断", "新增设备：web-01（服务器）"};
    EXPECT_EQ(contents(logger.query_operation_logs()), all);
    // Empty strings and the choice 全部 mean no filter, the same as leaving the argument out.
    EXPECT_EQ(contents(logger.query_operation_logs("", "", "全部", "")), all);
    EXPECT_EQ(contents(logger.query_operation_logs(std::nullopt, std::nullopt, "诊断")),
              V{"对设备 web-01 执行 AI 诊断"});
    // The keyword matches the operator as well as the content.
    EXPECT_EQ(
        contents(logger.query_operation_logs(std::nullopt, std::nullopt, std::nullopt, "管理员")),
        (V{all[0], all[3]}));
    // Letter case is ignored: "WEB" finds both web-01 entries.
    EXPECT_EQ(
        contents(logger.query_operation_logs(std::nullopt, std::nullopt, std::nullopt, "WEB")),
        (V{all[2], all[3]}));
    // Both dates are inclusive and the end covers its whole day: the 11:00 entry of 3 March is
    // found, though as text it sorts after "2026-03-03".
    EXPECT_EQ(contents(logger.query_operation_logs("2026-03-02", "2026-03-03")),
              (V{all[1], all[2]}));
    EXPECT_EQ(
        contents(logger.query_operation_logs("2026-03-02", std::nullopt, std::nullopt, "'); DROP")),
        V{all[0]});
    EXPECT_EQ(contents(logger.query_operation_logs(std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt, 2)),
              (V{all[0], all[1]}));
    // The keyword holding a quote and DROP was bound as a value, so the table still has its four
    // rows.
    EXPECT_EQ(get_db().get_table_count("operation_logs"), 4);
}

// One message is one line of the file: control characters are written out, while the
// table keeps the text as typed.
TEST_F(LoggerTest, ControlCharactersCannotForgeSystemLogLines) {
    create_schema();
    OperationLogger& logger = get_logger();
    // The name holds a newline followed by a complete, well-formed log line, then other control
    // characters, and last a typed backslash and n, which is not a newline.
    const std::string name = "web-01\n2026-01-01 00:00:00 [ERROR] logger - 伪造\r\t\x1b[31m\\n";
    logger.log_operation("新增", "新增设备：" + name, "管理员\n");
    logger.log_system("warning", "第一行\n第二行");

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    // A typed backslash is doubled, which keeps a typed \n distinct from an escaped newline.
    EXPECT_EQ(level_and_message(lines[1]),
              "[INFO] [操作] 管理员\\n - 新增: 新增设备：web-01\\n2026-01-01 00:00:00 [ERROR] "
              "logger - 伪造\\r\\t\\x1b[31m\\\\n");
    EXPECT_EQ(level_and_message(lines[2]), "[WARNING] 第一行\\n第二行");
    auto rows = logger.query_operation_logs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get_text("operation_content"), "新增设备：" + name);
    EXPECT_EQ(rows[0].get_text("operator"), "管理员\n");
}

// "%" and "_" in a keyword are the characters themselves, not wildcards.
TEST_F(LoggerTest, KeywordWildcardsMatchLiterally) {
    create_schema();
    add_entry("修改", "进度 100% 完成", "管理员", "2026-03-01 09:00:00");
    add_entry("修改", "进度 1000 完成", "管理员", "2026-03-02 09:00:00");
    add_entry("修改", "name_a", "op_1", "2026-03-03 09:00:00");
    add_entry("修改", "nameXa", "opX1", "2026-03-04 09:00:00");
    add_entry("修改", "C:\\temp", "管理员", "2026-03-05 09:00:00");
    OperationLogger& logger = get_logger();
    using V = std::vector<std::string>;
    // Each keyword has a near miss: as a wildcard "100%" would also find 1000, "op_" would find
    // opX1, and "_" would find every row. The backslash cases check that the escape character is
    // itself escaped.
    const std::vector<std::pair<std::string, V>> cases{
        {"100%", {"进度 100% 完成"}},
        {"%", {"进度 100% 完成"}},
        {"_", {"name_a"}},
        {"op_", {"name_a"}},
        {"\\t", {"C:\\temp"}},
        {"\\", {"C:\\temp"}},
        {"X", {"nameXa"}},
    };
    for (const auto& [keyword, expected] : cases) {
        EXPECT_EQ(contents(logger.query_operation_logs(std::nullopt, std::nullopt, std::nullopt,
                                                       keyword)),
                  expected)
            << keyword;
    }
}

TEST_F(LoggerTest, QueryReturnsTheNewest500ByDefault) {
    create_schema();
    std::vector<Params> rows;
    // One row more than the default limit, a second apart: row 500 is stamped 00:08:20. The newest
    // 500 are therefore "500" down to "1", and "0" drops out.
    for (int i = 0; i < 501; ++i) {
        rows.push_back({"诊断", std::to_string(i), "系统",
                        fmt::format("2026-01-01 00:{:02}:{:02}", i / 60, i % 60)});
    }
    get_db().execute_many(
        "INSERT INTO operation_logs (operation_type, operation_content, "
        "operator, created_at) VALUES (?,?,?,?)",
        rows);
    Rows result = get_logger().query_operation_logs();
    ASSERT_EQ(result.size(), 500u);
    EXPECT_EQ(result.front().get_text("operation_content"), "500");
    EXPECT_EQ(result.back().get_text("operation_content"), "1");
}

TEST_F(LoggerTest, ClearDeletesEntriesBeforeTheUtcCutOff) {
    create_schema();
    auto utc_days_ago = [](int days) {
        // Takes the day from SQLite's UTC clock, so the local time zone cannot shift an entry
        // across the cut-off. At noon, the entry 30 days old has to survive at whatever hour the
        // test runs, so the cut goes by day.
        auto row = get_db().query_one("SELECT DATE('now', ?) || ' 12:00:00' AS t",
                                      {fmt::format("-{} days", days)});
        return row->get_text("t");
    };
    add_entry("新增", "old", "管理员", utc_days_ago(31));
    add_entry("新增", "edge", "管理员", utc_days_ago(30));
    add_entry("新增", "new", "管理员", utc_days_ago(1));
    OperationLogger& logger = get_logger();

    EXPECT_EQ(logger.clear_operation_logs(30), 1);
    EXPECT_EQ(level_and_message(log_lines().back()), "[INFO] 已清理 1 条超过 30 天的操作日志");
    // The default is also 30 days. A second clear finds nothing left to delete and still logs its
    // count.
    EXPECT_EQ(logger.clear_operation_logs(), 0);
    EXPECT_EQ(level_and_message(log_lines().back()), "[INFO] 已清理 0 条超过 30 天的操作日志");
    EXPECT_EQ(get_db().get_table_count("operation_logs"), 2);
}

TEST_F(LoggerTest, FailedClearCountsZeroAndStillWritesTheMessage) {
    OperationLogger& logger = get_logger();  // no tables
    console::Capture quiet;
    // A failed delete looks to the caller like one that matched nothing, and the message carries
    // the number of days passed in.
    EXPECT_EQ(logger.clear_operation_logs(7), 0);
    EXPECT_EQ(level_and_message(log_lines().back()), "[INFO] 已清理 0 条超过 7 天的操作日志");
}

}  // namespace
}  // namespace nimbrel
