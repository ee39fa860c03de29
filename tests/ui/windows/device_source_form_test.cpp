// The device form's "采集设置" tab against a real agent (Debian's snmpd on loopback): a device
// set to SNMP through the form gets samples, "🔌 测试连接" tells the agent and each metric or
// why not, and saving checks what the method needs. Then what the window tells of a silent
// device: the status bar's count and the detail view's last error.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/device_manager.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "database/db_manager.hpp"
#include "support/library_gate.hpp"
#include "support/silent_agent.hpp"
#include "support/snmp_agent.hpp"
#include "support/ui_fixture.hpp"
#include "ui/kit/theme.hpp"
#include "ui/pages/device_page.hpp"
#include "ui/windows/device_dialogs.hpp"

namespace nimbrel {
namespace {

using testing::SnmpAgent;
using testing::SnmpAgentOptions;

// Holds the few objects the tests read back. Memory is checked as a computed value: 16000000 in
// total with 4000000 left gives (16000000 - 4000000) / 16000000 = 75 %, while the disk's 63 is
// passed through as it is. There is nothing here for voltage, temperature or humidity, and tests
// rely on that absence, so adding such a value changes what they expect.
SnmpAgentOptions linux_agent() {
    const std::string ucd = ".1.3.6.1.4.1.2021";
    SnmpAgentOptions options;
    // The passphrase must differ from the one SetUp stores under "错误密码"; the authentication
    // failure test depends on that mismatch.
    options.user = SnmpAgentOptions::User{"nimbrel", "SHA", "auth-pass-1", ""};
    options.values = {
        {".1.3.6.1.2.1.1.1.0", "octet_str \"机房一号交换机\""},
        {".1.3.6.1.2.1.1.2.0", "object_id .1.3.6.1.4.1.8072.3.2.10"},
        {ucd + ".4.5.0", "integer 16000000"},
        {ucd + ".4.27.0", "integer 4000000"},
        {ucd + ".9.1.2.1", "octet_str \"/\""},
        {ucd + ".9.1.9.1", "integer 63"},
    };
    return options;
}

// Drives the add and edit forms through their visible labels, with the engine's own loop stopped
// so that a sample or an error appears only when a test calls _do_collect(). Each test starts with
// two stored credentials, "机房" and "错误密码". The accessors look the form up again on each call
// because reopening replaces it, so a reference kept across _on_add() may be stale.
class DeviceSourceFormTest : public testing::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be checked here before the engine and the window are touched.
        if (IsSkipped() || HasFatalFailure()) return;
        get_monitor_engine().stop();  // the test runs the cycles itself
        secrets::CredentialStore store(secrets::default_credentials_file());
        std::string error;
        snmp::Credential community;
        community.community = "public";
        ASSERT_TRUE(store.save("机房", community, error)) << error;
        snmp::Credential user;
        user.version = snmp::Version::v3;
        user.user = "nimbrel";
        user.auth = snmp::AuthProtocol::sha;
        user.auth_passphrase = "wrong-pass-9";
        // The user name matches the agent's but the passphrase does not, so a request made with
        // this credential reaches a live agent and is refused there.
        ASSERT_TRUE(store.save("错误密码", user, error)) << error;
    }

