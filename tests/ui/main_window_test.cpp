// The main window: routing, sidebar looks, status bar, engine notifications, close sequence.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "app/services.hpp"
#include "config.hpp"
#include "core/collection/heartbeat.hpp"
#include "core/collection/observer.hpp"
#include "core/logger.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "database/search_index.hpp"
#include "support/ui_fixture.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/main_window.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

using testing::UiTest;

// ---- Fake pages --------------------------------------------------------------------------

struct FakeState {
    // Counters and failure switches of one fake page. They live outside the page object, so a test
    // can set fail_build before the page exists and read the counts whether or not a page was ever
    // built.
    int built = 0;
    int refreshed = 0;
    int exported = 0;
    int diagnosed = 0;
    bool fail_build = false;
    bool fail_refresh = false;
};
std::array<FakeState, 8> fakes;

// Implements both the export and the diagnosis interface, so the same class can stand behind
// whichever route a menu command targets. All it does is count calls in its entry of fakes.
class FakePage : public ui::Page, public ui::ExportingPage, public ui::DiagnosingPage {
  public:
    FakePage(const tk::Frame& parent, int index) : index_(index) {
        // Throws before any widget is made and before built is counted, so a failed attempt leaves
        // built unchanged. The retry test relies on this when it expects built to be 1 after one
        // failure and one success.
        if (fakes[index].fail_build) throw std::runtime_error("构造失败");
        frame_ = tk::Frame(parent, {{"-background", THEME.bg_dark}});
        tk::Label(frame_, {{"-text", "fake page " + std::to_string(index)}}).pack();
        ++fakes[index].built;
    }
    tk::Frame get_frame() override { return frame_; }
    void refresh() override {
        // Counted before the throw, so a refresh that fails is still seen as a call.
        ++fakes[index_].refreshed;
        if (fakes[index_].fail_refresh) throw std::runtime_error("刷新失败");
    }
    void do_export() override { ++fakes[index_].exported; }
    void run_full_diagnosis() override { ++fakes[index_].diagnosed; }

  private:
    int index_;
    tk::Frame frame_;
};

// The index is a template argument, so each route gets its own plain function with the constructor
// signature of the table and no state to carry along.
template <int N>
std::unique_ptr<ui::Page> make_fake(const tk::Frame& parent) {
    return std::make_unique<FakePage>(parent, N);
}

// Index of each key in the table below (and in `fakes`).
enum { kDevice, kMonitor, kDiagnosis, kHeal, kAlarm, kStats, kLog, kSettings };

// The heal row has a null constructor on purpose: visiting it must take the failure path. The
// other rows reach their counters through the enum value given to make_fake, not through their
// position here.
const std::array<ui::PageRoute, 8> kFakeRoutes{{
    {"device", "device_page", "DevicePage", "设备管理", "▣", make_fake<kDevice>},
    {"monitor", "monitor_page", "MonitorPage", "实时监控", "◈", make_fake<kMonitor>},
    {"diagnosis", "diagnosis_page", "DiagnosisPage", "AI诊断", "✦", make_fake<kDiagnosis>},
    {"heal", "heal_page", "HealPage", "自愈中心", "✚", nullptr},
    {"alarm", "alarm_page", "AlarmPage", "告警管理", "⚠", make_fake<kAlarm>},
    {"stats", "stats_page", "StatsPage", "数据统计", "▦", make_fake<kStats>},
    {"log", "log_page", "LogPage", "日志查询", "≡", make_fake<kLog>},
    {"settings", "settings_page", "SettingsPage", "系统设置", "⚙", make_fake<kSettings>},
}};

class MainWindowTest : public UiTest {
  protected:
    // The counters are global and outlive a test, so they are cleared first. Cleared after the
    // base set-up, they would lose whatever that set-up had already counted.
    void SetUp() override {
        fakes = {};
        UiTest::SetUp();
    }
    std::span<const ui::PageRoute> routes() override { return std::span(kFakeRoutes); }

