// `make screenshots`: PNGs of the application under Xvfb, for people to look at (README). A
// tool, not part of the test suite: it writes into docs/screenshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "config.hpp"
#include "core/alarm_engine.hpp"
#include "core/alerting/maintenance_windows.hpp"
#include "core/alerting/notify_settings.hpp"
#include "core/device_manager.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "support/sample_rows.hpp"
#include "support/snmp_agent.hpp"
#include "support/trend_history.hpp"
#include "support/ui_fixture.hpp"
#include "ui/kit/theme.hpp"
#include "ui/main_window.hpp"
#include "ui/pages/device_page.hpp"
#include "ui/pages/diagnosis_page.hpp"
#include "ui/pages/settings_page.hpp"
#include "ui/pages/stats_page.hpp"
#include "ui/windows/trend_window.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

// Adds nothing to UiTest but a suite name to select the pictures by. SettingsScreenshots builds on
// it.
class Screenshots : public testing::UiTest {};

TEST_F(Screenshots, MainWindow) {
    // The clock and the engine state are on screen.
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
    take_screenshot("main_window.png");
}

// Tk's own message box under the dark theme, over the main window.
TEST_F(Screenshots, MessageBox) {
    ui::install_dialogs(nullptr);  // the real tk_messageBox
    bool shot = false;
    // The menu call below does not return while the message box is open, so the picture is
    // arranged beforehand. The timer fires inside the box's own event loop, takes the picture and
    // presses OK, which lets the test go on.
    tk::after(300, [&] {
        tk::Widget box(".__tk__messagebox");
        take_screenshot("message_box.png", box);
        shot = true;
        // Without this press the box would wait for a person and the test would hang.
        tk::Button(".__tk__messagebox.ok").invoke();
    });
    invoke_menu("帮助", "关于");
    // Still false if the menu entry came back before the timer fired, as it would when no box held
    // it up.
    EXPECT_TRUE(shot);
    // Puts the fixture's dialogs back. With the real ones left in place, the next question would
    // block.
    ui::install_dialogs(&dialogs());
}

