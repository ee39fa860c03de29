// The table of settings: the forms' checks and their messages, reading by kind with one
// default per key, the seeded rows, and that no key is written anywhere else in the program.
#include "core/settings/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/alerting/notify_settings.hpp"
#include "core/engine_fixture.hpp"
#include "database/db_manager.hpp"
#include "database/init_data.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using testing::EngineTest;

class SettingsTest : public EngineTest {};

TEST(SettingsTable, FormsRefuseWithTheirMessages) {
    struct Case {
        const settings::Setting* setting;
        std::string typed;
        std::string refusal;  // empty: accepted
    };
    const std::string interval = "数据采集间隔必须是大于 0 的数字（秒）";
    const std::string days = "监控数据保留天数必须是不小于 1 的整数（天）";
    const std::string cycles = "越限确认轮数必须是 1 到 100 之间的整数（轮）";
    const std::string repeat = "重复提醒间隔必须是 0 到 720 之间的数字（小时）";
    const std::string port = "SMTP 端口必须是 1 到 65535 之间的整数";
    const std::vector<Case> cases{
        {&settings::COLLECT_INTERVAL, "0.5", ""},
        {&settings::COLLECT_INTERVAL, " 3600 ", ""},
        {&settings::COLLECT_INTERVAL, "0", interval},
        {&settings::COLLECT_INTERVAL, "abc", interval},
        {&settings::COLLECT_INTERVAL, "inf", interval},
        {&settings::COLLECT_INTERVAL, "3600.5", "数据采集间隔不能超过 3600 秒"},
        {&settings::DATA_RETENTION, " 7 ", ""},
        {&settings::DATA_RETENTION, "007", ""},
        {&settings::DATA_RETENTION, "0", days},
        {&settings::DATA_RETENTION, "1.5", days},
        {&settings::DATA_RETENTION, "+7", days},
        {&settings::DATA_RETENTION, "1000000", days},
        {&settings::MINUTE_RETENTION, "", "分钟汇总保留天数必须是不小于 1 的整数（天）"},
        {&settings::HOUR_RETENTION, "-1", "小时汇总保留天数必须是不小于 1 的整数（天）"},
        {&settings::PATROL_PENDING_CYCLES, "100", ""},
        {&settings::PATROL_PENDING_CYCLES, "101", cycles},
        {&settings::PATROL_RECOVERY_CYCLES, "0", "恢复确认轮数必须是 1 到 100 之间的整数（轮）"},
        {&settings::NOTIFY_REPEAT_HOURS, "0", ""},
        {&settings::NOTIFY_REPEAT_HOURS, "720", ""},
        {&settings::NOTIFY_REPEAT_HOURS, "-0.5", repeat},
        {&settings::NOTIFY_REPEAT_HOURS, "720.1", repeat},
        {&settings::NOTIFY_MAIL_PORT, "25", ""},
        {&settings::NOTIFY_MAIL_PORT, "65536", port},
        {&settings::NOTIFY_MAIL_PORT, "5 87", port},
        {&settings::AUTO_HEAL, "anything", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting->key) + " '" + c.typed + "'");
        settings::Checked checked = settings::check(*c.setting, c.typed);
        EXPECT_EQ(checked.refusal, c.refusal);
        EXPECT_EQ(checked.value.has_value(),
                  c.refusal.empty() && c.setting->kind != settings::Kind::on_off);
    }
}

TEST(SettingsTable, KeysAreUniqueAndDefaultsPassTheirOwnCheck) {
    std::set<std::string_view> keys;
    for (const settings::Setting* setting : settings::ALL) {
        SCOPED_TRACE(std::string(setting->key));
        EXPECT_TRUE(keys.insert(setting->key).second);
        EXPECT_EQ(settings::find(setting->key), setting);
        EXPECT_FALSE(setting->caption.empty());
        EXPECT_FALSE(setting->description.empty());
        if (setting->wording != settings::Wording::none) {
            EXPECT_TRUE(settings::check(*setting, settings::default_text(*setting)).ok());
        }
    }
    EXPECT_EQ(settings::find("no_such_key"), nullptr);
}