    // Reads one option of one widget in a sidebar entry. The text label is the default, so "label"
    // needs no branch of its own.
    std::string nav_colour(const std::string& key, const std::string& part,
                           const std::string& option = "-background") {
        const ui::NavWidgets& w = window().get_nav_items_widgets().at(key);
        tk::Widget widget = w.label;
        if (part == "frame") widget = w.frame;
        if (part == "indicator") widget = w.indicator;
        if (part == "icon") widget = w.icon;
        if (part == "inner") widget = w.inner;
        return widget.cget(option);
    }
    // Every job posted before this call has run once it returns.
    void drain_posts() {
        // Posted jobs run in the order they were posted, so when this last one has set its flag
        // the earlier ones are done. The flag is a local captured by reference, which is why the
        // function waits for it here.
        bool done = false;
        tk::post([&done] { done = true; });
        ASSERT_TRUE(pump_until([&] { return done; }));
    }
};

TEST_F(MainWindowTest, WindowTitleSizeAndDevicePageAtStart) {
    EXPECT_EQ(window().get_root().title(), "Nimbrel  v1.0.0");
    EXPECT_EQ(interp().call({"wm", "minsize", "."}), "1100 680");
    ASSERT_TRUE(pump_until([&] { return tk::root().winfo("width") == "1280"; }));
    // Centred on the 1600 x 1000 screen of the test display.
    ASSERT_TRUE(pump_until([&] { return tk::root().winfo("x") == "160"; }))
        << tk::root().winfo("x");
    // The position follows from the screen and window sizes: (1600 - 1280) / 2 = 160 and (1000 -
    // 800) / 2 = 100.
    EXPECT_EQ(interp().call({"wm", "geometry", "."}), "1280x800+160+100");
    EXPECT_EQ(window().get_current_page(), "device");
    EXPECT_EQ(fakes[kDevice].built, 1);
    EXPECT_EQ(fakes[kDevice].refreshed, 1);
    EXPECT_EQ(window().get_sidebar_frame().winfo("width"), "210");
    EXPECT_EQ(window().get_statusbar_frame().winfo("height"), "32");
}

TEST_F(MainWindowTest, RoutingBuildsOnceAndRefreshesOnEveryVisit) {
    tk::Widget device_frame = window().get_current_page_frame();
    window().show_page("device");  // already shown: nothing at all
    EXPECT_EQ(fakes[kDevice].refreshed, 1);
    EXPECT_EQ(window().get_current_page_frame(), device_frame);

    window().show_page("stats");
    EXPECT_EQ(fakes[kStats].built, 1);
    EXPECT_EQ(fakes[kStats].refreshed, 1);
    // A hidden page is no longer both mapped and managed by pack. Its frame still exists, which
    // lets the return visit below show the same frame with built still at 1 while refreshed goes
    // to 2.
    EXPECT_FALSE(device_frame.is_mapped() && device_frame.winfo("manager") == "pack");
    EXPECT_TRUE(device_frame.exists());  // hidden, kept

    window().show_page("device");
    EXPECT_EQ(fakes[kDevice].built, 1);
    EXPECT_EQ(fakes[kDevice].refreshed, 2);
    EXPECT_EQ(window().get_current_page_frame(), device_frame);
    EXPECT_EQ(device_frame.winfo("manager"), "pack");
}

TEST_F(MainWindowTest, UnknownKeyChangesNothing) {
    console::Capture capture;
    tk::Widget before = window().get_current_page_frame();
    window().show_page("nope");
    EXPECT_TRUE(capture.contains("[主窗口] 未知页面: nope"));
    EXPECT_EQ(window().get_current_page(), "device");
    EXPECT_EQ(window().get_current_page_frame(), before);
    // The key is rejected before anything is switched, so the sidebar highlight stays on the old
    // page as well.
    EXPECT_EQ(nav_colour("device", "indicator"), std::string(THEME.accent));
}

TEST_F(MainWindowTest, FailingPageShowsRedFrameAndIsRetried) {
    fakes[kAlarm].fail_build = true;
    console::Capture capture;
    window().show_page("alarm");
    EXPECT_TRUE(capture.contains("[主窗口] 创建页面失败 alarm: 构造失败")) << capture.text();
    // The route becomes the current one although it has no page object: page() gives null, and the
    // current frame is the failure frame. Code that wants the page behind the current key must
    // allow for that null.
    EXPECT_EQ(window().page("alarm"), nullptr);
    EXPECT_EQ(window().get_current_page(), "alarm");
    tk::Widget failure = window().get_current_page_frame();
    tk::Widget label = find_by_text(failure, "❌ 页面加载失败: alarm");
    EXPECT_EQ(label.cget("-foreground"), std::string(THEME.fg_red));
    EXPECT_EQ(label.cget("-background"), std::string(THEME.bg_dark));
    EXPECT_EQ(
        interp().call({"place", "info", label.path()}).find("-anchor center") != std::string::npos,
        true);
    EXPECT_EQ(nav_colour("alarm", "indicator"), std::string(THEME.accent));

    // The next visit tries again, and now succeeds.
    fakes[kAlarm].fail_build = false;
    window().show_page("device");
    // Unlike the frame of a built page, the failure frame is destroyed on leaving. No page is kept
    // for the key either, so the next visit calls the constructor again.
    EXPECT_FALSE(failure.exists());
    window().show_page("alarm");
    EXPECT_EQ(fakes[kAlarm].built, 1);
    EXPECT_EQ(fakes[kAlarm].refreshed, 1);
    EXPECT_NE(window().page("alarm"), nullptr);
}

