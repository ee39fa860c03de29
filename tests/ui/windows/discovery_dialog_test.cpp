// "🔍 网络发现" and "⚙ 批量设置采集" on the device page, driven like an operator, with real
// agents (Debian's snmpd) on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.hpp"
#include "core/device_manager.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "support/library_gate.hpp"
#include "support/snmp_agent.hpp"
#include "support/ui_fixture.hpp"
#include "ui/pages/device_page.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::SnmpAgent;
using testing::SnmpAgentOptions;

// Drives network discovery and bulk source setting through the device page's own buttons, then
// checks the result in the dialog's rows, the message boxes and the database. SetUp saves an SNMP
// community under the name 机房 and shows the page, and the later steps pick that name. A probe runs
// in the background: the helper that starts it returns at once, and a test has to pump events
// until probing() turns false before it reads the rows. Database checks go through a small
// counting helper.
class DiscoveryDialogTest : public testing::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        secrets::CredentialStore store(paths().DATA_DIR + "/credentials.json");
        snmp::Credential community;
        community.community = "public";
        std::string error;
        ASSERT_TRUE(store.save("机房", community, error)) << error;
        window().show_page("device");
    }

    // The cast is unchecked: it holds as long as the page registered as "device" is a DevicePage.
    ui::DevicePage& page() { return *static_cast<ui::DevicePage*>(window().page("device")); }
    tk::Widget frame() { return page_frame("device"); }

    // Opens the dialog and starts a probe of `network` on `port`.
    ui::DiscoveryDialog& probe(const std::string& network, std::uint16_t port) {
        invoke(find_by_text(frame(), "🔍 网络发现"));
        ui::DiscoveryDialog& dialog = *page().get_discovery();
        // The entries are told apart by position: 0 is the block, 1 is the port. A new entry
        // placed ahead of either in the dialog shifts these indexes.
        std::vector<tk::Widget> entries = find_by_class(dialog.get_dialog(), "TEntry");
        set_entry(entries.at(0), network);
        choose(find_by_class(dialog.get_dialog(), "TCombobox").at(0), "机房");
        set_entry(entries.at(1), std::to_string(port));
        invoke(find_by_text(dialog.get_dialog(), "开始"));
        return dialog;
    }

    // The SQL must name its result n. COUNT gives a row even when nothing matches, so there is a
    // row to read and the answer is then 0.
    static std::int64_t count(const std::string& sql) {
        return get_db().query_one(sql)->get_int("n");
    }
};

