// The settings tab "采集凭据": the table shows no secret, the form never gives one back, short
// v3 passphrases are refused, deleting a credential in use warns with the count, and the typed
// secrets reach no table, log line or backup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "support/sample_rows.hpp"
#include "support/snmp_agent.hpp"
#include "support/ui_fixture.hpp"
#include "ui/pages/settings_page.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Both passphrases are 13 characters, over the form's minimum of 8, and distinctive enough that a
// plain substring search through whole files can show whether either one leaked.
constexpr const char* kAuthSecret = "Zq7-auth-Kx93";
constexpr const char* kPrivSecret = "Zq7-priv-Lm41";

// Reads in binary so that the zero bytes of a database file stay in the string and the search
// covers all of it. A file that cannot be opened gives an empty string, so an absent "-wal" file
// has nothing to find.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The helpers look up the form and the table and build the store on each call instead of keeping
// them, because dialogs open and close and the rows change during a test.
class SettingsCredentialsTabTest : public testing::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the window is touched.
        if (IsSkipped() || HasFatalFailure()) return;
        // No background collection may run during a test; the last test runs its single collection
        // by hand.
        get_monitor_engine().stop();
        window().show_page("settings");
        settings().notebook().select(2);
    }
    ui::SettingsPage& settings() {
        return *static_cast<ui::SettingsPage*>(window().page("settings"));
    }
    // The tab's table: the second treeview of the page (the rules' is the first).
    tk::Treeview table() {
        return tk::Treeview(find_by_class(page_frame("settings"), "Treeview").at(1).path());
    }
    // Tries the title of the add dialog, then that of the edit dialog. With neither open the
    // result is empty, which is how the tests check whether a form is showing.
    tk::Widget form() {
        tk::Window window = find_dialog("新增凭据");
        return window.empty() ? tk::Widget(find_dialog("编辑凭据")) : tk::Widget(window);
    }
    void press(const std::string& text) { invoke(find_by_text(page_frame("settings"), text)); }
    // Only the name and the two passphrases vary. The fixed user and protocols come back as cells
    // of the table row the first test compares.
    void fill_v3(const std::string& name, const std::string& auth, const std::string& priv) {
        set_entry(beside(form(), "名称"), name);
        choose(beside(form(), "SNMP版本"), "v3");
        set_entry(beside(form(), "用户名"), "monitor");
        choose(beside(form(), "认证协议"), "SHA-256");
        set_entry(beside(form(), "认证密码"), auth);
        choose(beside(form(), "加密协议"), "AES");
        set_entry(beside(form(), "加密密码"), priv);
    }
    // A new store on the default file for each check, so that no check relies on an object made
    // before the form saved.
    secrets::CredentialStore store() {
        return secrets::CredentialStore(secrets::default_credentials_file());
    }
};

TEST_F(SettingsCredentialsTabTest, SecretsNeverComeBackAndReachNoTableLogOrBackup) {
    press("新增");
    ASSERT_FALSE(form().empty());
    // A Tk entry draws its "-show" character in place of the typed text, so this option is what
    // masks the three secret fields.
    for (const char* secret : {"认证密码", "加密密码", "团体名"}) {
        EXPECT_EQ(beside(form(), secret).cget("-show"), "•") << secret;
    }
    // "short" has 5 characters, below the minimum of 8, while the other passphrase is long enough,
    // so only the authentication one can cause the refusal.
    fill_v3("核心交换机", "short", kPrivSecret);
    invoke(find_by_text(form(), "💾 保存"));
    EXPECT_TRUE(dialogs().saw("校验失败", "认证密码至少需要 8 个字符"));
    EXPECT_FALSE(store().find("核心交换机").has_value());

    // No second press of "新增" is needed: the refused save left the dialog open, and form() finds
    // it again.
    fill_v3("核心交换机", kAuthSecret, kPrivSecret);
    invoke(find_by_text(form(), "💾 保存"));
    ASSERT_TRUE(dialogs().saw("成功", "保存凭据成功"));
    ASSERT_EQ(table().children().size(), 1u);
    // The row has five cells and none for a passphrase, so comparing the whole vector also fails
    // if a secret column is ever added.
    EXPECT_EQ(table().item_values(table().children().front()),
              (std::vector<std::string>{"核心交换机", "v3", "monitor", "SHA-256", "AES"}));
    EXPECT_EQ(store().find("核心交换机")->auth_passphrase, kAuthSecret);

    // An edit shows no secret; empty entries keep the stored ones.
    table().selection_set({table().children().front()});
    press("编辑");
    ASSERT_FALSE(form().empty());
    EXPECT_EQ(tk::Entry(beside(form(), "名称").path()).get(), "核心交换机");
    EXPECT_EQ(tk::Entry(beside(form(), "用户名").path()).get(), "monitor");
    EXPECT_EQ(tk::Entry(beside(form(), "认证密码").path()).get(), "");
    EXPECT_EQ(tk::Entry(beside(form(), "加密密码").path()).get(), "");
    // Only the user is typed, so the checks below tell the changed value from the two passphrases
    // that were left empty and must be kept.
    set_entry(beside(form(), "用户名"), "monitor2");
    invoke(find_by_text(form(), "💾 保存"));
    EXPECT_EQ(store().find("核心交换机")->user, "monitor2");
    EXPECT_EQ(store().find("核心交换机")->auth_passphrase, kAuthSecret);
    EXPECT_EQ(store().find("核心交换机")->priv_passphrase, kPrivSecret);

    std::string backup = (fs::path(paths().DATA_DIR) / "credential-test.db").string();
    ASSERT_TRUE(get_db().backup(backup));
    // In WAL mode SQLite holds recent commits in the "-wal" file until a checkpoint, so searching
    // the main file alone could miss a secret just written.
    for (const fs::path& file : {fs::path(get_db().db_path()),
                                 fs::path(get_db().db_path() + "-wal"), fs::path(backup),
                                 fs::path(paths().LOG_FILE)}) {
        std::string text = file_text(file);
        EXPECT_EQ(text.find(kAuthSecret), std::string::npos) << file;
        EXPECT_EQ(text.find(kPrivSecret), std::string::npos) << file;
    }
    // Finding the name also proves that the log was read and has content; without this, an empty
    // log would pass the two searches above.
    EXPECT_NE(file_text(paths().LOG_FILE).find("核心交换机"), std::string::npos);  // named only
}