TEST_F(MainWindowTest, RouteWithoutConstructorShowsFailureFrame) {
    console::Capture capture;
    window().show_page("heal");
    // Only the prefix is checked, because this route has no constructor whose own error text could
    // be expected after the colon.
    EXPECT_TRUE(capture.contains("[主窗口] 创建页面失败 heal: ")) << capture.text();
    find_by_text(window().get_current_page_frame(), "❌ 页面加载失败: heal");
}

TEST_F(MainWindowTest, RefreshFailureIsReportedAndPageStillShown) {
    fakes[kStats].fail_refresh = true;
    console::Capture capture;
    window().show_page("stats");
    EXPECT_TRUE(capture.contains("[主窗口] 页面刷新异常: 刷新失败"));
    EXPECT_EQ(window().get_current_page(), "stats");
    // The page was built before its refresh threw, so it is kept and shown; only a failure in the
    // constructor leads to the red frame.
    EXPECT_NE(window().page("stats"), nullptr);
}

TEST_F(MainWindowTest, SidebarEntryClickShowsItsPage) {
    const ui::NavWidgets& log = window().get_nav_items_widgets().at("log");
    // Tk delivers a click to the widget under the pointer and not to its parent frame, so the text
    // and the icon each have to react. One is tried here and the other below.
    invoke(log.label);
    EXPECT_EQ(window().get_current_page(), "log");
    invoke(window().get_nav_items_widgets().at("monitor").icon);
    EXPECT_EQ(window().get_current_page(), "monitor");
}

TEST_F(MainWindowTest, NavLooksOnEnterLeaveAndActive) {
    const std::string sidebar(THEME.sidebar_bg), light(THEME.bg_light);
    // Normal.
    EXPECT_EQ(nav_colour("alarm", "frame"), sidebar);
    EXPECT_EQ(nav_colour("alarm", "label", "-foreground"), std::string(THEME.fg_muted));
    // Hover on another entry.
    generate(window().get_nav_items_widgets().at("alarm").label, "<Enter>");
    EXPECT_EQ(nav_colour("alarm", "frame"), light);
    EXPECT_EQ(nav_colour("alarm", "indicator"), light);
    EXPECT_EQ(nav_colour("alarm", "icon", "-foreground"), std::string(THEME.fg_blue));
    EXPECT_EQ(nav_colour("alarm", "label", "-foreground"), std::string(THEME.fg_white));
    EXPECT_EQ(nav_colour("alarm", "label"), light);
    EXPECT_EQ(nav_colour("alarm", "frame", "-cursor"), "hand2");
    // No darker block between the glyph and the text.
    EXPECT_EQ(nav_colour("alarm", "inner"), light);
    generate(window().get_nav_items_widgets().at("alarm").label, "<Leave>");
    EXPECT_EQ(nav_colour("alarm", "frame"), sidebar);
    EXPECT_EQ(nav_colour("alarm", "icon", "-foreground"), std::string(THEME.fg_muted));
    // The active entry keeps its look under the pointer and after it leaves.
    for (const char* event : {"<Enter>", "<Leave>"}) {
        generate(window().get_nav_items_widgets().at("device").frame, event);
        EXPECT_EQ(nav_colour("device", "indicator"), std::string(THEME.accent));
        EXPECT_EQ(nav_colour("device", "icon", "-foreground"), std::string(THEME.accent));
        EXPECT_EQ(nav_colour("device", "frame"), light);
    }
    // Showing a page ends a hover look elsewhere.
    generate(window().get_nav_items_widgets().at("stats").icon, "<Enter>");
    window().show_page("log");
    EXPECT_EQ(nav_colour("stats", "frame"), sidebar);
    EXPECT_EQ(nav_colour("device", "indicator"), sidebar);
    EXPECT_EQ(nav_colour("log", "indicator"), std::string(THEME.accent));
}