// Every widget kind the pages use, under the theme, to check that nothing light peeks through.
TEST_F(Screenshots, ThemeGallery) {
    // A window put together by hand from the widget wrappers, so that enabled and disabled,
    // selected and tagged states stand side by side in one picture.
    tk::Toplevel gallery(tk::root(), {{"-background", THEME.bg_dark}});
    gallery.set_title("gallery");
    gallery.set_geometry("900x620+40+40");
    tk::Frame top(gallery, {{"-background", THEME.bg_medium}});
    top.pack({{"-fill", "x"}, {"-padx", 15}, {"-pady", 10}});
    tk::Label(top, {{"-text", "关键字:"},
                    {"-font", ui::font(10)},
                    {"-foreground", THEME.fg_gray},
                    {"-background", THEME.bg_medium}})
        .pack({{"-side", "left"}, {"-padx", tk::pad(15, 5)}, {"-pady", 10}});
    tk::Entry entry(top, {{"-width", 20}});
    entry.set("服务器 [01]");
    entry.pack({{"-side", "left"}, {"-padx", 5}});
    tk::Combobox combo(top, {{"-state", "readonly"}, {"-width", 10}});
    combo.set_values({"全部", "服务器", "交换机"});
    combo.set_current(0);
    combo.pack({{"-side", "left"}, {"-padx", 5}});
    // The check button knows the variable only by its Tcl name, so ticked has to stay alive for as
    // long as the button is on screen.
    tk::BoolVar ticked(true);
    tk::Checkbutton check(top, {{"-text", "只看异常设备"},
                                {"-variable", ticked.name()},
                                {"-foreground", THEME.fg_gray},
                                {"-background", THEME.bg_medium},
                                {"-selectcolor", THEME.bg_medium},
                                {"-activebackground", THEME.bg_medium}});
    check.pack({{"-side", "left"}, {"-padx", 15}});
    tk::Button(top, {{"-text", "🔍 查询"}}).pack({{"-side", "left"}, {"-padx", 5}});
    tk::Button disabled(top, {{"-text", "🗑️ 删除选中"}});
    disabled.set_enabled(false);
    disabled.pack({{"-side", "left"}, {"-padx", 5}});

    tk::Frame progress_row(gallery);
    progress_row.pack({{"-fill", "x"}, {"-padx", 15}});
    tk::Progressbar bar(progress_row, {{"-length", 300}, {"-mode", "determinate"}});
    // 12 of 30 fills 40 percent, about 120 of the 300 pixels, and agrees with the 12/30 in the
    // label beside it.
    bar.set_maximum(30);
    bar.set_value(12);
    bar.pack({{"-side", "left"}});
    tk::Label(progress_row, {{"-text", "诊断中 (12/30): 核心交换机-01"},
                             {"-font", ui::font(10)},
                             {"-foreground", THEME.fg_gray}})
        .pack({{"-side", "left"}, {"-padx", 10}});

    tk::Notebook notebook(gallery);
    notebook.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", 10}});
    tk::Frame tab(notebook, {{"-background", THEME.bg_dark}});
    tk::Frame tab2(notebook, {{"-background", THEME.bg_dark}});
    notebook.add(tab, " 诊断实时结果 ");
    notebook.add(tab2, " 历史故障记录 ");
    tk::Treeview tree(tab, {{"-show", "headings"}, {"-height", 8}});
    tree.set_columns({{"id", "ID", 60},
                      {"name", "设备名称", 180, "w"},
                      {"status", "状态", 90},
                      {"health", "健康度", 90}});
    // The tag names are the status texts themselves, so a row gets its colours by carrying its
    // status as its tag.
    tree.tag_configure("在线", {{"-background", "#1a3a2a"}, {"-foreground", THEME.fg_white}});
    tree.tag_configure("告警", {{"-background", "#3a1a1a"}, {"-foreground", THEME.fg_white}});
    // i % 3 is zero for 3, 6, 9 and 12: those four rows are 告警, the other eight 在线. Health falls
    // from 99 to 88. Twelve rows are more than the height of 8 the tree asks for.
    for (int i = 1; i <= 12; ++i) {
        tree.insert({std::to_string(i), "服务器-" + std::to_string(i), i % 3 ? "在线" : "告警",
                     std::to_string(100 - i)},
                    {i % 3 ? "在线" : "告警"});
    }
    // The second row, an 在线 one, so the selection colour is seen over a tagged row.
    tree.selection_set({tree.children()[1]});
    tk::Scrollbar vsb(tab, {{"-orient", "vertical"}});
    vsb.attach(tree);
    // Packed before the tree. The packer hands out space in order, so the expanding tree gets what
    // is left and cannot push the bar out.
    vsb.pack({{"-side", "right"}, {"-fill", "y"}});
    tree.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}});

    tk::Text text(gallery, {{"-height", 4},
                            {"-background", THEME.bg_medium},
                            {"-foreground", THEME.fg_white},
                            {"-font", ui::font(10)},
                            {"-relief", "flat"},
                            {"-wrap", "word"}});
    text.set_text("👆 请先选择一个未处理的故障，然后选择要执行的自愈操作。");
    // Comes after set_text(), because a Tk text widget in its disabled state ignores inserts.
    text.set_readonly(true);
    text.pack({{"-fill", "x"}, {"-padx", 15}, {"-pady", tk::pad(0, 10)}});
    take_screenshot("theme_gallery.png", gallery);
}

// No show_page() here: the picture relies on the device page being the one the window opens with.
TEST_F(Screenshots, DevicePage) {
    // The status text changes only while events are handled, which pump_until() does as it waits.
    // It gives false when the time is up, and the assertion then ends the test without a picture.
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
    take_screenshot("device_page.png");
}

TEST_F(Screenshots, DeviceDialog) {
    // The cast is unchecked, so the name "device" and the type DevicePage have to go together.
    auto* page = static_cast<ui::DevicePage*>(window().page("device"));
    tk::Treeview tree = find_tree(page->get_frame());
    // _on_edit() works on the selected row, so the selection comes first. at(2) throws if the list
    // has fewer than three rows.
    tree.selection_set({tree.children().at(2)});
    page->_on_edit();
    // Null when no form was opened; the test then ends before the dereference below.
    ASSERT_NE(page->get_form(), nullptr);
    take_screenshot("device_dialog.png", page->get_form()->get_dialog());
}

