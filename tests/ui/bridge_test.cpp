// The Tk bridge: word-vector calls, callbacks, errors, timers, posts from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "config.hpp"
#include "support/ui_fixture.hpp"
#include "tk/style.hpp"
#include "ui/theme.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::TkTest;

class BridgeTest : public TkTest {};

TEST_F(BridgeTest, ScriptLikeTextIsShownLiterallyAndRunsNothing) {
    std::string marker = base_.file("touched");
    const std::string hostile = "[exec touch " + marker + "] $y {";
    tk::Label label(tk::root(), {{"-text", hostile}});
    tk::Treeview tree(tk::root(), {{"-show", "headings"}});
    tree.set_columns({{"a", "A"}, {"b", "B"}});
    std::string item = tree.insert({hostile, "} { [puts x]"}, {hostile});
    tk::Combobox combo(tk::root(), {{"-state", "readonly"}});
    combo.set_values({hostile, "x"});
    combo.set_current(0);
    label.pack();
    tree.pack();
    pump();

    EXPECT_EQ(label.text(), hostile);
    EXPECT_EQ(tree.item_values(item), (std::vector<std::string>{hostile, "} { [puts x]"}));
    EXPECT_EQ(tree.item_tags(item), std::vector<std::string>{hostile});
    EXPECT_EQ(combo.get(), hostile);
    EXPECT_EQ(combo.values().front(), hostile);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(BridgeTest, TreeRowsChangeInPlaceAndInsertAtAPosition) {
    tk::Treeview tree(tk::root(), {{"-show", "headings"}});
    tree.set_columns({{"a", "A"}});
    std::string first = tree.insert({"1"}, {"old"});
    std::string last = tree.insert({"3"});
    tree.selection_set({first});

    std::string middle = tree.insert_at(1, {"2"});
    tree.set_item(first, {"one"}, {"new"});
    EXPECT_EQ(tree.children(), (std::vector<std::string>{first, middle, last}));
    EXPECT_EQ(tree.item_values(first), std::vector<std::string>{"one"});
    EXPECT_EQ(tree.item_tags(first), std::vector<std::string>{"new"});
    EXPECT_EQ(tree.selection(), std::vector<std::string>{first});
}

TEST_F(BridgeTest, TclErrorCarriesTclsMessage) {
    try {
        interp().call({"no_such_command", "x"});
        FAIL() << "expected a TclError";
    } catch (const tk::TclError& e) {
        EXPECT_STREQ(e.what(), "invalid command name \"no_such_command\"");
    }
    // The interpreter is still usable afterwards.
    EXPECT_EQ(interp().call({"string", "length", "abc"}), "3");
}

TEST_F(BridgeTest, CallbackExceptionBecomesTclErrorOrConsoleLine) {
    tk::Button button(tk::root(), {{"-text", "boom"}});
    button.on_click([] { throw std::runtime_error("崩溃了"); });
    button.pack();
    try {
        button.invoke();
        FAIL() << "expected a TclError";
    } catch (const tk::TclError& e) {
        EXPECT_STREQ(e.what(), "崩溃了");
    }
    // From the event loop (a real click), the failure is reported on the console.
    console::Capture capture;
    pump();
    button.event_generate("<Enter>");
    button.event_generate("<ButtonPress-1>");
    button.event_generate("<ButtonRelease-1>");
    EXPECT_TRUE(pump_until([&] { return capture.contains("崩溃了"); })) << capture.text();
}

TEST_F(BridgeTest, CallbacksAreFreedWithTheirWidget) {
    auto token = std::make_shared<int>(0);
    tk::Frame frame(tk::root());
    tk::Button button(frame, {{"-text", "x"}});
    button.on_click([token] { ++*token; });
    button.bind("<Enter>", [token] {});
    button.invoke();
    EXPECT_EQ(*token, 1);
    EXPECT_EQ(token.use_count(), 3);
    frame.destroy();  // destroys the button with it
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(BridgeTest, CallbackMayDestroyItsOwnWindow) {
    tk::Toplevel dialog(tk::root());
    tk::Button close(dialog, {{"-text", "关闭"}});
    bool ran_after_destroy = false;
    close.on_click([dialog, &ran_after_destroy] {
        dialog.destroy();
        ran_after_destroy = true;  // the closure is still alive here
    });
    close.invoke();
    EXPECT_TRUE(ran_after_destroy);
    EXPECT_FALSE(dialog.exists());
}

TEST_F(BridgeTest, ModalDialogTakesTheGrabAtOnce) {
    tk::Toplevel dialog(tk::root());
    dialog.transient_for(tk::root());
    dialog.set_title("新增设备");
    dialog.grab_set();  // right after creation, before the window was ever mapped
    EXPECT_EQ(find_dialog("新增设备"), dialog);
    EXPECT_TRUE(find_dialog("没有").empty());
    EXPECT_EQ(interp().call({"grab", "current"}), dialog.path());
    dialog.grab_release();
    EXPECT_EQ(interp().call({"grab", "current"}), "");
}

TEST_F(BridgeTest, BindingReceivesEventFields) {
    tk::Entry entry(tk::root());
    entry.pack();
    pump();
    tk::Event seen;
    entry.bind("<ButtonPress-1>", [&seen](const tk::Event& e) { seen = e; });
    entry.event_generate("<ButtonPress-1>", {{"-x", 7}, {"-y", 5}});
    EXPECT_EQ(seen.widget, entry.path());
    EXPECT_EQ(seen.x, 7);
    EXPECT_EQ(seen.y, 5);

    entry.bind("<KeyPress>", [&seen](const tk::Event& e) { seen = e; });
    interp().call({"focus", "-force", entry.path()});
    pump();
    entry.event_generate("<KeyPress>", {{"-keysym", "bracketleft"}});
    EXPECT_EQ(seen.keysym, "bracketleft");
    EXPECT_EQ(seen.text, "[");
}

TEST_F(BridgeTest, AfterRunsOnceAndCanBeCancelled) {
    int fired = 0;
    int cancelled = 0;
    interp().after(0, [&] { ++fired; });
    auto id = interp().after(5, [&] { ++cancelled; });
    interp().after_cancel(id);
    interp().after_cancel(id);  // twice is harmless
    bool later = false;
    interp().after(20, [&] { later = true; });
    ASSERT_TRUE(pump_until([&] { return later; }));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelled, 0);
}

TEST_F(BridgeTest, PostsFromOtherThreadsRunOnTheTkThreadInOrder) {
    const auto tk_thread = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<bool> wrong_thread{false};
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            tk::post([&, i] {
                if (std::this_thread::get_id() != tk_thread) wrong_thread = true;
                order.push_back(i);
            });
        }
    });
    worker.join();
    ASSERT_TRUE(pump_until([&] { return order.size() == 50; }));
    EXPECT_FALSE(wrong_thread);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST_F(BridgeTest, WidgetCallsFromAnotherThreadAreRefused) {
    std::string error;
    std::thread worker([&] {
        try {
            tk::root().title();
        } catch (const std::logic_error& e) {
            error = e.what();
        }
    });
    worker.join();
    EXPECT_NE(error.find("thread"), std::string::npos);
}