TEST_F(MainWindowTest, StatusBarFollowsTheEngine) {
    EXPECT_EQ(status_text("db"), "数据库: 已连接");
    EXPECT_EQ(status_colour("db"), std::string(THEME.fg_green));
    // This test has not pumped any events yet, so the starting text still stands. The wait below
    // lets the window's own update replace it.
    EXPECT_EQ(status_text("monitor"), "监控引擎: 启动中...");
    EXPECT_EQ(status_colour("monitor"), std::string(THEME.fg_yellow));
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
    EXPECT_EQ(status_text("monitor"), "监控引擎: 运行中（间隔 5.0 秒）");
    EXPECT_EQ(status_colour("monitor"), std::string(THEME.fg_green));

    get_monitor_engine().stop();
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") == "监控引擎: 已停止"; }));
    EXPECT_EQ(status_colour("monitor"), std::string(THEME.fg_red));

    // The interval is set while the engine is stopped, and the status after the restart must show
    // the new value, with one decimal.
    get_monitor_engine().set_interval(2.5);
    get_monitor_engine().start();
    ASSERT_TRUE(
        pump_until([&] { return status_text("monitor") == "监控引擎: 运行中（间隔 2.5 秒）"; }));
    EXPECT_EQ(status_colour("monitor"), std::string(THEME.fg_green));
}

// While the collection's cycles take longer than the interval, the engine's status says so
// with the last cycle's length; once they keep it again, the plain text is back.
TEST_F(MainWindowTest, StatusBarSaysWhenTheCollectionCannotKeepItsInterval) {
    // Makes a cycle too long by sleeping 1300 ms in its end notification, against an interval of
    // 1000 ms set below. The flag is atomic because the test thread clears it while the collection
    // reads it.
    struct SlowObserver : collection::CycleObserver {
        std::atomic<bool> slow{true};
        void cycle_finished(const collection::CycleResult&) override {
            if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        }
    };
    auto observer = std::make_shared<SlowObserver>();
    get_monitor_engine().add_observer(observer);
    get_monitor_engine().set_interval(1.0);
    // The round brackets in the status text are full-width characters and match literally; the one
    // ASCII pair captures the seconds of the last cycle. The dot in the interval is escaped so
    // that it matches only a dot.
    const std::regex lagging(
        R"(监控引擎: 运行中（间隔 1\.0 秒）  ⚠ 采集跟不上间隔（上一轮 (\d+\.\d) 秒）)");
    ASSERT_TRUE(pump_until([&] { return std::regex_match(status_text("monitor"), lagging); },
                           std::chrono::seconds(30)))
        << status_text("monitor");
    std::smatch seconds;
    // The text is copied to a named string because std::smatch keeps iterators into the string it
    // matched; with a temporary they would dangle by the time seconds[1] is read.
    const std::string text = status_text("monitor");
    ASSERT_TRUE(std::regex_match(text, seconds, lagging));
    // The sleep alone takes 1.3 seconds, so that is the lower bound: a cycle of 1.32 seconds is
    // shown as 1.3 and still passes. There is no upper bound, as a busy machine may take longer.
    EXPECT_GE(std::stod(seconds[1].str()), 1.3);
    EXPECT_EQ(status_colour("monitor"), std::string(THEME.fg_yellow));

    observer->slow.store(false);
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") == "监控引擎: 运行中（间隔 1.0 秒）"; },
                           std::chrono::seconds(30)))
        << status_text("monitor");
    EXPECT_EQ(status_colour("monitor"), std::string(THEME.fg_green));
}

TEST_F(MainWindowTest, ClockShowsSecondsAndAdvances) {
    std::string first = status_text("time");
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << first;
    // Waits for the text to change instead of comparing it with the current time, which could move
    // on to the next second between the two readings.
    EXPECT_TRUE(pump_until([&] { return status_text("time") != first; }));
}