// The preview of a register file: new, changed, unchanged and faulty rows.
TEST_F(Screenshots, ImportDialog) {
    // Two rows of the file name the credential 机房-只读, so it has to be in the store before the file
    // is read.
    secrets::CredentialStore store(paths().DATA_DIR + "/credentials.json");
    snmp::Credential community;
    community.community = "public";
    std::string error;
    ASSERT_TRUE(store.save("机房-只读", community, error)) << error;
    // Name and address of a device already in the database. The first row of the file repeats both
    // with another location and a note, so it is a change and not a new device.
    std::string ip = DeviceManager().list_devices().at(0).get_text("ip_address");
    std::string name = DeviceManager().list_devices().at(0).get_text("name");
    std::string path = paths().DATA_DIR + "/设备台账.csv";
    std::ofstream(path) << "设备名称,设备类型,IP地址,机柜位置,采集方式,凭据,备注\n"
                        << name << ",服务器," << ip << ",C区-09机柜-U20,,,已搬迁\n"
                        << "接入交换机-3F-01,交换机,172.30.3.1,C区-01机柜-U40,SNMP,机房-只读,\n"
                        << "接入交换机-3F-02,交换机,172.30.3.2,C区-01机柜-U38,SNMP,机房-只读,\n"
                        << "存储阵列-B,存储设备,172.30.3.300,C区-02机柜-U10,,,\n"
                        << "打印服务器,打印机,172.30.3.9,C区-03机柜-U01,,,\n"
                        << "核心路由器-02,路由器,172.30.3.1,C区-04机柜-U12,,,\n"
                        << "UPS-B2,UPS电源,172.30.3.20,C区-05机柜-U01,,,\n";
    // Queued before _on_import() asks for a file. The fixture's dialogs hand over this path where
    // a person would pick one.
    dialogs().file_answers.push_back(path);
    auto* page = static_cast<ui::DevicePage*>(window().page("device"));
    page->_on_import();
    ASSERT_NE(page->get_import(), nullptr);
    // The file is read while events are handled; a picture taken before reading() turns false
    // could lack the rows.
    ASSERT_TRUE(pump_until([&] { return !page->get_import()->reading(); }));
    take_screenshot("import_dialog.png", page->get_import()->get_dialog());
}

// Three agents on loopback, one of them registered already.
TEST_F(Screenshots, DiscoveryDialog) {
    secrets::CredentialStore store(paths().DATA_DIR + "/credentials.json");
    snmp::Credential community;
    community.community = "public";
    std::string error;
    ASSERT_TRUE(store.save("机房-只读", community, error)) << error;
    // The dialog takes one port for the whole range, so the three agents share it. They can,
    // because each one has a loopback address of its own.
    std::uint16_t port = testing::SnmpAgent::free_udp_port("127.0.0.57");
    // Owns the agents until the test ends. Held only inside the loop, each would be gone before
    // the scan starts.
    std::vector<std::unique_ptr<testing::SnmpAgent>> agents;
    // Each entry is address, system name, object ID and description, in the order of the names
    // bound here.
    for (const auto& [address, name, object_id, descr] :
         std::vector<std::array<std::string, 4>>{
             {"127.0.0.57", "core-sw-01", ".1.3.6.1.4.1.9.1.2494",
              "Cisco IOS Software, Catalyst L3 Switch Software (CAT9K_IOSXE)"},
             {"127.0.0.58", "ups-a1", ".1.3.6.1.4.1.318.1.3.27", "APC Web/SNMP Management Card"},
             {"127.0.0.59", "db-node-03", ".1.3.6.1.4.1.8072.3.2.10",
              "Linux db-node-03 6.1.0-13-amd64 #1 SMP x86_64"}}) {
        testing::SnmpAgentOptions options;
        options.address = address;
        options.port = port;
        // What the agent answers with: its name and description as strings, and its object ID as
        // an OID and not as text.
        options.values = {{".1.3.6.1.2.1.1.5.0", "octet_str \"" + name + "\""},
                          {".1.3.6.1.2.1.1.1.0", "octet_str \"" + descr + "\""},
                          {".1.3.6.1.2.1.1.2.0", "object_id " + object_id}};
        agents.push_back(std::make_unique<testing::SnmpAgent>(options));
    }
    // Has the address of the second agent, ups-a1, so the scan meets one device that is already
    // registered.
    ASSERT_TRUE(DeviceManager().add_device(
        {{"name", "UPS-A1"}, {"device_type", "UPS电源"}, {"ip_address", "127.0.0.58"}}));
    auto* page = static_cast<ui::DevicePage*>(window().page("device"));
    page->_on_discover();
    ui::DiscoveryDialog& dialog = *page->get_discovery();
    // The fields are found by widget class, in the order the search gives them: 0 is the address
    // range, 1 the port. An entry added before them in the dialog would shift these indexes.
    std::vector<tk::Widget> entries = find_by_class(dialog.get_dialog(), "TEntry");
    set_entry(entries.at(0), "127.0.0.56/29");
    set_entry(entries.at(1), std::to_string(port));
    dialog._on_start();
    // A picture taken while probing() is still true could show a list that is only partly filled.
    ASSERT_TRUE(pump_until([&] { return !dialog.probing(); }, std::chrono::seconds(30)));
    take_screenshot("discovery_dialog.png", dialog.get_dialog());
}