    ui::DevicePage& page() { return *static_cast<ui::DevicePage*>(window().page("device")); }
    ui::DeviceDialog& form() { return *page().get_form(); }
    tk::Widget dialog() { return form().get_dialog(); }
    // Finds the control next to a label and fills it according to its widget class: a combobox
    // gets a choice, everything else gets typed text. Tests can then name fields without knowing
    // their kind.
    void type_into(const std::string& label, const std::string& text) {
        tk::Widget control = beside(dialog(), label);
        if (control.widget_class() == "TCombobox") {
            choose(control, text);
        } else {
            set_entry(control, text);
        }
    }
    // Opens the add form with a name, a type and `ip`, and the SNMP settings of `agent`.
    void open_snmp_form(const std::string& ip, int port, const std::string& credential) {
        page()._on_add();
        // A fatal assertion in a helper ends the helper, not the calling test.
        ASSERT_NE(page().get_form(), nullptr);
        type_into("设备名称*", "核心交换机");
        type_into("设备类型*", "交换机");
        type_into("IP地址", ip);
        form().notebook().select(1);
        // The method comes before the other settings: a new form starts as "模拟", where the
        // credential and the port are disabled, and choosing SNMP enables them and fills in
        // defaults that the next lines overwrite.
        type_into("采集方式", "SNMP");
        type_into("凭据", credential);
        type_into("端口", std::to_string(port));
        // One attempt of 300 ms keeps the tests without an answering agent short, and 300 × (0 +
        // 1) = 0.3 s stays well inside the 5 s collection interval that saving checks against.
        type_into("超时(毫秒)", "300");
        type_into("重试次数", "0");
    }
    // Presses the button and keeps the event loop turning until the background test has ended,
    // then returns the text shown. The check is not fatal because an ASSERT cannot be used in a
    // function that returns a value; after a timeout the caller still gets whatever text is there.
    std::string test_connection() {
        invoke(find_by_text(dialog(), "🔌 测试连接"));
        EXPECT_TRUE(pump_until([&] { return !form().testing(); }));
        return form().test_text();
    }
    std::int64_t count(const std::string& table) { return get_db().get_table_count(table); }
};

TEST_F(DeviceSourceFormTest, ASnmpDeviceSetThroughTheFormGetsSamples) {
    SnmpAgent agent(linux_agent());
    ASSERT_TRUE(agent.running());
    open_snmp_form(agent.address(), agent.port(), "机房");
    invoke(find_by_text(dialog(), "💾 保存"));
    ASSERT_TRUE(dialogs().saw("成功", "新增设备成功"));

    auto device = get_db().query_one("SELECT id FROM devices WHERE name = '核心交换机'");
    ASSERT_TRUE(device.has_value());
    std::int64_t id = device->get_int("id");
    auto source = get_db().query_one("SELECT * FROM device_sources WHERE device_id = ?", {id});
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->get_text("method"), "SNMP");
    EXPECT_EQ(source->get_text("credential_name"), "机房");
    EXPECT_EQ(source->get_int("port"), agent.port());
    EXPECT_EQ(source->get_int("timeout_ms"), 300);
    EXPECT_EQ(source->get_int("retries"), 0);
    EXPECT_EQ(source->get_text("profile"), "自动");

    // The first cycle identifies the agent; a later one stores its values.
    auto sample = [&] {
        // The newest row for this device, or nothing while no cycle has stored one.
        return get_db().query_one(
            "SELECT * FROM monitor_data WHERE device_id = ? ORDER BY id DESC LIMIT 1", {id});
    };
    // The predicate itself runs a collection cycle each time it is evaluated, so cycles repeat
    // until one has stored a row.
    ASSERT_TRUE(pump_until([&] {
        get_monitor_engine()._do_collect();
        return sample().has_value();
    }));
    // 12000000 of 16000000 in use, as linux_agent() sets it up.
    EXPECT_EQ(sample()->get_real("memory_usage"), 75.0);
    EXPECT_EQ(sample()->get_real("disk_usage"), 63.0);
    EXPECT_TRUE((*sample())["power_voltage"].is_null());  // the agent has none: NULL, never 0
    EXPECT_EQ(get_monitor_engine().source_states().at(id).last_error, "");

    // The form of the saved device shows its settings again.
    tk::Treeview tree = find_tree(page().get_frame());
    // The first column holds the device id. The row has to be selected before _on_edit(), which
    // takes no argument and works on the selection.
    for (const auto& item : tree.children()) {
        if (tree.item_values(item).front() == std::to_string(id)) tree.selection_set({item});
    }
    page()._on_edit();
    EXPECT_EQ(tk::Combobox(beside(dialog(), "采集方式").path()).get(), "SNMP");
    EXPECT_EQ(tk::Combobox(beside(dialog(), "凭据").path()).get(), "机房");
    EXPECT_EQ(tk::Entry(beside(dialog(), "端口").path()).get(), std::to_string(agent.port()));
}