TEST_F(SettingsCredentialsTabTest, DeletingACredentialInUseWarnsWithTheCount) {
    std::string error;
    snmp::Credential community;
    community.community = "public";
    ASSERT_TRUE(store().save("机房", community, error));
    // Both devices refer to the credential by its name, and they are the 2 that the warning must
    // count.
    for (const char* name : {"甲", "乙"}) {
        sources::DeviceSource source;
        source.device_id = testing::insert_row("INSERT INTO devices (name, device_type) VALUES (?, '交换机')", {name});
        source.method = sources::Method::snmp;
        source.credential_name = "机房";
        ASSERT_TRUE(sources::write_device_source(get_db(), source));
    }
    settings().refresh();  // the file is read again each time the page is shown
    ASSERT_EQ(table().children().size(), 1u);
    // The community "public" is replaced by a placeholder in the user column, and the two protocol
    // columns, which a v2c credential does not use, read "无".
    EXPECT_EQ(table().item_values(table().children().front()),
              (std::vector<std::string>{"机房", "v2c", "(团体名)", "无", "无"}));
    table().selection_set({table().children().front()});
    // The answer is queued before the press because the question is asked while the button's
    // command runs.
    dialogs().answers.push_back(false);
    press("删除");
    EXPECT_TRUE(dialogs().saw(
        "凭据正在使用", "凭据 \"机房\" 正被 2 台设备使用，删除后这些设备将无法采集。\n确定删除吗？"));
    EXPECT_TRUE(store().find("机房").has_value());
    dialogs().answers.push_back(true);
    // The refused deletion left the row selected, so the second press needs no new selection.
    press("删除");
    EXPECT_FALSE(store().find("机房").has_value());
    EXPECT_TRUE(table().children().empty());
}

// The file's condition is shown where its credentials are edited, and heard on the console,
// in the system log and, while the collection cannot read it, in the status bar.
TEST_F(SettingsCredentialsTabTest, TheFilesConditionIsShownAboveTheTable) {
    ui::SettingsCredentialsTab& tab = settings().credentials_tab();
    EXPECT_EQ(tab.notice(), "");
    std::string error;
    snmp::Credential community;
    community.community = "public";
    ASSERT_TRUE(store().save("机房", community, error));
    const fs::path file = secrets::default_credentials_file();

    // The capture has to exist before the refresh that prints the warning. The mode is changed
    // after the save above, since a save writes the file 0600.
    console::Capture out;
    ::chmod(file.c_str(), 0644);
    settings().refresh();
    EXPECT_NE(tab.notice().find("可被其他用户读取（权限 0644，应为 0600）"), std::string::npos)
        << tab.notice();
    EXPECT_TRUE(out.contains("可被其他用户读取")) << out.text();
    EXPECT_NE(file_text(paths().LOG_FILE).find("可被其他用户读取"), std::string::npos);
    // Wrong permissions only bring a warning: the file is still read and its credential listed.
    ASSERT_EQ(table().children().size(), 1u);

    // A save writes it 0600 again, and the notice goes.
    table().selection_set({table().children().front()});
    press("编辑");
    ASSERT_FALSE(form().empty());
    invoke(find_by_text(form(), "💾 保存"));
    ASSERT_TRUE(dialogs().saw("成功", "保存凭据成功"));
    EXPECT_EQ(tab.notice(), "");

    // The JSON is cut off with its braces open, so it cannot be parsed. The temporary stream
    // closes at the end of the statement, so the text is on disk before the refresh.
    std::ofstream(file, std::ios::trunc) << "{\"credentials\": {";
    settings().refresh();
    EXPECT_NE(tab.notice().find("凭据文件无法读取"), std::string::npos) << tab.notice();
    std::uint16_t port = testing::SnmpAgent::free_udp_port("127.0.0.2");
    sources::DeviceSource source;
    source.device_id = testing::insert_row(
        "INSERT INTO devices (name, device_type, ip_address) VALUES ('甲', '交换机', "
        "'127.0.0.2')");
    source.method = sources::Method::snmp;
    source.credential_name = "机房";
    source.port = port;
    ASSERT_TRUE(sources::write_device_source(get_db(), source));
    // SetUp stopped the engine, so one collection is run directly and the window is then told to
    // update. No agent was started on the port, yet the error expected is the file's, not a
    // timeout.
    get_monitor_engine()._do_collect();
    window()._on_monitor_data_update();
    ASSERT_TRUE(pump_until([&] { return status_text("silent") == "⚠ 凭据文件无法读取"; }))
        << status_text("silent");
    // The device's state carries the status bar's text without its "⚠ " prefix; at() throws if the
    // collection recorded no state for the device.
    EXPECT_EQ(get_monitor_engine().source_states().at(source.device_id).last_error,
              "凭据文件无法读取");
}

}  // namespace
}  // namespace nimbrel