TEST_F(Screenshots, DeviceDetail) {
    auto* page = static_cast<ui::DevicePage*>(window().page("device"));
    tk::Treeview tree = find_tree(page->get_frame());
    // The demo device with the most fault records.
    auto row = get_db().query_one(
        "SELECT device_id FROM fault_records GROUP BY device_id ORDER BY COUNT(*) DESC LIMIT 1");
    ASSERT_TRUE(row.has_value());
    // The first column of the tree holds the ID as text, so the row is found by comparing strings.
    // The query does not tell where in the list the device stands.
    std::string id = std::to_string(row->get_int("device_id"));
    for (const auto& item : tree.children()) {
        if (tree.item_values(item).front() == id) tree.selection_set({item});
    }
    page->_on_double_click();
    ASSERT_NE(page->get_detail(), nullptr);
    take_screenshot("device_detail.png", page->get_detail()->get_dialog());
}

TEST_F(Screenshots, MonitorPage) {
    get_monitor_engine()._do_collect();  // a fresh sample for every active device
    window().show_page("monitor");
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
    take_screenshot("monitor_page.png");
}

// Fills in the form as a user would and runs its connection test. The method 本机 reads this
// machine, so no other device is needed.
TEST_F(Screenshots, DeviceDialogCollection) {
    auto* page = static_cast<ui::DevicePage*>(window().page("device"));
    page->_on_add();
    ASSERT_NE(page->get_form(), nullptr);
    ui::DeviceDialog& form = *page->get_form();
    tk::Widget dialog = form.get_dialog();
    // beside() finds a field by the label next to it, asterisk included, so a reworded label
    // breaks the lookup.
    set_entry(beside(dialog, "设备名称*"), "本机服务器");
    choose(beside(dialog, "设备类型*"), "服务器");
    set_entry(beside(dialog, "IP地址"), "127.0.0.1");
    // Tabs count from 0: 1 is the collection tab here, and the next test takes 2 for the parents
    // tab.
    form.notebook().select(1);
    choose(beside(dialog, "采集方式"), "本机");
    // Tries the settings as they stand in the form, so it comes after the fields are filled.
    // testing() stays true until the result is in, and the picture waits for that.
    form._on_test();
    ASSERT_TRUE(pump_until([&] { return !form.testing(); }));
    take_screenshot("device_dialog_collection.png", form.get_dialog());
}

// The form's "上级设备" tab: a server behind its access switch and its PDU.
TEST_F(Screenshots, DeviceDialogParents) {
    auto* page = static_cast<ui::DevicePage*>(window().page("device"));
    page->_on_add();
    ASSERT_NE(page->get_form(), nullptr);
    ui::DeviceDialog& form = *page->get_form();
    tk::Widget dialog = form.get_dialog();
    set_entry(beside(dialog, "设备名称*"), "服务器-A-07");
    choose(beside(dialog, "设备类型*"), "服务器");
    form.notebook().select(2);
    std::vector<std::string> items = form.parents_view().children();
    // The selection below reaches items[3], so there must be at least four rows.
    ASSERT_GE(items.size(), 4u);
    form.parents_view().selection_set({items[1], items[3]});
    take_screenshot("device_dialog_parents.png", form.get_dialog());
}