TEST_F(DeviceSourceFormTest, TestConnectionTellsTheAgentAndEachMetric) {
    SnmpAgent agent(linux_agent());
    ASSERT_TRUE(agent.running());
    open_snmp_form(agent.address(), agent.port(), "机房");
    std::string text = test_connection();
    EXPECT_NE(text.find("sysDescr: 机房一号交换机"), std::string::npos) << text;
    EXPECT_NE(text.find("指标模板: Linux 主机 (net-snmp)"), std::string::npos) << text;
    EXPECT_NE(text.find("延迟测量方式: "), std::string::npos) << text;
    EXPECT_NE(text.find("内存使用率: 75 %"), std::string::npos) << text;
    EXPECT_NE(text.find("磁盘使用率: 63 %"), std::string::npos) << text;
    // The agent answers but has no such objects, so each of these metrics is listed with a dash
    // and the reason instead of being dropped from the text.
    for (const char* absent : {"电源电压: — (无此对象)", "机房温度: — (无此对象)",
                               "机房湿度: — (无此对象)"}) {
        EXPECT_NE(text.find(absent), std::string::npos) << absent << "\n" << text;
    }
    EXPECT_EQ(count("device_sources"), 0);  // a test stores nothing
    EXPECT_TRUE(form().is_open());
}

TEST_F(DeviceSourceFormTest, AWrongCredentialOrNoAgentIsTheReason) {
    SnmpAgent agent(linux_agent());
    ASSERT_TRUE(agent.running());
    struct Case {
        std::string credential;
        int port;
        std::string reason;
    };
    // The first case has a live agent that rejects the user. The second asks a port where nobody
    // listens; a wrong community looks the same from outside, since SNMP agents drop such requests
    // without a reply, which is why one message names both causes.
    for (const Case& c : std::vector<Case>{
             {"错误密码", agent.port(), "认证失败"},
             {"机房", SnmpAgent::free_udp_port(agent.address()), "团体名错误或设备无应答"},
         }) {
        SCOPED_TRACE(c.credential);
        open_snmp_form(agent.address(), c.port, c.credential);
        std::string text = test_connection();
        EXPECT_NE(text.find("连接失败: " + c.reason), std::string::npos) << text;
        form()._on_save();  // the settings may still be saved: the device then shows the reason
        ASSERT_TRUE(dialogs().saw("成功", "新增设备成功"));
        // Removes the saved device so that the next case starts without it.
        get_db().execute("DELETE FROM devices WHERE name = '核心交换机'");
    }
}

// A credentials file that cannot be read is said as such: the credential chosen may well be in it.
TEST_F(DeviceSourceFormTest, AnUnreadableCredentialsFileIsNamedByTheTest) {
    open_snmp_form("127.0.0.1", 161, "机房");
    // Damaged only after the form is open and "机房" has been chosen from its list. The JSON is cut
    // off in the middle, and the temporary stream is closed at the end of this statement, so the
    // broken text is on disk before the button is pressed.
    std::ofstream(secrets::default_credentials_file(), std::ios::trunc) << "{\"credentials\": {";
    invoke(find_by_text(dialog(), "🔌 测试连接"));
    // The file is read before any background work starts, so the error comes as a box at once and
    // no test is left running.
    EXPECT_FALSE(form().testing());
    ASSERT_FALSE(dialogs().messages.empty());
    const auto& box = dialogs().messages.back();
    EXPECT_EQ(box.title, "测试连接");
    EXPECT_NE(box.text.find("凭据文件格式错误"), std::string::npos) << box.text;
    EXPECT_EQ(form().test_text().find("凭据不存在"), std::string::npos);
}

