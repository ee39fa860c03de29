// The shared page pieces: the table block's widths and scrollbar, the statistics cards, the
// export rows, and pages that go away while the window lives on.
#include "ui/kit/page_pieces.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "support/ui_fixture.hpp"
#include "ui/pages/device_page.hpp"
#include "ui/kit/export_rows.hpp"
#include "ui/pages/monitor_page.hpp"

namespace nimbrel {
namespace {

class PagePiecesTest : public testing::TkTest {
  protected:
    // Returns the first scrollbar in the block whose orient is horizontal. A missing one is
    // recorded with ADD_FAILURE, since a fatal ASSERT cannot be used in a function that returns a
    // value.
    tk::Widget horizontal_bar(const tk::Widget& block) {
        for (const auto& bar : find_by_class(block, "TScrollbar")) {
            if (bar.cget("-orient") == "horizontal") return bar;
        }
        ADD_FAILURE() << "no horizontal scrollbar";
        return {};
    }
};

TEST_F(PagePiecesTest, WidestTextColumnTakesTheSpareWidthAndTheBarShowsOnlyWhenNeeded) {
    const std::array<tk::Column, 4> columns{{
        {"id", "ID", 60},
        {"name", "名称", 150, "w"},
        {"note", "备注", 180, "w"},
        {"time", "时间", 200},  // wider, but not text
    }};
    tk::Toplevel window(tk::root());
    window.set_geometry("900x300");
    ui::ScrolledTree block(window, columns);
    pump();
    const tk::Treeview& tree = block.tree();
    // The columns ask for 60 + 150 + 180 + 200 = 590 pixels, so a 900 pixel window leaves roughly
    // 300 to spare, which must go to note, the wider of the two columns anchored "w". Borders take
    // a little, so only growth is checked.
    EXPECT_GT(std::stoi(tree.call({"column", "note", "-width"})), 180);
    for (auto [id, width] : {std::pair{"id", "60"}, {"name", "150"}, {"time", "200"}}) {
        EXPECT_EQ(tree.call({"column", id, "-width"}), width) << id;
    }
    EXPECT_FALSE(horizontal_bar(block.frame()).is_mapped());

    window.set_geometry("300x300");
    // 300 pixels cannot hold the 590 asked for. Resizing and mapping happen through events, so the
    // test waits for the bar instead of reading it at once.
    ASSERT_TRUE(pump_until([&] { return horizontal_bar(block.frame()).is_mapped(); }));
    EXPECT_EQ(tree.call({"column", "note", "-width"}), "180");  // never narrower than asked

    window.set_geometry("900x300");
    EXPECT_TRUE(pump_until([&] { return !horizontal_bar(block.frame()).is_mapped(); }));
}

TEST_F(PagePiecesTest, StatCardsShareTheWidthAndShowTheirValues) {
    const std::array<ui::StatCard, 4> cards{{
        {"total", "总操作次数", THEME.fg_white},
        {"success", "成功次数", THEME.fg_green},
        {"fail", "失败次数", THEME.fg_red},
        {"rate", "成功率", THEME.fg_yellow},
    }};
    tk::Toplevel window(tk::root());
    window.set_geometry("800x200");
    ui::StatCards row(window, cards);
    EXPECT_EQ(row.value("rate"), "0");
    row.set("rate", "87.5%");
    row.set("nope", "1");  // ignored
    EXPECT_EQ(row.value("rate"), "87.5%");
    EXPECT_EQ(row.value("nope"), "");
    EXPECT_EQ(find_by_text(row.frame(), "87.5%").cget("-foreground"),
              std::string(THEME.fg_yellow));
    // Tk knows real widths only after the layout has run, so events are pumped before measuring. A
    // width that does not divide evenly by four may leave cards a pixel apart, hence the tolerance
    // below.
    pump();
    std::vector<int> widths;
    for (const auto& card : row.frame().children()) widths.push_back(std::stoi(card.winfo("width")));
    ASSERT_EQ(widths.size(), 4u);
    for (int width : widths) EXPECT_NEAR(width, widths[0], 1);
}

TEST(ExportRows, FollowTheColumnsAndKeepNulls) {
    auto names = std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"id", "device_name", "resolved_at"});
    // The second value holds characters that Tcl would interpret, with an unbalanced brace, and
    // must come out unchanged. The third is a null.
    Rows rows{Row(names, {Value(7), Value("[exec touch x] $y {"), Value()})};
    const std::array<ui::ExportColumn, 4> columns{{
        {"设备名称", "device_name"},
        {"故障ID", "id"},
        {"解决时间", "resolved_at"},
        {"修复建议", "repair_suggestion"},  // not in the rows
    }};
    ExportRows exported = ui::to_export_rows(rows, columns);
    ASSERT_EQ(exported.size(), 1u);
    const ExportRow& row = exported[0];
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0], (std::pair<std::string, Scalar>{"设备名称", "[exec touch x] $y {"}));
    EXPECT_EQ(row[1], (std::pair<std::string, Scalar>{"故障ID", std::int64_t{7}}));
    // A null in the rows stays a null (monostate), while a column the rows do not have becomes an
    // empty string; the two must stay distinct.
    EXPECT_EQ(row[2], (std::pair<std::string, Scalar>{"解决时间", std::monostate{}}));
    EXPECT_EQ(row[3], (std::pair<std::string, Scalar>{"修复建议", std::string()}));
}

// A page destroyed while the window lives takes its widgets and their commands with it: the
// old buttons and bindings can no longer reach the page object.
class PageLifetimeTest : public testing::UiTest {};

TEST_F(PageLifetimeTest, DestroyedPageLeavesNoCallableCommand) {
    for (const char* key : {"device", "monitor"}) {
        SCOPED_TRACE(key);
        std::unique_ptr<ui::Page> page;
        if (std::string(key) == "device") {
            page = std::make_unique<ui::DevicePage>(window().get_content_frame());
        } else {
            page = std::make_unique<ui::MonitorPage>(window().get_content_frame());
        }
        // The frame, the button commands and the tree are fetched while the page is alive, because
        // a destroyed widget can no longer be asked for its options.
        tk::Widget frame = page->get_frame();
        std::vector<std::string> commands;
        for (const auto& button : find_by_class(frame, "TButton")) {
            commands.push_back(button.cget("-command"));
        }
        tk::Treeview tree = find_tree(frame);
        ASSERT_FALSE(commands.empty());

        page.reset();
        EXPECT_FALSE(frame.exists());
        for (const std::string& command : commands) {
            // The command option is read as a Tcl list whose first word is the command's name.
            // Calling a name that has been deleted is a Tcl error.
            EXPECT_THROW(interp().call({tk::split_list(command).at(0)}), tk::TclError) << command;
        }
        EXPECT_THROW(tree.event_generate("<Double-Button-1>"), tk::TclError);
        // The root must survive, otherwise the errors above could come from the whole application
        // going down and not from the page.
        EXPECT_TRUE(interp().root_exists());
    }
}

}  // namespace
}  // namespace nimbrel