TEST_F(MainWindowTest, NotificationRefreshesOnlyTheShownMonitorPage) {
    get_monitor_engine().stop();  // only the notifications sent here
    window().show_page("monitor");
    window().show_page("device");
    // The baseline is taken after both visits, because showing the monitor page refreshes it too.
    // The page is now built but hidden, so a notification must leave the count alone.
    int refreshed = fakes[kMonitor].refreshed;
    // The notification is sent from another thread, as the engine would do. The join makes sure
    // that anything it posts is queued before drain_posts adds its own job, so the check that
    // follows cannot come too early.
    std::thread([&] { window()._on_monitor_data_update(); }).join();
    drain_posts();
    EXPECT_EQ(fakes[kMonitor].refreshed, refreshed);

    window().show_page("monitor");
    // Showing the page has just refreshed it, so the count is read again; the notification must
    // then add exactly one.
    refreshed = fakes[kMonitor].refreshed;
    std::thread([&] { window()._on_monitor_data_update(); }).join();
    drain_posts();
    EXPECT_EQ(fakes[kMonitor].refreshed, refreshed + 1);
}

TEST_F(MainWindowTest, EngineCyclesRefreshTheShownMonitorPage) {
    window().show_page("monitor");
    get_monitor_engine().set_interval(1.0);
    int refreshed = fakes[kMonitor].refreshed;
    // Two further refreshes are required, so one left over from an earlier cycle is not enough. At
    // one cycle a second, 15 seconds leaves ample room.
    EXPECT_TRUE(pump_until([&] { return fakes[kMonitor].refreshed >= refreshed + 2; },
                           std::chrono::seconds(15)));
}

TEST_F(MainWindowTest, CancelledCloseKeepsEverything) {
    dialogs().answers = {false};
    window()._on_window_close();
    ASSERT_EQ(dialogs().messages.size(), 1u);
    EXPECT_EQ(dialogs().messages[0].kind, ui::MessageKind::ok_cancel);
    EXPECT_EQ(dialogs().messages[0].title, "退出");
    EXPECT_EQ(dialogs().messages[0].text, "确定要退出 Nimbrel 吗？");
    EXPECT_TRUE(interp().root_exists());
    EXPECT_TRUE(get_monitor_engine().is_running());
    // The query shows that the database is still open: it finds the 30 devices, whereas the
    // confirmed close below leaves queries empty.
    EXPECT_EQ(get_db().query("SELECT COUNT(*) AS n FROM devices").front().get_int("n"), 30);
}

TEST_F(MainWindowTest, ConfirmedCloseStopsEngineClosesDatabaseDestroysWindow) {
    dialogs().answers = {true};
    console::Capture capture;
    window()._on_window_close();
    EXPECT_FALSE(interp().root_exists());
    EXPECT_FALSE(get_monitor_engine().is_running());
    EXPECT_TRUE(capture.contains("[监控引擎] 采集线程已停止"));
    // An open database would return one row for this query. After the close a query gives an empty
    // result and does not throw.
    EXPECT_TRUE(get_db().query("SELECT 1").empty());  // closed
    pump();  // timers left behind find no window and do nothing
    EXPECT_FALSE(capture.contains("[界面]")) << capture.text();
    EXPECT_FALSE(capture.contains("[主窗口]")) << capture.text();
}

TEST_F(MainWindowTest, WindowManagerCloseAsksFirst) {
    dialogs().answers = {false};
    interp().call({"wm", "protocol", ".", "WM_DELETE_WINDOW"});  // the handler is installed
    // Called without a script, wm protocol returns the one that is installed. It is then run as a
    // single word, as the window manager's close button would trigger it.
    std::string handler = interp().call({"wm", "protocol", ".", "WM_DELETE_WINDOW"});
    interp().call({handler});
    EXPECT_TRUE(dialogs().saw("退出"));
    EXPECT_TRUE(interp().root_exists());
}

TEST_F(MainWindowTest, ControlQAsksFromMainWindowAndFromDialogs) {
    press_control_key(window().get_content_frame(), "q");
    EXPECT_EQ(dialogs().count("退出"), 1);

    // A dialog is a toplevel of its own, and a binding on the main window does not reach the
    // widgets inside it. The key therefore has to be tried from an entry there as well.
    tk::Toplevel dialog(tk::root());
    tk::Entry entry(dialog);
    entry.pack();
    pump();
    press_control_key(entry, "q");
    EXPECT_EQ(dialogs().count("退出"), 2);

    // Inside an open message box too: the question follows the box, never on top of it.
    dialogs().while_open = [&](const ui::Message&) {
        press_control_key(window().get_content_frame(), "q");
        press_control_key(window().get_content_frame(), "q");  // asked once all the same
        EXPECT_EQ(dialogs().count("退出"), 2);
    };
    invoke_menu("帮助", "关于");
    EXPECT_EQ(dialogs().count("关于"), 1);
    EXPECT_TRUE(pump_until([&] { return dialogs().count("退出") == 3; }));
    // Events are pumped once more after the question was seen, so a second one caused by the
    // second key press would have had its chance to appear.
    pump();
    EXPECT_EQ(dialogs().count("退出"), 3);
    EXPECT_EQ(dialogs().last()->title, "退出");
    EXPECT_TRUE(interp().root_exists());  // every exit question was cancelled
}