// A test still waiting for a silent agent when the form goes (reopened, or closed): the window
// does not wait for it, and the test gives up its request instead of retrying.
TEST_F(DeviceSourceFormTest, ReopeningTheFormDoesNotWaitForATestUnderWay) {
    testing::SilentAgent agent;
    for (const std::string way : {"reopen", "cancel"}) {
        SCOPED_TRACE(way);
        open_snmp_form("127.0.0.1", agent.port(), "机房");
        // Replaces the helper's 300 ms and no retry. With 2000 ms and one retry a test left alone
        // would wait up to 4 s and send a second request, which gives the request count below
        // something to catch.
        type_into("超时(毫秒)", "2000");
        type_into("重试次数", "1");
        invoke(find_by_text(dialog(), "🔌 测试连接"));
        ASSERT_TRUE(form().testing());
        // The request must have reached the agent first; otherwise the form could go before the
        // worker had entered the call that the gate is meant to hold.
        ASSERT_TRUE(pump_until([&] { return agent.asked(); }));
        {
            // The test's worker cannot leave its request while the gate is shut: the form
            // goes while the worker is provably still inside it.
            testing::LibraryGate gate;
            if (way == "reopen") {
                page()._on_add();
                EXPECT_TRUE(form().is_open());
                EXPECT_FALSE(form().testing());
            } else {
                invoke(find_by_text(dialog(), "取消"));
                EXPECT_FALSE(form().is_open());
            }
            EXPECT_FALSE(gate.timed_out());
            // The form is already gone or replaced, yet its worker is still held by the gate, so
            // exactly one run counts as abandoned.
            EXPECT_EQ(ui::BackgroundTask::abandoned_runs(), 1u);
        }
        // The gate opened at the end of the block above. Only now can the worker leave its
        // request, and the count falls back to zero when it does.
        ASSERT_TRUE(pump_until([] { return ui::BackgroundTask::abandoned_runs() == 0; }));
        EXPECT_EQ(agent.requests(), 1);  // given up, not retransmitted
        // Lets the window handle anything the abandoned run may still have queued, so that the
        // empty text checked next is not just a result that has yet to arrive.
        pump();
        if (way == "reopen") {
            EXPECT_EQ(form().test_text(), "");  // nothing of it shown
        }
    }
}

// A second record of one agent (same address and port) is asked about; another port, or the
// device's own record when edited, is not.
TEST_F(DeviceSourceFormTest, ASecondDeviceAtTheSameAddressAndPortIsAskedAbout) {
    // Clears the addresses of the devices already present, so that only records made by this test
    // can match.
    get_db().execute("UPDATE devices SET ip_address = ''");
    open_snmp_form("127.0.0.7", 1161, "机房");
    invoke(find_by_text(dialog(), "💾 保存"));
    ASSERT_TRUE(dialogs().saw("成功", "新增设备成功"));
    EXPECT_EQ(dialogs().count("地址重复"), 0);
    std::int64_t devices = count("devices");

    struct Case {
        int port;
        bool asked;
        bool answer;
        std::int64_t added;
    };
    // With n devices after the first save, refusing the question leaves n, the other port gives n
    // + 1 without a question, and accepting gives n + 2. For port 1162 the prepared answer is
    // "no", so an unexpected question would also show up as a device that was not added.
    for (const Case& c : std::vector<Case>{{1161, true, false, 0}, {1162, false, false, 1},
                                           {1161, true, true, 1}}) {
        SCOPED_TRACE(c.port);
        dialogs().clear();
        dialogs().answers = {c.answer};
        open_snmp_form("127.0.0.7", c.port, "机房");
        invoke(find_by_text(dialog(), "💾 保存"));
        EXPECT_EQ(dialogs().saw("地址重复",
                                "IP地址 127.0.0.7、端口 1161 已存在设备 “核心交换机”，两条记录会采集同一台设备。\n\n仍要保存吗？"),
                  c.asked);
        EXPECT_EQ(count("devices"), devices + c.added);
        devices = count("devices");
        // A refused save leaves the form open with what was typed; a completed one closes it.
        EXPECT_EQ(form().is_open(), c.added == 0);
    }
    // Editing a device asks only about the others.
    dialogs().clear();
    std::int64_t first =
        get_db().query_one("SELECT MIN(id) AS id FROM devices WHERE ip_address = '127.0.0.7'")->get_int("id");
    // Leaves the first record as the only one at this address, so a question on saving it could
    // only come from the device matching itself.
    get_db().execute("DELETE FROM devices WHERE ip_address = '127.0.0.7' AND id <> ?", {first});
    DeviceManager devices_of_form;
    ui::DeviceDialog edit(window().get_root(), devices_of_form, devices_of_form.get_device(first), {});
    invoke(find_by_text(edit.get_dialog(), "💾 保存"));
    EXPECT_EQ(dialogs().count("地址重复"), 0);
    EXPECT_TRUE(dialogs().saw("成功", "更新设备成功"));
}