TEST_F(DiscoveryDialogTest, FindsThreeAgentsMarksTheRegisteredOneAndAddsTheChosen) {
    // A probe takes one port for the whole block, so the agents share this number, each on its own
    // loopback address.
    std::uint16_t port = SnmpAgent::free_udp_port("127.0.0.49");
    std::vector<std::unique_ptr<SnmpAgent>> agents;
    for (const auto& [address, name] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.49", "core-sw1"}, {"127.0.0.50", "ups-a"}, {"127.0.0.51", "db01"}}) {
        SnmpAgentOptions options;
        options.address = address;
        options.port = port;
        // This OID is sysName.0, the name the dialog is expected to show in column 1.
        options.values = {{".1.3.6.1.2.1.1.5.0", "octet_str \"" + name + "\""}};
        agents.push_back(std::make_unique<SnmpAgent>(options));
        ASSERT_TRUE(agents.back()->running());
    }
    DeviceManager devices;
    // Registered before the probe, so that one of the three answers is already known when the rows
    // are filled.
    ASSERT_TRUE(devices.add_device({{"name", "UPS-A"}, {"device_type", "UPS电源"},
                                    {"ip_address", "127.0.0.50"}}));

    ui::DiscoveryDialog& dialog = probe("127.0.0.48/29", port);
    ASSERT_TRUE(pump_until([&] { return !dialog.probing(); }, 30s));

    tk::Treeview tree = find_tree(dialog.get_dialog());
    std::vector<tk::TreeRow> found = rows(tree);
    // The checks below go by position and so expect address order: .49, .50, .51.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].values.at(0), "127.0.0.49");
    EXPECT_EQ(found[0].values.at(1), "core-sw1");
    EXPECT_EQ(found[0].values.at(2), "服务器");  // snmpd's own sysObjectID: net-snmp on Linux
    EXPECT_EQ(found[0].values.at(4), "");
    EXPECT_EQ(found[1].values.at(4), "✓ 已登记");

    tree.selection_set(tree.children());  // the registered one is left out
    // Taken before the click, so that entries logged earlier are left out. The count stands in for
    // the highest id, which holds while the ids run from 1 without gaps.
    std::int64_t logs_before = count("SELECT COUNT(*) AS n FROM operation_logs");
    invoke(find_by_text(dialog.get_dialog(), "添加所选"));
    // Three rows are selected and one is registered already, which leaves 2 to add.
    EXPECT_TRUE(dialogs().saw("添加成功", "已添加 2 台设备"));
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM operation_logs WHERE operation_type = '新增'"
                    " AND id > " + std::to_string(logs_before)),
              2);
    // Still the one row from the start of the test: the selected but registered address was not
    // added twice.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM devices WHERE ip_address = '127.0.0.50'"), 1);
    for (const char* address : {"127.0.0.49", "127.0.0.51"}) {
        // The join proves in one query that the device exists and that its source carries the
        // method, credential, profile and port of the probe. A device added without a source would
        // count 0.
        EXPECT_EQ(count(std::string("SELECT COUNT(*) AS n FROM devices d JOIN device_sources s ON "
                                    "s.device_id = d.id WHERE s.method = 'SNMP' AND "
                                    "s.credential_name = '机房' AND s.profile = '自动' AND "
                                    "s.port = ") +
                        std::to_string(port) + " AND d.ip_address = '" + address + "'"),
                  1)
            << address;
    }
    EXPECT_EQ(rows(tree)[2].values.at(4), "✓ 已登记");
    bool listed = false;  // the page shows the new devices
    for (const tk::TreeRow& row : rows(find_tree(frame()))) listed |= row.values.at(1) == "core-sw1";
    EXPECT_TRUE(listed);
}

// Nothing is scanned that the operator did not type: the block starts empty, with a hint.
TEST_F(DiscoveryDialogTest, TheBlockStartsEmptyAndEmptyIsRefused) {
    // Opened by hand, since probe() would fill in the block that has to be empty here.
    invoke(find_by_text(frame(), "🔍 网络发现"));
    ui::DiscoveryDialog& dialog = *page().get_discovery();
    tk::Widget block = find_by_class(dialog.get_dialog(), "TEntry").at(0);
    EXPECT_EQ(tk::Entry(block.path()).get(), "");
    find_by_text(dialog.get_dialog(), "如 192.168.1.0/24");
    // With a credential chosen, the refusal that follows is about the block and not about a
    // missing credential.
    choose(find_by_class(dialog.get_dialog(), "TCombobox").at(0), "机房");
    invoke(find_by_text(dialog.get_dialog(), "开始"));
    EXPECT_TRUE(dialogs().saw("校验失败", "请输入要扫描的网段（CIDR），如 192.168.1.0/24"));
    EXPECT_FALSE(dialog.probing());
}