TEST_F(SettingsTest, ReadingByKindFallsBackToTheOneDefault) {
    EXPECT_EQ(settings::read_real(settings::COLLECT_INTERVAL), 5.0);
    EXPECT_EQ(settings::read_integer(settings::DATA_RETENTION), 30);
    EXPECT_FALSE(settings::read_on(settings::AUTO_HEAL));
    EXPECT_EQ(settings::read_text(settings::NOTIFY_WEBHOOK_FORMAT), "generic");
    EXPECT_EQ(settings::stored(settings::COLLECT_INTERVAL), std::nullopt);

    ASSERT_TRUE(settings::write(settings::COLLECT_INTERVAL, " 2.5 "));
    ASSERT_TRUE(settings::write(settings::DATA_RETENTION, "1e1"));  // no whole number's text
    ASSERT_TRUE(settings::write(settings::AUTO_HEAL, "1"));
    ASSERT_TRUE(settings::write(settings::NOTIFY_MAIL_PORT, "0"));  // kept: the form refuses it
    EXPECT_EQ(settings::read_real(settings::COLLECT_INTERVAL), 2.5);
    EXPECT_EQ(settings::read_integer(settings::DATA_RETENTION), 30);
    EXPECT_TRUE(settings::read_on(settings::AUTO_HEAL));
    EXPECT_EQ(settings::read_integer(settings::NOTIFY_MAIL_PORT), 0);
    EXPECT_EQ(get_db()
                  .query_one("SELECT description FROM system_config WHERE config_key = ?",
                             {std::string(settings::COLLECT_INTERVAL.key)})
                  ->get_text("description"),
              "数据采集间隔（秒）");

    // One query for several keys reads the same.
    const settings::Snapshot snapshot(
        get_db(), {&settings::COLLECT_INTERVAL, &settings::DATA_RETENTION, &settings::AUTO_HEAL});
    EXPECT_EQ(snapshot.real(settings::COLLECT_INTERVAL), 2.5);
    EXPECT_EQ(snapshot.integer(settings::DATA_RETENTION), 30);
    EXPECT_TRUE(snapshot.on(settings::AUTO_HEAL));
    EXPECT_EQ(snapshot.stored(settings::NOTIFY_MAIL_PORT), std::nullopt);  // not asked for
}

// A repeat interval that no form would store reads as the default, said once on the console
// (the notifier reads it often); one within its bounds reads as stored.
TEST_F(SettingsTest, ARepeatIntervalNoFormWouldStoreReadsAsTheDefault) {
    const std::filesystem::path credentials = paths().DATA_DIR + "/credentials.json";
    const std::pair<std::string, double> cases[] = {
        {"NaN", 4.0}, {"inf", 4.0},  {"-1", 4.0},   {"1e9", 4.0}, {"1e999", 4.0},
        {"720.5", 4.0}, {" 720 ", 720.0}, {"0", 0.0}, {"2.5", 2.5},
    };
    for (const auto& [text, hours] : cases) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(settings::write(settings::NOTIFY_REPEAT_HOURS, text));
        console::Capture console;
        EXPECT_EQ(alerting::read_notify_settings(get_db(), credentials).repeat_hours, hours);
        EXPECT_EQ(alerting::read_notify_settings(get_db(), credentials).repeat_hours, hours);
        const std::string line = fmt::format(
            "[通知] 重复提醒间隔的存储值“{}”无效（应为 0 到 720 小时），按默认 4 小时", text);
        EXPECT_EQ(console.lines(), hours == 4.0 ? std::vector<std::string>{line}
                                                : std::vector<std::string>{});
        // What is shown passes the form's check, so the form can be saved again.
        EXPECT_TRUE(settings::check(settings::NOTIFY_REPEAT_HOURS, fmt::format("{}", hours)).ok());
    }
    // A number the database itself stores as infinite (a REAL bound into the text column).
    get_db().execute("UPDATE system_config SET config_value = 9e999 WHERE config_key = ?",
                     {std::string(settings::NOTIFY_REPEAT_HOURS.key)});
    EXPECT_EQ(alerting::read_notify_settings(get_db(), credentials).repeat_hours, 4.0);
}

// The demonstration data seed keys of the table, with values that read as stored: so a seeded
// database runs with the automatic heal on, one without the row with it off.
TEST_F(SettingsTest, SeededRowsAreKeysOfTheTableAndReadAsStored) {
    console::Capture quiet;
    generate_system_config(get_db());
    Rows seeded = get_db().query("SELECT config_key, config_value FROM system_config");
    ASSERT_EQ(seeded.size(), 5u);
    for (const Row& row : seeded) {
        SCOPED_TRACE(row.get_text("config_key"));
        const settings::Setting* setting = settings::find(row.get_text("config_key"));
        ASSERT_NE(setting, nullptr);
        std::optional<std::string> value = row.get_text("config_value");
        switch (setting->kind) {
            case settings::Kind::real:
                EXPECT_TRUE(settings::as_real(*setting, value));
                break;
            case settings::Kind::integer:
                EXPECT_EQ(settings::as_integer(*setting, value), setting->fallback);
                break;
            case settings::Kind::on_off:
                EXPECT_TRUE(settings::as_on_off(*setting, value));
                break;
            case settings::Kind::text:
                EXPECT_EQ(*value, setting->fallback_text);
                break;
        }
    }
    EXPECT_TRUE(settings::read_on(settings::AUTO_HEAL));
}

// Every key is written once, in the table: a key as a string literal anywhere else in the
// program (the demonstration data's seed aside, below the core) is a second place to change.
TEST(SettingsTable, NoKeyIsSpelledOutsideTheTable) {
    namespace fs = std::filesystem;
    const fs::path src = fs::path(NIMBREL_SOURCE_DIR) / "src";
    ASSERT_TRUE(fs::is_directory(src));
    const std::set<fs::path> allowed{src / "core/settings/settings.hpp",
                                     src / "database/init_data.cpp"};
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file() || allowed.contains(entry.path())) continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        for (const settings::Setting* setting : settings::ALL) {
            for (char quote : {'"', '\''}) {
                const std::string literal = quote + std::string(setting->key) + quote;
                EXPECT_EQ(text.find(literal), std::string::npos)
                    << entry.path() << " spells " << literal;
            }
        }
    }
}

}  // namespace
}  // namespace nimbrel