TEST_F(DeviceSourceFormTest, SavingChecksWhatTheMethodNeeds) {
    struct Case {
        std::string label;
        std::string typed;
        std::string message;
    };
    const std::vector<Case> cases{
        {"IP地址", "", "SNMP 采集需要填写IP地址"},
        {"凭据", "", "请选择凭据"},
        {"端口", "0", "端口必须是 1–65535 之间的整数"},
        {"端口", "65536", "端口必须是 1–65535 之间的整数"},
        {"端口", "16x", "端口必须是 1–65535 之间的整数"},
        {"超时(毫秒)", "99", "超时(毫秒)必须是 100–10000 之间的整数"},
        {"超时(毫秒)", "10001", "超时(毫秒)必须是 100–10000 之间的整数"},
        {"重试次数", "6", "重试次数必须是 0–5 之间的整数"},
        {"重试次数", "-1", "重试次数必须是 0–5 之间的整数"},
        // Longer than the interval (5 s): the collection would never wait for the answer.
        {"超时(毫秒)", "5001",
         "超时 × (重试次数 + 1) 共 5.001 秒，超过采集间隔 5 秒：采集等不到应答。请减小超时或重试次数，或加大采集间隔"},
    };
    std::int64_t devices = count("devices");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + " " + c.typed);
        // Every case starts from a fresh form whose settings are valid, so the one field changed
        // below is the only possible cause of the message.
        open_snmp_form("127.0.0.1", 161, "机房");
        if (c.label == "凭据") {
            // The value is emptied directly on the widget instead of being picked from its list.
            tk::Combobox(beside(dialog(), "凭据").path()).set("");
        } else {
            type_into(c.label, c.typed);
        }
        // Goes back to the first tab on purpose: the check below that tab 1 is selected then
        // proves that the failed save switched to it.
        form().notebook().select(0);
        dialogs().clear();
        invoke(find_by_text(dialog(), "💾 保存"));
        ASSERT_NE(dialogs().last(), nullptr);
        EXPECT_EQ(dialogs().last()->title, "校验失败");
        EXPECT_EQ(dialogs().last()->text, c.message);
        EXPECT_EQ(form().notebook().selected_index(), 1);  // the field named is in view
        EXPECT_TRUE(form().is_open());
        EXPECT_EQ(count("devices"), devices);  // nothing written
        EXPECT_EQ(count("device_sources"), 0);
    }
    // A simulated or 本机 device needs none of it.
    open_snmp_form("", 0, "");
    type_into("采集方式", "本机");
    invoke(find_by_text(dialog(), "💾 保存"));
    EXPECT_TRUE(dialogs().saw("成功", "新增设备成功"));
    // No WHERE is needed, since the refused saves above left the table empty and this row is the
    // only one.
    EXPECT_EQ(get_db().query_one("SELECT method FROM device_sources")->get_text("method"), "本机");
}

