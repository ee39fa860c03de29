// `make screenshots`: PNGs of the application under Xvfb, for people to look at (README).
#include <gtest/gtest.h>

#include "support/ui_fixture.hpp"
#include "ui/main_window.hpp"

namespace nimbrel {
namespace {

class Screenshots : public testing::UiTest {};

TEST_F(Screenshots, MainWindow) {
    // The clock and the engine state are on screen.
    ASSERT_TRUE(pump_until([&] { return status_text("monitor") != "监控引擎: 启动中..."; }));
    take_screenshot("main_window.png");
}

// Tk's own message box under the dark theme, over the main window.
TEST_F(Screenshots, MessageBox) {
    if (std::getenv("NIMBREL_SCREENSHOTS") == nullptr) GTEST_SKIP() << "make screenshots";
    ui::install_dialogs(nullptr);  // the real tk_messageBox
    bool shot = false;
    tk::after(300, [&] {
        tk::Widget box(".__tk__messagebox");
        take_screenshot("message_box.png", box);
        shot = true;
        tk::Button(".__tk__messagebox.ok").invoke();
    });
    invoke_menu("帮助", "关于");
    EXPECT_TRUE(shot);
    ui::install_dialogs(&dialogs());
}

}  // namespace
}  // namespace nimbrel