// A task ends while the exit question is up (its done function runs in the question's event
// loop): its box must not open on top of the question. Tk's message box is one window per
// parent, so it would destroy the question and leave the window under a dead grab.
TEST_F(MainWindowTest, ATaskEndingDuringTheExitQuestionOpensNoBoxOnTopOfIt) {
    // The cancelled pass comes first because the confirmed one destroys the window, and both
    // passes share the same fixture.
    for (bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "cancelled");
        dialogs().clear();
        ui::BackgroundTask task;
        // Holds the worker until the question is open, so the task is certain to end during it and
        // not before.
        std::atomic<bool> release{false};
        bool refreshed = false;
        ASSERT_TRUE(task.start(
            [&](const ui::BackgroundTask::Run&) {
                while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            [&](const ui::BackgroundTask::Outcome&) {
                ui::dialogs().show_info("自愈完成", "共 500 条故障，自愈成功 500 条");
                // Reaching this line shows that show_info returned at once instead of blocking:
                // the done function finishes even though its box is held back.
                refreshed = true;  // what the page does after its box
            }));
        dialogs().answers = {confirmed};
        dialogs().while_open = [&](const ui::Message&) {
            release = true;
            // Pumping events here plays the part of the event loop a real message box runs, and it
            // is in this loop that the task's done function is called.
            EXPECT_TRUE(pump_until([&] { return !task.running(); }));
            EXPECT_TRUE(refreshed);
        };
        console::Capture capture;
        window()._on_window_close();
        // Only the question itself was opened; the task's box is absent from the list at this
        // point in both passes.
        ASSERT_EQ(dialogs().messages.size(), 1u);
        EXPECT_EQ(dialogs().messages[0].title, "退出");
        if (confirmed) {
            // With the window gone there is nowhere left to show the outcome, so it goes to the
            // console. The second pump proves that no box turns up later.
            EXPECT_FALSE(interp().root_exists());
            EXPECT_TRUE(capture.contains("[界面] 自愈完成: 共 500 条故障，自愈成功 500 条"));
            pump();
            EXPECT_EQ(dialogs().messages.size(), 1u);
        } else {
            // Cancelled: the outcome is shown once the question has closed.
            EXPECT_TRUE(pump_until([&] { return dialogs().saw("自愈完成"); }));
            EXPECT_TRUE(interp().root_exists());
        }
    }
}

// The other order: the close button is pressed while a task's box is up. The question waits
// for that box; what its caller does after the box still finds the window.
TEST_F(MainWindowTest, CloseDuringATaskBoxWaitsForTheBox) {
    dialogs().answers = {true};
    dialogs().while_open = [&](const ui::Message&) { window()._on_window_close(); };
    ui::dialogs().show_info("自愈完成", "共 1 条故障，自愈成功 1 条");
    // show_info has returned and the question has not been asked yet, so the code after the box
    // still runs with a live window. The question then comes from the event loop, where the queued
    // answer confirms it.
    EXPECT_TRUE(interp().root_exists());
    EXPECT_EQ(dialogs().count("退出"), 0);
    EXPECT_TRUE(pump_until([&] { return !interp().root_exists(); }));
    EXPECT_EQ(dialogs().count("退出"), 1);
}