TEST_F(DeviceSourceFormTest, FieldsThatDoNotApplyAreDisabled) {
    page()._on_add();
    form().notebook().select(1);
    EXPECT_EQ(tk::Combobox(beside(dialog(), "采集方式").path()).get(), "模拟");
    auto state = [&](const std::string& label) { return beside(dialog(), label).cget("-state"); };
    EXPECT_EQ(state("凭据"), "disabled");
    EXPECT_EQ(state("端口"), "disabled");
    EXPECT_EQ(find_by_text(dialog(), "🔌 测试连接").cget("-state"), "disabled");
    type_into("采集方式", "SNMP");
    // "readonly" is the enabled state of this combobox: a credential can be picked from the list
    // but not typed.
    EXPECT_EQ(state("凭据"), "readonly");
    EXPECT_EQ(state("端口"), "normal");
    EXPECT_EQ(tk::Entry(beside(dialog(), "端口").path()).get(), "161");
    EXPECT_EQ(tk::Entry(beside(dialog(), "超时(毫秒)").path()).get(), "1000");
    EXPECT_EQ(tk::Entry(beside(dialog(), "重试次数").path()).get(), "1");
    EXPECT_EQ(tk::Combobox(beside(dialog(), "指标模板").path()).values().front(), "自动");
    std::vector<std::string> credentials =
        tk::Combobox(beside(dialog(), "凭据").path()).values();
    // The two credentials from SetUp, followed by an entry that is an action and not a credential.
    EXPECT_EQ(credentials, (std::vector<std::string>{"机房", "错误密码", "新建凭据…"}));
    type_into("采集方式", "本机");
    EXPECT_EQ(state("凭据"), "disabled");
    // The local method can be tested although it uses no credential.
    EXPECT_EQ(find_by_text(dialog(), "🔌 测试连接").cget("-state"), "normal");

    // "新建凭据…" opens the credential form; what it saves is chosen.
    type_into("采集方式", "SNMP");
    type_into("凭据", "新建凭据…");
    ASSERT_NE(form().get_credential_form(), nullptr);
    tk::Widget credential_form = form().get_credential_form()->get_dialog();
    set_entry(beside(credential_form, "名称"), "新凭据");
    set_entry(beside(credential_form, "团体名"), "private-community");
    invoke(find_by_text(credential_form, "💾 保存"));
    EXPECT_FALSE(credential_form.exists());
    EXPECT_EQ(tk::Combobox(beside(dialog(), "凭据").path()).get(), "新凭据");
    // Tk does not give a grab back to its earlier holder when the grabbing window is destroyed, so
    // the device form must take it again to stay modal.
    EXPECT_EQ(interp().call({"grab", "current"}), dialog().path());
}

TEST_F(DeviceSourceFormTest, ASilentDeviceIsCountedInTheStatusBarAndItsDetailSaysWhy) {
    // A loopback port with no listener, so requests to it get no SNMP answer.
    std::uint16_t nobody = SnmpAgent::free_udp_port("127.0.0.2");
    open_snmp_form("127.0.0.2", nobody, "机房");
    invoke(find_by_text(dialog(), "💾 保存"));
    ASSERT_TRUE(dialogs().saw("成功", "新增设备成功"));
    std::int64_t id = get_db().query_one("SELECT MAX(id) AS id FROM devices")->get_int("id");
    EXPECT_TRUE(status_text("silent").empty());

    // Each evaluation runs another cycle, until the engine counts this device as the only one
    // without an answer.
    ASSERT_TRUE(pump_until([&] {
        get_monitor_engine()._do_collect();
        return get_monitor_engine().unanswered_devices() == 1;
    }));
    window()._on_monitor_data_update();
    ASSERT_TRUE(pump_until([&] { return status_text("silent") == "⚠ 1 台设备无响应"; }));
    EXPECT_EQ(status_colour("silent"), std::string(THEME.fg_red));

    DeviceManager devices;
    ui::DeviceDetailDialog detail(window().get_root(), devices, id);
    tk::Widget view = detail.get_dialog();
    EXPECT_EQ(beside(view, "采集方式:").cget("-text"), "SNMP");
    EXPECT_EQ(beside(view, "凭据:").cget("-text"), "机房");
    // The device has never replied, so there is no time to show; the error line carries the same
    // reason that the connection test gives.
    EXPECT_EQ(beside(view, "最后应答:").cget("-text"), "尚无应答");
    EXPECT_EQ(beside(view, "最后错误:").cget("-text"), "团体名错误或设备无应答");
    view.destroy();

    // Under maintenance it is not asked, and so not counted.
    get_db().execute("UPDATE devices SET status = '维护中' WHERE id = ?", {id});
    // The count comes from the collection, so another cycle has to run after the status change
    // before the window is told to update.
    get_monitor_engine()._do_collect();
    window()._on_monitor_data_update();
    ASSERT_TRUE(pump_until([&] { return status_text("silent").empty(); }));
}

}  // namespace
}  // namespace nimbrel