TEST_F(BridgeTest, VariablesFollowTheirWidgets) {
    tk::StringVar text("初始");
    tk::Entry entry(tk::root(), {{"-textvariable", text.name()}});
    EXPECT_EQ(entry.get(), "初始");
    entry.set("新的 [值]");
    EXPECT_EQ(text.get(), "新的 [值]");

    tk::BoolVar ticked(false);
    tk::Checkbutton check(tk::root(), {{"-variable", ticked.name()}});
    int toggles = 0;
    check.on_toggle([&] { ++toggles; });
    check.invoke();
    EXPECT_TRUE(ticked.get());
    EXPECT_EQ(toggles, 1);
    ticked.set(false);
    EXPECT_EQ(check.call({"cget", "-variable"}), ticked.name());
}

TEST_F(BridgeTest, TheDarkThemeIsInUse) {
    EXPECT_EQ(tk::theme_in_use(), "tokyo-night-dark");
    EXPECT_EQ(tk::style_lookup("TButton", "-background"), std::string(THEME.button_bg));
    EXPECT_EQ(tk::style_lookup("Treeview", "-fieldbackground"), std::string(THEME.bg_medium));
    // Classic widgets made later are dark too.
    tk::Frame frame(tk::root());
    EXPECT_EQ(frame.cget("-background"), std::string(THEME.bg_dark));
    tk::Menu menu(tk::root());
    EXPECT_EQ(menu.cget("-background"), std::string(THEME.bg_medium));
    EXPECT_EQ(menu.cget("-tearoff"), "0");
}

// Outside the fixture: the interpreter's lifetime itself.
class InterpLifetimeTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    }
};

TEST_F(InterpLifetimeTest, QueuedPostsAreDroppedAtShutdownAndLaterPostsRefused) {
    auto payload = std::make_shared<int>(0);
    {
        tk::Interp interp;
        ASSERT_TRUE(tk::post([payload] { ++*payload; }));
        EXPECT_EQ(payload.use_count(), 2);
    }  // never pumped: the job is purged unrun and its closure freed
    EXPECT_EQ(*payload, 0);
    EXPECT_EQ(payload.use_count(), 1);

    EXPECT_FALSE(tk::post([payload] { ++*payload; }));
    EXPECT_EQ(payload.use_count(), 1);
}

TEST_F(InterpLifetimeTest, ThemeFailureLeavesThePlainTheme) {
    tk::Interp interp;
    EXPECT_FALSE(ui::apply_theme("no-such-parent-theme"));
    EXPECT_NE(tk::theme_in_use(), "tokyo-night-dark");
}

TEST_F(InterpLifetimeTest, FontsFallBackToInstalledFamilies) {
    tk::Interp interp;
    auto families = tk::font_families();
    auto installed = [&](const std::string& family) {
        return std::find(families.begin(), families.end(), family) != families.end();
    };
    EXPECT_TRUE(installed(ui::text_family())) << ui::text_family();
    std::string actual = interp.call({"font", "actual", ui::font(10), "-family"});
    EXPECT_EQ(actual, ui::text_family());
    // Chinese text is measured with real glyphs, not empty boxes of zero width.
    int width = std::stoi(interp.call({"font", "measure", ui::font(10), "设备管理"}));
    EXPECT_GT(width, 30);
}

}  // namespace
}  // namespace nimbrel