TEST_F(Screenshots, MonitorPageRealDevice) {
    sources::DeviceSource source;
    // insert_row() gives the id of the new row, which ties the collection settings below to this
    // device.
    source.device_id = testing::insert_row("INSERT INTO devices (name, device_type, ip_address, status) "
                     "VALUES ('本机服务器', '服务器', '127.0.0.1', '在线')");
    source.method = sources::Method::host;
    // Stored before _do_collect(), so that this round already reads the new device by the host
    // method.
    ASSERT_TRUE(sources::write_device_source(get_db(), source));
    get_monitor_engine()._do_collect();
    window().show_page("monitor");
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
    tk::Treeview tree = find_tree(page_frame("monitor"));
    // Relies on the list putting the newest device last.
    tree.selection_set({tree.children().back()});  // the device read from this host
    tree.see(tree.children().back());
    // moveto takes a fraction of the full width; with 1 Tk scrolls as far right as the view goes.
    tree.call({"xview", "moveto", "1"});  // the "来源" column at the right end
    take_screenshot("monitor_page_real.png");
}

TEST_F(Screenshots, DiagnosisPage) {
    window().show_page("diagnosis");
    auto* page = static_cast<ui::DiagnosisPage*>(window().page("diagnosis"));
    // Returns while the diagnosis is still running. diagnosing() turns false when it is done, for
    // which up to 60 seconds are allowed.
    page->run_full_diagnosis();
    ASSERT_TRUE(pump_until([&] { return !page->diagnosing(); }, std::chrono::seconds(60)));
    take_screenshot("diagnosis_page.png");
    // Wraps a widget that already exists by its path. This makes a second handle to the page's
    // notebook, not a new notebook.
    tk::Notebook notebook(find_by_class(page_frame("diagnosis"), "TNotebook").at(0).path());
    notebook.select(1);
    take_screenshot("diagnosis_page_faults.png");
}

// Two pictures of one page: the tab it opens with, then the second one, chosen through a handle
// found by widget class.
TEST_F(Screenshots, HealPage) {
    window().show_page("heal");
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
    take_screenshot("heal_page.png");
    tk::Notebook notebook(find_by_class(page_frame("heal"), "TNotebook").at(0).path());
    notebook.select(1);
    take_screenshot("heal_page_manual.png");
}

TEST_F(Screenshots, AlarmPage) {
    // One open record taken by someone, as the 认领 column shows it.
    if (std::optional<Row> open = get_db().query_one(
            "SELECT id FROM fault_records WHERE status = '未处理' ORDER BY created_at DESC LIMIT 1")) {
        // Written before the page is shown, so that the page finds the claim when it reads the
        // records. With no open record the picture is taken without one.
        AlarmEngine().acknowledge(open->get_int("id"), "已通知机房值班");
    }
    window().show_page("alarm");
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
    take_screenshot("alarm_page.png");
}

