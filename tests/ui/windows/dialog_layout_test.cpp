// Every dialog of ours shows its buttons: a dialog is as large as its content asks, whatever
// the fonts and the rows of the case (the edit form of a credential has a hint line more).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/device_manager.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/settings/settings_queries.hpp"
#include "database/db_manager.hpp"
#include "support/ui_fixture.hpp"
#include "ui/windows/bulk_source_dialog.hpp"
#include "ui/windows/credential_dialog.hpp"
#include "ui/windows/device_dialogs.hpp"
#include "ui/windows/discovery_dialog.hpp"
#include "ui/windows/rule_dialog.hpp"

namespace nimbrel {
namespace {

// Opens one dialog after another on the test's root window and measures where the buttons end up
// on the screen. SetUp stores the credential that the edit case later opens by name. The test then
// walks a table of openers: each one builds a dialog, hands back its window and returns an owner
// that deletes it. The measuring step waits for the window to be mapped, goes through its tabs and
// compares button edges with window edges, so events must be pumped before a coordinate is read.
class DialogLayoutTest : public testing::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so this one
        // has to look for itself before it touches the engine or the credential file.
        if (IsSkipped() || HasFatalFailure()) return;
        get_monitor_engine().stop();
        snmp::Credential user;
        user.version = snmp::Version::v3;
        user.user = "monitor";
        user.auth = snmp::AuthProtocol::sha256;
        user.auth_passphrase = "auth-pass-12";
        user.priv = snmp::PrivProtocol::aes;
        user.priv_passphrase = "priv-pass-12";
        std::string error;
        ASSERT_TRUE(secrets::CredentialStore(secrets::default_credentials_file())
                        .save("机房", user, error))
            << error;
    }

    int number(const tk::Widget& widget, const std::string& what) {
        return std::stoi(widget.winfo(what));
    }
    // The widget lies on a page of `notebook` other than the one shown.
    bool on_hidden_tab(const tk::Widget& widget, const tk::Widget& notebook) {
        std::string selected = notebook.call({"select"});
        // Climbs from the widget towards the root until the parent is the notebook; the path held
        // then is the page. For .d.nb.p2.ok it stops at .d.nb.p2 and compares that with the
        // selected page. A widget outside the notebook runs out at "." and counts as not hidden,
        // so it is measured on every tab.
        for (std::string path = widget.path(); !path.empty() && path != ".";
             path = interp().call({"winfo", "parent", path})) {
            if (interp().call({"winfo", "parent", path}) == notebook.path()) return path != selected;
        }
        return false;
    }
    // Fails the test for every button of `dialog` shown (on each tab of a notebook in turn)
    // that is not wholly inside its window.
    void expect_buttons_inside(const tk::Widget& dialog) {
        ASSERT_TRUE(pump_until([&] { return dialog.winfo("ismapped") == "1"; }));
        std::vector<tk::Widget> notebooks = find_by_class(dialog, "TNotebook");
        // A dialog without a notebook still gets one pass. Where there are tabs, the first
        // notebook found decides the number of passes.
        int tabs = notebooks.empty() ? 1 : static_cast<int>(tk::split_list(notebooks[0].call({"tabs"})).size());
        for (int tab = 0; tab < tabs; ++tab) {
            SCOPED_TRACE(tab);
            if (!notebooks.empty()) notebooks[0].call({"select", std::to_string(tab)});
            // Selecting a tab only schedules the new layout; the coordinates below are right once
            // the events have run.
            pump();
            // rootx and rooty are screen coordinates, so a button deep in nested frames compares
            // directly with the window. With left 100 and width 400, right is 500: a button at 420
            // may be 80 wide, not 81.
            int left = number(dialog, "rootx");
            int top = number(dialog, "rooty");
            int right = left + number(dialog, "width");
            int bottom = top + number(dialog, "height");
            int shown = 0;
            for (const tk::Widget& button : find_by_class(dialog, "TButton")) {
                if (!notebooks.empty() && on_hidden_tab(button, notebooks[0])) continue;
                ++shown;
                SCOPED_TRACE(button.cget("-text"));
                EXPECT_EQ(button.winfo("ismapped"), "1");  // pack unmaps what does not fit
                EXPECT_GE(number(button, "rootx"), left);
                EXPECT_GE(number(button, "rooty"), top);
                EXPECT_LE(number(button, "rootx") + number(button, "width"), right);
                EXPECT_LE(number(button, "rooty") + number(button, "height"), bottom);
                // Not squeezed either: as tall as the button asks.
                EXPECT_GE(number(button, "height"), number(button, "reqheight"));
            }
            // Without this, a lookup that finds no button would pass with nothing measured.
            EXPECT_GT(shown, 0);
        }
    }
};

TEST_F(DialogLayoutTest, EveryDialogShowsItsButtons) {
    tk::Window root = window().get_root();
    DeviceManager devices;
    std::int64_t device_id =
        get_db().query_one("SELECT MIN(id) AS id FROM devices")->get_int("id");
    struct Case {
        std::string name;
        std::function<std::shared_ptr<void>(tk::Widget&)> open;  // sets the dialog's window
    };
    // Takes over the raw pointer. The deleter is called with the dialog's own type, so the right
    // destructor runs although the owner is a shared_ptr<void>, which lets one table hold
    // unrelated dialog classes.
    auto keep = [](auto* dialog, tk::Widget& window) {
        window = dialog->get_dialog();
        return std::shared_ptr<void>(dialog, [](auto* d) { delete d; });
    };
    // The lambdas capture root, devices and device_id by reference, so the table must not outlive
    // this function. Nothing is built until open is called.
    const std::vector<Case> cases{
        {"编辑凭据", [&](tk::Widget& w) { return keep(new ui::CredentialDialog(root, "机房", {}), w); }},
        {"新增凭据", [&](tk::Widget& w) { return keep(new ui::CredentialDialog(root, {}, {}), w); }},
        {"新增设备",
         [&](tk::Widget& w) { return keep(new ui::DeviceDialog(root, devices, {}, {}), w); }},
        {"编辑设备",
         [&](tk::Widget& w) {
             return keep(new ui::DeviceDialog(root, devices, devices.get_device(device_id), {}), w);
         }},
        {"设备详情",
         [&](tk::Widget& w) { return keep(new ui::DeviceDetailDialog(root, devices, device_id), w); }},
        {"网络发现",
         [&](tk::Widget& w) { return keep(new ui::DiscoveryDialog(root, devices, {}), w); }},
        {"批量设置",
         [&](tk::Widget& w) { return keep(new ui::BulkSourceDialog(root, {device_id}, {}), w); }},
        {"告警规则",
         [&](tk::Widget& w) {
             return keep(new ui::RuleDialog(root, settings_queries::list_alarm_rules()->front(), {}),
                         w);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tk::Widget dialog;
        // The owner dies at the end of each round, so a dialog is deleted before the next one
        // opens. A failed ASSERT in the helper leaves only the helper, and the remaining cases
        // still run.
        std::shared_ptr<void> opened = c.open(dialog);
        expect_buttons_inside(dialog);
    }
}

}  // namespace
}  // namespace nimbrel