TEST_F(DiscoveryDialogTest, CancelAndCloseStopTheProbe) {
    std::uint16_t port = SnmpAgent::free_udp_port("127.0.2.1");
    // A /22 spans 1024 addresses, and the test starts no agent on them, so the probe is still busy
    // when the next lines look at it.
    ui::DiscoveryDialog& dialog = probe("127.0.2.0/22", port);
    EXPECT_TRUE(dialog.probing());
    invoke(find_by_text(dialog.get_dialog(), "取消"));
    // Cancelling does not end the probe at once; probing() turns false only after events have been
    // handled.
    ASSERT_TRUE(pump_until([&] { return !dialog.probing(); }, 30s));
    EXPECT_TRUE(find_by_class(dialog.get_dialog(), "Label").size() > 0);
    bool said_cancelled = false;
    for (const auto& label : find_by_class(dialog.get_dialog(), "Label")) {
        // Only the start of the text is compared, so whatever follows the word may vary.
        said_cancelled |= label.cget("-text").starts_with("已取消");
    }
    EXPECT_TRUE(said_cancelled);

    // Starts again in the same dialog with the same entries: a cancelled probe leaves it usable.
    invoke(find_by_text(dialog.get_dialog(), "开始"));
    EXPECT_TRUE(dialog.probing());
    {
        // The probe cannot end its wave while the gate is shut: the window goes without
        // waiting for it.
        testing::LibraryGate gate;
        // The gate lives until the end of this block, so the three checks after the click see the
        // dialog while the probe is still held up.
        invoke(find_by_text(dialog.get_dialog(), "关闭"));
        EXPECT_FALSE(dialog.probing());
        EXPECT_FALSE(dialog.is_open());
        EXPECT_FALSE(gate.timed_out());
    }
    // Left to end on its own, after its wave.
    EXPECT_TRUE(pump_until([] { return ui::BackgroundTask::abandoned_runs() == 0; }, 30s));
}

TEST_F(DiscoveryDialogTest, BulkSetChangesTheSelectedRowsOnly) {
    // The engine polls what becomes SNMP: the demo addresses must stay on this machine.
    get_db().execute("UPDATE devices SET ip_address = '127.0.0.1'");
    // The UPDATE went straight to the database, so the page has to read its rows again.
    page().refresh();
    tk::Treeview tree = find_tree(frame());
    std::vector<std::string> items = tree.children();  // the demo devices
    ASSERT_GE(items.size(), 3u);
    tk::Widget bulk = find_by_text(frame(), "⚙ 批量设置采集");
    // Ttk's instate answers 1 when the state matches, and "!disabled" matches a button that can be
    // pressed.
    auto enabled = [&] { return bulk.call({"instate", "!disabled"}) == "1"; };
    tree.selection_set({items[0]});
    pump();
    EXPECT_FALSE(enabled());
    // The row between the two is left out on purpose: code that took a range or the first two rows
    // would fail the comparison below.
    tree.selection_set({items[0], items[2]});
    pump();
    EXPECT_TRUE(enabled());

    // Column 0 holds the device id. The query below sorts by device_id, so the comparison also
    // needs the first chosen row to have the smaller id.
    std::vector<std::string> chosen{tree.item_values(items[0]).at(0),
                                    tree.item_values(items[2]).at(0)};
    std::int64_t logs_before = count("SELECT COUNT(*) AS n FROM operation_logs");
    invoke(bulk);
    tk::Window dialog = find_dialog("批量设置采集");
    ASSERT_FALSE(dialog.empty());
    // Saved without touching a field, so the SNMP and 机房 checked below are what the dialog starts
    // with.
    invoke(find_by_text(dialog, "💾 保存"));
    EXPECT_TRUE(dialogs().saw("成功", "已为 2 台设备设置采集方式：SNMP"));

    std::vector<std::string> set;
    for (const Row& row : get_db().query("SELECT device_id FROM device_sources WHERE method = "
                                         "'SNMP' AND credential_name = '机房' ORDER BY device_id")) {
        set.push_back(row.get_text("device_id"));
    }
    EXPECT_EQ(set, chosen);
    // Counts sources of whatever method, so a row written for an unselected device would show
    // here.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM device_sources"), 2);
    // The bulk change is logged as one entry for both devices, not one per device.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM operation_logs WHERE id > " +
                    std::to_string(logs_before) + " AND operation_content LIKE '批量设置采集：2 台设备%'"),
              1);
}

}  // namespace
}  // namespace nimbrel