TEST_F(MainWindowTest, PageCommandsShowThePageThenCallIt) {
    invoke_menu("文件", "导出操作日志");
    EXPECT_EQ(window().get_current_page(), "log");
    EXPECT_EQ(fakes[kLog].built, 1);
    // Showing the page for the command already loads it, so the export must not cause a second
    // refresh.
    EXPECT_EQ(fakes[kLog].refreshed, 1);
    EXPECT_EQ(fakes[kLog].exported, 1);

    invoke_menu("文件", "导出故障记录");  // never visited before
    EXPECT_EQ(window().get_current_page(), "alarm");
    EXPECT_EQ(fakes[kAlarm].built, 1);
    EXPECT_EQ(fakes[kAlarm].exported, 1);

    // show_page does nothing for a page that is already shown, so this command has to refresh it
    // by itself: the count goes from 1, from the visit above, to 2.
    invoke_menu("操作", "立即扫描告警");  // already shown: reloaded anyway
    EXPECT_EQ(fakes[kAlarm].refreshed, 2);

    invoke_menu("操作", "全量 AI 诊断");
    EXPECT_EQ(window().get_current_page(), "diagnosis");
    EXPECT_EQ(fakes[kDiagnosis].diagnosed, 1);

    invoke_menu("操作", "打开系统设置");
    EXPECT_EQ(window().get_current_page(), "settings");
    EXPECT_EQ(fakes[kSettings].refreshed, 1);
    EXPECT_TRUE(dialogs().messages.empty());
}

TEST_F(MainWindowTest, PageCommandWhosePageCannotBeBuiltShowsTheFailureFrame) {
    fakes[kLog].fail_build = true;
    console::Capture quiet;
    invoke_menu("文件", "导出操作日志");
    EXPECT_EQ(window().get_current_page(), "log");
    // There is no page object to call, so the command ends after showing the failure frame. No
    // message box repeats the error.
    EXPECT_EQ(fakes[kLog].exported, 0);
    find_by_text(window().get_current_page_frame(), "❌ 页面加载失败: log");
    EXPECT_TRUE(dialogs().messages.empty());
}

