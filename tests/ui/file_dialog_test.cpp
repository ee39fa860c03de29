// Tk's own save-file dialog, run for real (the scripted dialogs stand in for it everywhere
// else): the questions it asks by itself carry a title.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "support/ui_fixture.hpp"
#include "ui/kit/dialogs.hpp"

namespace nimbrel {
namespace {

using testing::TkTest;

class FileDialogTest : public TkTest {
  protected:
    bool exists(const std::string& path) { return interp().call({"winfo", "exists", path}) == "1"; }

    // Runs `step` on the Tk thread once `path` exists (polled from inside the dialog's own
    // wait); gives up after a few seconds.
    void when_shown(const std::string& path, std::function<void()> step, int tries = 250) {
        interp().after(20, [this, path, step = std::move(step), tries]() mutable {
            if (exists(path)) {
                step();
            } else if (tries > 0) {
                when_shown(path, std::move(step), tries - 1);
            }
        });
    }
};

TEST_F(FileDialogTest, OverwriteQuestionHasATitle) {
    const std::string dialog = ".__tk_filedialog";
    const std::string question = dialog + ".__tk__messagebox";
    std::string path = base_.file("统计图表.png");
    std::ofstream(path) << "older";

    std::optional<std::string> title;
    // The existing name typed and OK pressed; the question that follows is read, then answered.
    when_shown(dialog + ".contents.f2.ent", [&] {
        when_shown(question, [&] {
            title = interp().call({"wm", "title", question});
            interp().call({question + ".yes", "invoke"});
        });
        interp().call({dialog + ".contents.f2.ent", "delete", "0", "end"});
        interp().call({dialog + ".contents.f2.ent", "insert", "0", path});
        interp().call({dialog + ".contents.f2.ok", "invoke"});
    });
    // Whatever happened, the dialog does not wait for an operator.
    interp().after(8000, [&] {
        if (exists(question)) interp().call({question + ".no", "invoke"});
        if (exists(dialog)) interp().call({dialog + ".contents.f2.cancel", "invoke"});
    });

    ui::TkDialogs tk_dialogs;
    ui::FileRequest request;
    request.title = "导出统计图表";
    request.default_extension = ".png";
    request.initial_dir = base_.path().string();
    std::optional<std::string> chosen = tk_dialogs.save_file(request);

    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(*title, "确认覆盖");
    EXPECT_EQ(chosen, path);
    // A box of the program's own keeps the title it was given.
    when_shown(".__tk__messagebox", [&] {
        title = interp().call({"wm", "title", ".__tk__messagebox"});
        interp().call({".__tk__messagebox.ok", "invoke"});
    });
    tk_dialogs.show_info("导出成功", "已导出");
    EXPECT_EQ(*title, "导出成功");
}

}  // namespace
}  // namespace nimbrel