// A record raised while its core switch was down: the reason beside it.
TEST_F(Screenshots, AlarmPageHeld) {
    std::optional<Row> record = get_db().query_one("SELECT id FROM fault_records ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(record.has_value());
    // No outage is played out here: the newest record is edited to carry the reason. created_at
    // moves to the present; SQLite's datetime('now') is UTC, and 'localtime' turns it into local
    // time.
    get_db().execute("UPDATE fault_records SET held_reason = '上级设备 核心交换机-01 离线', "
                     "created_at = datetime('now', 'localtime') WHERE id = ?",
                     {record->get_int("id")});
    window().show_page("alarm");
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
    take_screenshot("alarm_page_held.png");
}

TEST_F(Screenshots, StatsPage) {
    window().show_page("stats");
    auto* page = static_cast<ui::StatsPage*>(window().page("stats"));
    // Waits for a chart drawn at the final size. draw_count() alone is not enough, as a first
    // drawing may have been made before the canvas had its width, so the image must also be as
    // wide as the canvas.
    ASSERT_TRUE(pump_until([&] {
        return page->draw_count() > 0 &&
               page->photo().width() == std::stoi(page->canvas().winfo("width")) &&
               status_text("monitor") != "监控引擎: 启动中...";
    }));
    take_screenshot("stats_page.png");
}

TEST_F(Screenshots, LogPage) {
    window().show_page("log");
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
    take_screenshot("log_page.png");
}

// The settings page, one picture per tab; the rule form over the first.
class SettingsScreenshots : public Screenshots {
  protected:
    // The tab titled `title` (" 数据库管理 "): tabs come and go, their titles stay.
    ui::SettingsPage& show(const std::string& title) {
        window().show_page("settings");
        auto* page = static_cast<ui::SettingsPage*>(window().page("settings"));
        std::vector<std::string> titles = page->notebook().tab_texts();
        auto at = std::find(titles.begin(), titles.end(), title);
        // EXPECT and not ASSERT, here and below: ASSERT does a bare return, which does not compile
        // in a function that returns a reference.
        EXPECT_NE(at, titles.end()) << title;
        page->notebook().select(static_cast<int>(at - titles.begin()));
        // The page counts while events are handled; until counting() turns false its figures are
        // not complete.
        EXPECT_TRUE(pump_until([&] { return !page->counting(); }));
        EXPECT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
        return *page;
    }
};

TEST_F(SettingsScreenshots, Rules) {
    // The blanks are part of the tab's title, and show() compares the whole text.
    show(" 告警阈值设置 ");
    take_screenshot("settings_page.png");
}

TEST_F(SettingsScreenshots, RuleForm) {
    ui::SettingsPage& page = show(" 告警阈值设置 ");
    tk::Treeview tree = find_tree(page.get_frame());
    // _edit_rule() opens the form for the selected rule, so a row is selected first; at(0) throws
    // if the list is empty.
    tree.selection_set({tree.children().at(0)});
    page.rules_tab()._edit_rule();
    ASSERT_NE(page.get_rule_dialog(), nullptr);
    take_screenshot("settings_rule_form.png", page.get_rule_dialog()->get_dialog());
}

TEST_F(SettingsScreenshots, Collection) {
    show(" 采集与存储设置 ");
    take_screenshot("settings_collection.png");
}

TEST_F(SettingsScreenshots, Credentials) {
    // Both credentials are saved before show(), so that the tab finds them when it reads the
    // store.
    secrets::CredentialStore store(secrets::default_credentials_file());
    std::string error;
    snmp::Credential community;
    community.community = "public-demo";
    store.save("机房A 交换机 (v2c)", community, error);
    snmp::Credential user;
    // The first credential sets a community and leaves the version at its default. A v3 user needs
    // the version set along with the user name, the two protocols and their passphrases.
    user.version = snmp::Version::v3;
    user.user = "monitor";
    user.auth = snmp::AuthProtocol::sha256;
    user.auth_passphrase = "demo-auth-pass";
    user.priv = snmp::PrivProtocol::aes;
    user.priv_passphrase = "demo-priv-pass";
    store.save("核心服务器 (v3)", user, error);
    show(" 采集凭据 ");
    take_screenshot("settings_credentials.png");
}

// The notifications tab with its channels filled in (the secrets show only as kept).
TEST_F(SettingsScreenshots, Notifications) {
    alerting::NotifySettings settings;
    settings.desktop_enabled = true;
    settings.webhook = {true, alerting::WebhookFormat::dingtalk,
                        "https://oapi.dingtalk.com/robot/send?access_token=example", "SECexample"};
    settings.mail = {true, "smtp.example.com", 465, alerting::MailSecurity::smtps, "ops@example.com",
                     "example", "ops@example.com", {"oncall@example.com", "noc@example.com"}, ""};
    // Escalation has recipients and a webhook of its own, apart from the ordinary channels above.
    // They fill the section chosen by select(1) below, which gets its own picture.
    settings.escalation.mail_to = {"duty-manager@example.com"};
    settings.escalation.webhook = {true, alerting::WebhookFormat::wecom,
                                   "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=example",
                                   ""};
    std::string error;
    ASSERT_TRUE(alerting::write_notify_settings(
        get_db(), std::filesystem::path(paths().DATA_DIR) / "credentials.json", settings, error));
    ui::SettingsPage& page = show(" 通知设置 ");
    // Reads the stored settings again, so the tab shows what was written above even if it was
    // filled earlier.
    page.notify_tab()._load();
    take_screenshot("settings_notify.png");
    page.notify_tab().sections().select(1);
    take_screenshot("settings_notify_escalation.png");
}

// The maintenance windows tab with a one-off and a weekly window.
TEST_F(SettingsScreenshots, MaintenanceWindows) {
    alerting::MaintenanceWindow outage;
    outage.name = "A区-03机柜下电";
    outage.scope = alerting::MaintenanceWindow::Scope::location;
    outage.scope_value = "A区-03机柜";
    // Tomorrow from 01:00 to 05:00, counted from today, so the window lies ahead whenever the
    // pictures are made.
    outage.start_at = local_time::date_from_today(1) + " 01:00:00";
    outage.end_at = local_time::date_from_today(1) + " 05:00:00";
    outage.owner = "张工";
    outage.reason = "更换 PDU";
    alerting::MaintenanceWindow weekly;
    weekly.name = "交换机例行巡检";
    weekly.scope = alerting::MaintenanceWindow::Scope::device_type;
    weekly.scope_value = "交换机";
    weekly.kind = alerting::MaintenanceWindow::Kind::weekly;
    // One bit for each weekday. Bits 5 and 6 give 32 + 64 = 96, so the window comes round on two
    // days a week.
    weekly.weekdays = (1u << 5) | (1u << 6);
    weekly.start_time = "23:00";
    // Earlier than the start, so the window runs over midnight: three hours, from 23:00 to 02:00
    // the next day.
    weekly.end_time = "02:00";
    weekly.owner = "李工";
    weekly.reason = "固件升级";
    std::string error;
    for (const auto& window : {outage, weekly}) {
        ASSERT_TRUE(alerting::save_window(get_db(), window, "管理员", error)) << error;
    }
    ui::SettingsPage& page = show(" 维护窗口 ");
    page.maintenance_tab()._load();
    take_screenshot("settings_maintenance.png");
    const tk::Treeview& tree = page.maintenance_tab().tree();
    // _edit() opens the form for the selected row. at(1) is the second of the two windows saved
    // above.
    tree.selection_set({tree.children().at(1)});
    page.maintenance_tab()._edit();
    ASSERT_NE(page.maintenance_tab().get_form(), nullptr);
    take_screenshot("settings_maintenance_form.png", page.maintenance_tab().get_form()->get_dialog());
}

TEST_F(SettingsScreenshots, Database) {
    show(" 数据库管理 ");
    take_screenshot("settings_database.png");
}

TEST_F(SettingsScreenshots, About) {
    show(" 关于系统 ");
    take_screenshot("settings_about.png");
}


// The trend window of a device with 30 days of history: samples every minute for the last two
// days and every five minutes before, an outage of an afternoon twelve days ago and one of 40
// minutes this morning, and a few faults.
class TrendScreenshots : public testing::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // A skip or fatal failure in UiTest::SetUp() returns from that function only, so it has to
        // be asked about here. Otherwise the lines below would run on a fixture that is not set
        // up.
        if (IsSkipped() || HasFatalFailure()) return;
        // Stopped so that no collection round adds samples of its own to the history written
        // below.
        get_monitor_engine().stop();
        // Read once, so that the samples, outages and faults below are all counted from the same
        // moment.
        std::int64_t now = testing::now_epoch();
        get_db().execute(
            "INSERT INTO devices (name, device_type, ip_address, location, status) "
            "VALUES ('数据库服务器-A01', '服务器', '10.20.1.11', 'A区-03柜', '在线')");
        // The highest id, taken as that of the row just inserted.
        device_ = get_db().query_one("SELECT MAX(id) AS id FROM devices")->get_int("id");
        // Start and end in epoch seconds: 7 * 3600 is seven hours beginning twelve days ago, and
        // the 2400 below is 40 minutes beginning nine hours ago.
        std::pair<std::int64_t, std::int64_t> long_outage{now - 12 * 86400, now - 12 * 86400 + 7 * 3600};
        std::pair<std::int64_t, std::int64_t> short_outage{now - 9 * 3600, now - 9 * 3600 + 2400};
        // The two spans meet at two days ago: 28 days in steps of 300 seconds are 8064 steps, and
        // two days in steps of 60 are 2880. Each call gets the outage that falls in its own span.
        testing::write_history(device_, {.from = now - 30 * 86400,
                                         .to = now - 2 * 86400,
                                         .step = 300,
                                         .outages = {long_outage}});
        testing::write_history(device_, {.from = now - 2 * 86400,
                                         .to = now,
                                         .step = 60,
                                         .outages = {short_outage},
                                         .seed = 8});
        // The two 离线 faults start with the outages, nine hours and twelve days ago. The first two
        // faults fall in the 24-hour picture, and all four in the 30-day one.
        testing::insert_fault_at(device_, now - 6 * 3600, "紧急", "过热", "CPU温度过高: 78.6℃");
        testing::insert_fault_at(device_, now - 9 * 3600, "严重", "离线", "设备失联 40 分钟");
        testing::insert_fault_at(device_, now - 12 * 86400, "严重", "离线", "电源维护，停机 7 小时");
        testing::insert_fault_at(device_, now - 20 * 86400, "一般", "网络", "网络延迟偏高");
    }
    void TearDown() override {
        // find() gives null when the test ended before a window was opened. An open one is closed
        // before the base class takes down the rest.
        if (ui::TrendWindow* w = ui::TrendWindow::find(device_)) w->window().destroy();
        UiTest::TearDown();
    }
    // Waits until the data in the window are those of the range it asks for now. After a change of
    // range, data of the old one may still be there, so both ends are compared as well.
    bool settled(ui::TrendWindow* w) {
        return pump_until([&] {
            return w->loaded() && !w->loading() && w->data().from == w->from() &&
                   w->data().to == w->to();
        });
    }
    // Set in SetUp. It stays 0 if SetUp ended early, and TearDown then looks for a window under
    // that id.
    std::int64_t device_ = 0;
};