// The window as the collector service's viewer: no engine, the collector's heartbeat in the
// status bar, and an exit question that says the collection goes on.
class ViewerWindowTest : public MainWindowTest {
  protected:
    bool as_viewer() override { return true; }
    // Whole seconds since the epoch, the unit in which this test fills and compares the
    // heartbeat's times.
    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

TEST_F(ViewerWindowTest, StatusBarFollowsTheCollectorsHeartbeat) {
    collection::Heartbeat beat;
    beat.host = "采集机-01";
    beat.version = "v1.0.0";
    beat.pid = 4242;
    // Start and last beat are both now, so the collector counts as alive when the window first
    // reads the row.
    beat.started_at = beat.beat_at = now();
    beat.interval = 5.0;
    ASSERT_TRUE(collection::write_heartbeat_start(get_db(), beat));
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
    EXPECT_EQ(status_text("monitor"), "采集服务: 运行中（主机 采集机-01，间隔 5.0 秒）");
    EXPECT_EQ(status_colour("monitor"), std::string(THEME.fg_green));
    EXPECT_FALSE(get_monitor_engine().is_running());

    // Nothing heard for more than three intervals: red, with the last beat's time.
    const std::int64_t last = now() - 16;
    get_db().execute("UPDATE collector_heartbeat SET beat_at = ?", {last});
    ASSERT_TRUE(pump_until([&] { return status_text("monitor").starts_with("⚠"); }));
    EXPECT_EQ(status_text("monitor"),
              "⚠ 采集服务无响应，最后心跳 " +
                  local_time::format(local_time::Clock::from_time_t(static_cast<std::time_t>(last))));
    EXPECT_EQ(status_colour("monitor"), std::string(THEME.fg_red));

    // 启动采集 from a page starts nothing here.
    console::Capture capture;
    // In the viewer a call to start() is refused with a console message; it neither throws nor
    // starts collecting.
    get_monitor_engine().start();
    EXPECT_FALSE(get_monitor_engine().is_running());
    EXPECT_TRUE(capture.contains("[监控引擎] 采集服务正在采集此数据库，本窗口不采集"));
}

TEST_F(ViewerWindowTest, ExitSaysTheCollectionGoesOn) {
    dialogs().answers = {false};
    window()._on_window_close();
    ASSERT_EQ(dialogs().messages.size(), 1u);
    EXPECT_EQ(dialogs().messages[0].title, "退出");
    EXPECT_EQ(dialogs().messages[0].text,
              "确定要退出 Nimbrel 吗？\n\n采集服务继续在后台采集，退出只关闭本窗口。");
    EXPECT_TRUE(interp().root_exists());
}

// A file migrated at this start has the rows from before outside its search index; the window
// fills it in the background, and the keyword search finds them (by LIKE until then).
class SearchIndexFillTest : public testing::TkTest {};

TEST_F(SearchIndexFillTest, TheWindowFillsTheIndexOfTheRowsFromBefore) {
    create_demo_data();
    OperationLogger logs;
    logs.log_operation("配置", "修改采集间隔关键字", "管理员");
    // As the migration leaves an older file: the index empty, every row still to be indexed.
    for (const auto& searched : search_index::SEARCHED_TABLES) {
        // 'delete-all' is a special command of SQLite's FTS5, given by inserting into the column
        // named after the index itself. It empties the index and leaves the searched table's rows
        // alone.
        ASSERT_GE(get_db().execute(
                      fmt::format("INSERT INTO {0} ({0}) VALUES ('delete-all')", searched.index)),
                  0);
        // Marks the rows up to the highest id as still to be indexed: with ids 1 to 12 the mark is
        // 12, and for an empty table IFNULL gives 0. A table name cannot be bound as a parameter
        // in FROM, so it is formatted in, while the compared value is bound.
        ASSERT_GE(
            get_db().execute(fmt::format("UPDATE search_fill SET unfilled_to = "
                                         "(SELECT IFNULL(MAX(id), 0) FROM {}) WHERE table_name = ?",
                                         searched.table),
                             {searched.table}),
            0);
    }
    ASSERT_FALSE(search_index::ready(get_db(), search_index::OPERATION_LOGS));
    // The search must already find the row without the index. The count is kept and compared after
    // the fill, so a row lost or doubled by the switch to the index would show.
    const std::size_t found = logs.query_operation_logs({}, {}, {}, "采集间隔", 10'000).size();
    ASSERT_EQ(found, 1u);

    console::Capture out;
    app::AppServices services;
    // The window is created before the services start, so it is there for their first reports.
    // Holding it by pointer lets the test destroy it before stopping the services it was given.
    auto window = std::make_unique<ui::MainWindow>(tk::root(), services, std::span(kFakeRoutes));
    services.start();
    EXPECT_TRUE(pump_until([] {
        return search_index::ready(get_db(), search_index::OPERATION_LOGS) &&
               search_index::ready(get_db(), search_index::FAULT_RECORDS);
    }));
    EXPECT_TRUE(pump_until([&] { return out.contains("[数据库] ✅ 搜索索引已建立"); }))
        << out.text();
    EXPECT_EQ(logs.query_operation_logs({}, {}, {}, "采集间隔", 10'000).size(), found);
    window.reset();
    services.stop();
}

// The services' fill of the roll-ups runs on their thread; the window shows its progress in the
// status bar and clears it when the fill has ended.
class HistoryStatusTest : public testing::TkTest {};

TEST_F(HistoryStatusTest, TheStatusBarShowsTheRollupFillWhileItRuns) {
    create_demo_data();
    // The recursive query counts from 1 to 50000, the last step being 49999 + 1, and inserts one
    // reading for each number. This gives the fill past data to work through.
    ASSERT_GE(get_db().execute(
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                  "INSERT INTO monitor_data (device_id, cpu_temp, timestamp) "
                  "SELECT 1, 50.0, '2024-01-01 12:00:00' FROM n"),
              0);
    console::Capture quiet;
    app::AppServices services;
    auto window = std::make_unique<ui::MainWindow>(tk::root(), services, std::span(kFakeRoutes));
    // Registered after the window's: holds the fill at its first report until the window has
    // shown it.
    std::atomic<bool> shown{false};
    std::atomic<bool> held{false};
    services.on_progress([&](const std::string&) {
        // exchange returns the previous value, so only the first report goes on to wait; later
        // ones return at once and the fill runs freely.
        if (held.exchange(true)) return;
        // The wait has a deadline, so the services' thread cannot be blocked for good if the label
        // never changes.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!shown && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    services.start();
    const tk::Label& label = window->get_status_labels().at("history");
    // rfind with position 0 tests for a prefix; the progress after it changes and is not checked.
    EXPECT_TRUE(pump_until([&] { return label.text().rfind("历史汇总: 生成中 ", 0) == 0; }))
        << label.text();
    // Runs even if the check above failed, since EXPECT does not leave the test, and so releases
    // the waiting fill.
    shown = true;
    EXPECT_TRUE(pump_until([&] {
        return quiet.contains("[数据库] ✅ 历史汇总已生成") && label.text().empty();
    })) << label.text();
    // The label reference is dead from here on. The services are declared before the two flags and
    // would be destroyed after them, so stop() is called while the flags their callback uses still
    // exist.
    window.reset();
    services.stop();
}

}  // namespace
}  // namespace nimbrel