TEST_F(TrendScreenshots, Day) {
    ui::TrendWindow* w = ui::TrendWindow::open(tk::root(), device_);
    ASSERT_NE(w, nullptr);
    w->window().set_geometry("1100x860+20+20");
    ASSERT_TRUE(settled(w));
    // The new geometry changes the width of the canvas, and the chart has to be drawn again to
    // match. Before that the picture would show an image of the old size.
    ASSERT_TRUE(pump_until(
        [&] { return w->image().width() == std::stoi(w->canvas().winfo("width")); }));
    // Read after the waits, as the pointer position is worked out from it: 62 percent of the way
    // across the plots and 20 pixels below the top of the second one. With left at 60 and right at
    // 1060, x would be 60 + 620 = 680.
    const charts::TrendLayout& layout = w->layout();
    // Sends a made-up pointer movement, so the picture shows the chart with the pointer over it
    // and does not depend on where the real one is.
    generate(w->canvas(), "<Motion>",
             {{"-x", static_cast<int>(layout.left + (layout.right - layout.left) * 0.62)},
              {"-y", static_cast<int>(layout.plots[1].y + 20)}});
    take_screenshot("trend_24h.png", w->window());
}

TEST_F(TrendScreenshots, Month) {
    ui::TrendWindow* w = ui::TrendWindow::open(tk::root(), device_);
    ASSERT_NE(w, nullptr);
    w->window().set_geometry("1100x860+20+20");
    ASSERT_TRUE(settled(w));
    // Pressed only after the first range has settled. The press starts another load, which is why
    // settled() is asked again before the picture.
    invoke(find_by_text(w->window(), "30天"));
    ASSERT_TRUE(settled(w));
    ASSERT_TRUE(pump_until(
        [&] { return w->image().width() == std::stoi(w->canvas().winfo("width")); }));
    take_screenshot("trend_30d.png", w->window());
}

}  // namespace
}  // namespace nimbrel
