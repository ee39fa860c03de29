// The alarm page: cards, filters, row colours, the three actions, the detail box, exports, and
// the two menu commands that reach it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "support/sample_rows.hpp"
#include "support/ui_fixture.hpp"
#include "support/workbook.hpp"
#include "ui/pages/alarm_page.hpp"
#include "utils/excel_helper.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::UiTest;

// Cell positions of the alarm table.
enum Cell { kId, kDevice, kType, kLevel, kDesc, kStatus, kCreated, kResolved };

// Brackets, a dollar sign and an unbalanced brace all have a meaning in Tcl. If the name were
// pasted into a script, it would be executed, substituted or break the parsing; the tests expect
// it back unchanged in the table, the detail box and the exports.
const std::string kHostile = "[exec touch x] $y {";

// Tests name only the fields that matter to them, and the rest keep their defaults: a pending
// ordinary fault of today. Designated initializers must follow the order of declaration, so moving
// a field can stop tests from compiling.
struct Fault {
    std::optional<std::int64_t> device_id{};  // the fixture's device when absent
    std::string fault_type = "散热故障";
    // Level and status are optional so that a test can store an SQL NULL, which is not the same as
    // an empty text.
    std::optional<std::string> level = "一般";
    std::optional<std::string> status = "未处理";
    std::string desc = "CPU温度过高";
    int days_ago = 0;  // created at 10:00:00 that many days before today
};

class AlarmPageTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // A failed ASSERT or a skip in the base SetUp returns only from that function, so it has
        // to be checked here before the database and the engine are used.
        if (IsSkipped() || HasFatalFailure()) return;
        // The running engine could add records of its own between a test's insert and its check.
        // It is stopped before the tables are emptied, so that the exact counts in the tests hold.
        get_monitor_engine().stop();
        // Only the records a test writes itself.
        get_db().execute("DELETE FROM heal_logs");
        get_db().execute("DELETE FROM fault_records");
        // The two devices differ in type so that the device type filter can tell them apart. The
        // first also carries the awkward name and is the default for new faults.
        device_ = add_device(kHostile, "交换机");
        server_ = add_device("核心服务器", "服务器");
    }

    std::int64_t add_device(const std::string& name, const std::string& type) {
        return testing::insert_row("INSERT INTO devices (name, device_type) VALUES (?, ?)", {name, type});
    }
    std::int64_t add_fault(const Fault& f) {
        // With days_ago = 3 the record gets the local date three days back and the time 10:00:00.
        // Faults of one day therefore share the same time, so tests that check the order of rows
        // put them on different days.
        std::string created = local_time::date_from_today(-f.days_ago) + " 10:00:00";
        return testing::insert_row(
            "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, "
            "diagnosis_result, repair_suggestion, status, created_at) VALUES (?,?,?,?,?,?,?,?)",
            {f.device_id.value_or(device_), f.fault_type, f.level, f.desc, "诊断：灰尘堆积",
             "清理散热片", f.status, created});
    }
    // The query result is dereferenced without a check, so the record must exist.
    std::string status_of(std::int64_t id) {
        return get_db()
            .query_one("SELECT status FROM fault_records WHERE id = ?", {id})
            ->get_text("status");
    }

    void show() { window().show_page("alarm"); }
    ui::AlarmPage& page() { return *static_cast<ui::AlarmPage*>(window().page("alarm")); }
    tk::Widget frame() { return page_frame("alarm"); }
    // The table is looked up again on each call, and so are the entries and comboboxes below, so a
    // test holds no widget from before the page was shown.
    tk::Treeview tree() { return find_tree(frame()); }
    void press(const std::string& text) { invoke(find_by_text(frame(), text)); }
    // Values come in the order of the rows on screen, so comparing a column with a list of ids
    // checks the sorting as well as the selection.
    std::vector<std::string> column(Cell cell) {
        std::vector<std::string> out;
        for (const auto& row : rows(tree())) out.push_back(row.values.at(cell));
        return out;
    }
    std::vector<std::string> ids(std::initializer_list<std::int64_t> list) {
        std::vector<std::string> out;
        for (auto id : list) out.push_back(std::to_string(id));
        return out;
    }
    // Selects the rows of these records.
    void select(const std::vector<std::int64_t>& records) {
        // Records are matched by the text of their id cell, and the items are collected in table
        // order, not in the order of the argument. The size check catches a record that is not
        // listed; as an ASSERT in a helper, it leaves the helper but not the calling test.
        std::vector<std::string> items;
        for (const auto& row : rows(tree())) {
            for (auto id : records) {
                if (row.values.at(kId) == std::to_string(id)) items.push_back(row.item);
            }
        }
        ASSERT_EQ(items.size(), records.size());
        tree().selection_set(items);
    }
    // Two clicks of button 1 at (x, y) of the table, as a double click arrives.
    void double_click(int x, int y) {
        // The events carry positions inside the table, so it has to be on screen first.
        ASSERT_TRUE(pump_until([&] { return tree().is_mapped(); }));
        // Tk itself makes a double click out of two presses close together in time and place.
        // Sending both pairs therefore exercises the page's real binding instead of calling its
        // handler.
        for (int i = 0; i < 2; ++i) {
            generate(tree(), "<ButtonPress-1>", {{"-x", x}, {"-y", y}});
            generate(tree(), "<ButtonRelease-1>", {{"-x", x}, {"-y", y}});
        }
    }
    // Double-clicks the row of this record.
    void double_click_record(std::int64_t id) {
        ASSERT_TRUE(pump_until([&] { return tree().is_mapped(); }));
        // Lets Tk finish the layout, since the row's box can be asked for only once the row has
        // been placed.
        tk::update();
        for (const auto& row : rows(tree())) {
            if (row.values.at(kId) != std::to_string(id)) continue;
            // bbox answers "x y width height" relative to the table. For "0 25 900 20" the click
            // goes to (20, 35): a little in from the left edge and halfway down the row.
            std::istringstream box(tree().call({"bbox", row.item}));
            int x = 0, y = 0, w = 0, h = 0;
            box >> x >> y >> w >> h;
            double_click(x + 20, y + h / 2);
            return;
        }
        // Reached when no row carries the id. Without it the test would go on and check a box that
        // was never opened.
        ADD_FAILURE() << "no row " << id;
    }
    // The filter bar's entries, left to right: keyword, start date, end date.
    std::vector<tk::Widget> entries() { return find_by_class(frame(), "TEntry"); }
    // Its comboboxes, left to right: level, status, device type.
    std::vector<tk::Widget> combos() { return find_by_class(frame(), "TCombobox"); }

    std::int64_t device_ = 0;
    std::int64_t server_ = 0;
};

// ---- Layout, cards, colours --------------------------------------------------------------

TEST_F(AlarmPageTest, CardsCountTodayWeekPendingAndTheThreeLevelsOnly) {
    // Today counts the urgent, the unknown-level and the null-level records: 3. The week adds the
    // one from three days ago: 4. Pending covers both 未处理 records and the 处理中 one: 3. The total
    // takes the three known levels at any age: 3.
    add_fault({.level = "紧急", .status = "未处理"});
    add_fault({.level = "严重", .status = "处理中", .days_ago = 3});
    add_fault({.level = "一般", .status = "已处理", .days_ago = 30});
    add_fault({.level = "致命", .status = "未处理"});  // unknown level: not in the total
    add_fault({.level = std::nullopt, .status = "已忽略"});
    show();
    std::map<std::string, std::string> shown;
    for (const char* caption : {"今日告警", "本周告警", "未处理告警", "故障总数"}) {
        shown[caption] = beside(frame(), caption).cget("-text");
    }
    EXPECT_EQ(shown["今日告警"], "3");
    // The expected 4 does not depend on the weekday, so the week has to reach back from today; a
    // calendar week would lose the record from three days ago on a Monday.
    EXPECT_EQ(shown["本周告警"], "4");
    EXPECT_EQ(shown["未处理告警"], "3");
    EXPECT_EQ(shown["故障总数"], "3");
}

TEST_F(AlarmPageTest, FilterBarStartsWithTheLastSevenDays) {
    show();
    auto e = entries();
    // The entries are indexed below, so their number has to be certain first.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(tk::Entry(e[0].path()).get(), "");
    EXPECT_EQ(tk::Entry(e[1].path()).get(), local_time::date_from_today(-7));
    EXPECT_EQ(tk::Entry(e[2].path()).get(), local_time::today_text());
    auto c = combos();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(tk::Combobox(c[0].path()).values(),
              (std::vector<std::string>{"全部", "一般", "严重", "紧急"}));
    EXPECT_EQ(tk::Combobox(c[1].path()).values(),
              (std::vector<std::string>{"全部", "未处理", "处理中", "已处理", "已忽略"}));
    // One more than the device types, for the 全部 choice that stands for no filter.
    EXPECT_EQ(tk::Combobox(c[2].path()).values().size(), DEVICE_TYPES.size() + 1);
    // Extended mode lets several rows be selected at once, which the mark, ignore and heal actions
    // work on.
    EXPECT_EQ(tree().cget("-selectmode"), "extended");
}

// The colour a row is drawn with, read from the screen at its right end (no text there).
std::string drawn_background(const tk::Treeview& tree, const std::string& item) {
    std::istringstream box(tree.call({"bbox", item, "resolved"}));
    int x = 0, y = 0, w = 0, h = 0;
    box >> x >> y >> w >> h;
    // The table's position on the screen plus the cell's position inside it. With rootx 100, x 700
    // and w 120 the sample is taken at 916, four pixels inside the cell's right edge.
    int sx = std::stoi(tree.winfo("rootx")) + x + w - 4;
    int sy = std::stoi(tree.winfo("rooty")) + y + h / 2;
    // Grabs a single pixel of the screen and prints it as text. A row can carry two tags with
    // different backgrounds, and only the drawn pixel tells which of them won.
    std::string command =
        "import -window root -crop 1x1+" + std::to_string(sx) + "+" + std::to_string(sy) + " -depth 8 txt:-";
    // pclose as the deleter ends the pipe on every way out of the function.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        out.append(buffer, n);
    // The output starts with a heading line that has a # of its own, so the search begins after
    // the first line break. The colour is that # and six digits. If none is found the whole output
    // is returned, which then appears in the failure message.
    std::size_t hash = out.find('#', out.find('\n'));
    std::string colour = hash == std::string::npos ? out : out.substr(hash, 7);
    // The expected colours are written in lower case. The cast is needed because tolower is
    // undefined for negative char values.
    for (char& c : colour) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return colour;
}

TEST_F(AlarmPageTest, RowColoursFollowLevelAndStatus) {
    struct Case {
        std::string level;
        std::string status;
        std::vector<std::string> tags;
        std::string background;  // as drawn; "" for the table's own
    };
    // Three levels times four statuses. 处理中 shares the tag of 未处理; 已处理 drops the level tag, so
    // even an urgent fault turns green; 已忽略 has no tag at all. 一般 has no level tag, so its status
    // alone colours the row.
    const std::vector<Case> cases{
        {"紧急", "未处理", {"level_紧急", "status_未处理"}, "#3a1a1a"},
        {"紧急", "处理中", {"level_紧急", "status_未处理"}, "#3a1a1a"},
        {"紧急", "已处理", {"status_已处理"}, "#1a3a2a"},
        {"紧急", "已忽略", {}, ""},
        {"严重", "未处理", {"level_严重", "status_未处理"}, "#3a2515"},
        {"严重", "处理中", {"level_严重", "status_未处理"}, "#3a2515"},
        {"严重", "已处理", {"status_已处理"}, "#1a3a2a"},
        {"严重", "已忽略", {}, ""},
        {"一般", "未处理", {"status_未处理"}, "#2a1a1a"},
        {"一般", "处理中", {"status_未处理"}, "#2a1a1a"},
        {"一般", "已处理", {"status_已处理"}, "#1a3a2a"},
        {"一般", "已忽略", {}, ""},
    };
    // These records share one creation time, so their order in the table is not fixed. The loop
    // below finds the case of each row by its level and status, a pair that occurs once in the
    // list.
    for (const Case& c : cases) add_fault({.level = c.level, .status = c.status});
    show();
    ASSERT_TRUE(pump_until([&] { return tree().is_mapped(); }));
    tk::update();
    // The colours are read from the screen, so a window lying on top would be sampled instead.
    tk::root().raise();
    tk::update();
    const std::string plain = drawn_background(tree(), "");  // no item: the empty field
    auto shown = rows(tree());
    ASSERT_EQ(shown.size(), cases.size());
    for (const auto& row : shown) {
        const Case* c = nullptr;
        for (const Case& candidate : cases) {
            if (candidate.level == row.values.at(kLevel) &&
                candidate.status == row.values.at(kStatus))
                c = &candidate;
        }
        ASSERT_NE(c, nullptr);
        SCOPED_TRACE(c->level + " / " + c->status);
        EXPECT_EQ(row.tags, c->tags);
        // Tests running beside this one share the display and may cover the window for a
        // moment: raise it and look again until the colour shows (or the deadline passes).
        std::string drawn;
        // The last colour read is kept outside the lambda so that a failure can print it.
        auto shows = [&] {
            tk::root().raise();
            tk::update();
            drawn = drawn_background(tree(), row.item);
            return c->background.empty() ? drawn == std::string(THEME.bg_medium) || drawn == plain
                                         : drawn == c->background;
        };
        EXPECT_TRUE(pump_until(shows)) << drawn;
    }
    // Each tag sets both colours, so the tag whose background shows gives the text colour too.
    struct Look {
        const char* tag;
        std::string_view foreground;
    };
    for (Look look : {Look{"level_紧急", THEME.fg_red}, Look{"level_严重", THEME.fg_yellow},
                      Look{"status_未处理", THEME.fg_white}, Look{"status_已处理", THEME.fg_white}}) {
        EXPECT_EQ(tree().call({"tag", "configure", look.tag, "-foreground"}),
                  std::string(look.foreground));
    }
}

TEST_F(AlarmPageTest, RowCellsCutAndDashes) {
    std::string long_desc;
    // Alternates a one-byte and a three-byte character, so that a cut by bytes and a cut by
    // characters give different results.
    for (int i = 0; i < 70; ++i) long_desc += i % 2 ? "温" : "a";
    std::int64_t id = add_fault({.desc = long_desc});
    // No device has this id. The record must still be listed, with a dash for the device, so the
    // list cannot drop faults whose device is missing.
    std::int64_t orphan = add_fault({.device_id = 9999, .desc = ""});
    get_db().execute("UPDATE fault_records SET resolved_at = '2026-01-02 03:04:05' WHERE id = ?",
                     {id});
    show();
    auto shown = rows(tree());
    ASSERT_EQ(shown.size(), 2u);
    // Newest first: same time, so either order; find by id.
    for (const auto& row : shown) {
        if (row.values.at(kId) == std::to_string(id)) {
            EXPECT_EQ(row.values.at(kDevice), kHostile);  // literally
            // The cell keeps 60 characters: 30 of one byte and 30 of three bytes, 120 bytes
            // together. A cut after 60 bytes would keep half of them. Nothing is appended to show
            // the cut.
            EXPECT_EQ(row.values.at(kDesc), long_desc.substr(0, 30 * 1 + 30 * 3));
            EXPECT_EQ(row.values.at(kCreated), local_time::today_text() + " 10:00");
            // Times lose their seconds in the list: 03:04:05 is shown as 03:04.
            EXPECT_EQ(row.values.at(kResolved), "2026-01-02 03:04");
        } else {
            EXPECT_EQ(row.values.at(kId), std::to_string(orphan));
            EXPECT_EQ(row.values.at(kDevice), "—");
            EXPECT_EQ(row.values.at(kDesc), "—");
            EXPECT_EQ(row.values.at(kResolved), "—");
        }
    }
}

// ---- Filters -----------------------------------------------------------------------------

TEST_F(AlarmPageTest, FiltersNarrowTheList) {
    // Ages of 0, 2, 1, 5 and 20 days give a definite order, newest first: today, desc, net,
    // ignored, old. The word 网络 stands in the type of one record and in the description of
    // another, so the keyword has to be looked for in both.
    std::int64_t today = add_fault({.fault_type = "散热故障", .level = "紧急"});
    std::int64_t net = add_fault({.fault_type = "网络故障", .desc = "延迟高", .days_ago = 2});
    std::int64_t desc = add_fault({.fault_type = "内存异常", .desc = "网络相关内存泄漏",
                                   .days_ago = 1});
    std::int64_t ignored = add_fault({.device_id = server_, .status = "已忽略", .days_ago = 5});
    std::int64_t old = add_fault({.days_ago = 20});
    show();
    struct Case {
        const char* name;
        std::string keyword, level, status, type, start, end;
        std::vector<std::string> expected;  // newest first
    };
    const std::string week_ago = local_time::date_from_today(-7);
    const std::string now = local_time::today_text();
    // The one-day case uses the same date for start and end and expects a record made at 10:00
    // that day, so the end date has to include the whole day. An empty date leaves that side open,
    // and blanks around the keyword do not count.
    const std::vector<Case> cases{
        {"defaults", "", "全部", "全部", "全部", week_ago, now, ids({today, desc, net, ignored})},
        {"blank keyword", "   ", "全部", "全部", "全部", week_ago, now,
         ids({today, desc, net, ignored})},
        {"keyword in type or description", " 网络 ", "全部", "全部", "全部", week_ago, now,
         ids({desc, net})},
        {"level", "", "紧急", "全部", "全部", week_ago, now, ids({today})},
        {"status", "", "全部", "已忽略", "全部", week_ago, now, ids({ignored})},
        {"device type", "", "全部", "全部", "服务器", week_ago, now, ids({ignored})},
        {"no start date", "", "全部", "全部", "全部", "", now,
         ids({today, desc, net, ignored, old})},
        {"no dates", "", "全部", "全部", "全部", "", "", ids({today, desc, net, ignored, old})},
        {"one day", "", "全部", "全部", "全部", local_time::date_from_today(-2),
         local_time::date_from_today(-2), ids({net})},
    };
    // Each case sets all six controls, so nothing is carried over from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = entries();
        auto k = combos();
        set_entry(e[0], c.keyword);
        choose(k[0], c.level);
        choose(k[1], c.status);
        choose(k[2], c.type);
        set_entry(e[1], c.start);
        set_entry(e[2], c.end);
        press("🔍 查询");
        EXPECT_EQ(column(kId), c.expected);
    }
    EXPECT_EQ(dialogs().messages.size(), 0u);

    // The last case left both dates two days back, so the reset has something to undo. It reloads
    // the list by itself, with no press of the query button.
    press("↺ 重置");
    EXPECT_EQ(column(kId), ids({today, desc, net, ignored}));
    EXPECT_EQ(tk::Entry(entries()[1].path()).get(), week_ago);
    EXPECT_EQ(tk::Combobox(combos()[2].path()).get(), "全部");
}

TEST_F(AlarmPageTest, InvalidDateWarnsKeepsTheTextAndQueriesNothing) {
    std::int64_t first = add_fault({});
    show();
    add_fault({});  // would show on any query
    struct Case {
        int entry;  // 1 start, 2 end
        std::string text;
        std::string field;
    };
    // A day that does not exist, slashes instead of dashes, and a word: the first has the right
    // form and can be refused only by checking the calendar.
    for (const Case& c : {Case{1, "2026-02-30", "开始日期"}, Case{2, "2026/01/01", "结束日期"},
                          Case{1, "昨天", "开始日期"}}) {
        SCOPED_TRACE(c.text);
        dialogs().clear();
        tk::Widget entry = entries()[c.entry];
        std::string before = tk::Entry(entry.path()).get();
        set_entry(entry, c.text);
        press("🔍 查询");
        ASSERT_EQ(dialogs().messages.size(), 1u);
        EXPECT_EQ(dialogs().last()->kind, ui::MessageKind::warning);
        EXPECT_EQ(dialogs().last()->title, "校验失败");
        // The message starts with the name of the entry, so the user can tell which of the two
        // dates is meant.
        EXPECT_TRUE(dialogs().last()->text.starts_with(c.field + ": ")) << dialogs().last()->text;
        EXPECT_EQ(tk::Entry(entry.path()).get(), c.text);
        // The second record falls within the default dates, so its absence shows that the refused
        // query did not reload the list.
        EXPECT_EQ(column(kId), ids({first}));
        // The export is guarded the same way: no file dialog.
        press("📥 导出Excel");
        // One warning from the query and one from the export.
        EXPECT_EQ(dialogs().count("校验失败"), 2);
        EXPECT_TRUE(dialogs().saves.empty());
        // Puts the valid date back; otherwise the next case would start with two bad entries and
        // might be told about the wrong one.
        set_entry(entry, before);
    }
}

// Dates are compared as text: "2026-3-8" typed as is would sort after "2026-03-14".
TEST_F(AlarmPageTest, DatesWithOneDigitAreReadAsTheDatesTheyNameAndShownWithTwo) {
    std::map<std::string, std::int64_t> on;  // fault id by day
    for (const char* day : {"2026-03-07", "2026-03-08", "2026-03-09", "2026-03-12", "2026-03-14"}) {
        std::int64_t id = add_fault({});
        // Overwrites the time set by add_fault, which counts back from today, so that the days are
        // fixed dates with one and two digits.
        get_db().execute("UPDATE fault_records SET created_at = ? WHERE id = ?",
                         {std::string(day) + " 10:00:00", id});
        on[day] = id;
    }
    show();
    struct Case {
        std::string start, end;
        std::vector<std::string> expected;  // newest first
        std::string start_shown, end_shown;
    };
    // The first case must find the 8th and the 9th. The second has a leading blank and no end, so
    // it runs from the 8th to the newest. The third has no start and takes everything up to the
    // end of the 9th.
    const Case cases[] = {
        {"2026-3-8", "2026-3-9", ids({on["2026-03-09"], on["2026-03-08"]}), "2026-03-08",
         "2026-03-09"},
        {" 2026-03-8", "", ids({on["2026-03-14"], on["2026-03-12"], on["2026-03-09"], on["2026-03-08"]}),
         "2026-03-08", ""},
        {"", "2026-3-9", ids({on["2026-03-09"], on["2026-03-08"], on["2026-03-07"]}), "",
         "2026-03-09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + " – " + c.end);
        set_entry(entries()[1], c.start);
        set_entry(entries()[2], c.end);
        press("🔍 查询");
        EXPECT_EQ(column(kId), c.expected);
        // The entry is rewritten with the padded date that the query used; an empty entry stays
        // empty.
        EXPECT_EQ(tk::Entry(entries()[1].path()).get(), c.start_shown);
        EXPECT_EQ(tk::Entry(entries()[2].path()).get(), c.end_shown);
    }
    EXPECT_TRUE(dialogs().messages.empty());

    // A start after the end is a mistake to point out, not an empty list.
    set_entry(entries()[1], "2026-3-14");
    // As typed, "2026-3-14" sorts before "2026-3-9", because 1 comes before 9. The wrong order can
    // therefore be noticed only after both dates have been padded.
    set_entry(entries()[2], "2026-3-9");
    press("🔍 查询");
    ASSERT_EQ(dialogs().messages.size(), 1u);
    EXPECT_EQ(dialogs().last()->title, "提示");
    EXPECT_EQ(dialogs().last()->text, "开始日期不能晚于结束日期");
    // Still the result of the last valid case, so the refused query left the table alone.
    EXPECT_EQ(column(kId), ids({on["2026-03-09"], on["2026-03-08"], on["2026-03-07"]}));
}

// ---- Actions -----------------------------------------------------------------------------

TEST_F(AlarmPageTest, ActionsWithoutSelectionWarnAndChangeNothing) {
    std::int64_t id = add_fault({});
    show();
    // The three buttons share one rule: with nothing selected they give the same warning and touch
    // neither the records nor the heal log.
    for (const char* button : {"✓ 标记已处理", "✗ 标记忽略", "🛠️ 触发自愈"}) {
        SCOPED_TRACE(button);
        dialogs().clear();
        press(button);
        ASSERT_EQ(dialogs().messages.size(), 1u);
        EXPECT_EQ(dialogs().last()->kind, ui::MessageKind::warning);
        EXPECT_TRUE(dialogs().saw("提示", "请先选择故障记录"));
    }
    dialogs().clear();
    // With a single row, ten pixels above the bottom edge is empty table. A double click there
    // must neither select a row nor open the detail box.
    double_click(20, std::stoi(tree().winfo("height")) - 10);  // below the only row
    EXPECT_TRUE(tree().selection().empty());
    EXPECT_TRUE(dialogs().messages.empty());
    EXPECT_EQ(status_of(id), "未处理");
    EXPECT_EQ(get_db().get_table_count("heal_logs"), 0);
}

TEST_F(AlarmPageTest, MarkResolvedCountsTheRecordsActuallyMarked) {
    std::int64_t a = add_fault({});
    std::int64_t b = add_fault({.status = "已忽略"});
    std::int64_t gone = add_fault({});
    show();
    select({a, b, gone});
    // The row is still in the table and selected while its record is gone, so one of the three
    // updates finds nothing to change. The ignored record counts as marked, since it too can
    // become 已处理.
    get_db().execute("DELETE FROM fault_records WHERE id = ?", {gone});  // meanwhile
    press("✓ 标记已处理");
    ASSERT_EQ(dialogs().messages.size(), 1u);
    // A partly failed action gives a warning with both numbers; the complete success further down
    // gives an info box.
    EXPECT_EQ(dialogs().last()->kind, ui::MessageKind::warning);
    EXPECT_TRUE(dialogs().saw("标记失败", "已标记 2 条故障为已处理\n1 条故障未能标记"));
    EXPECT_EQ(status_of(a), "已处理");
    EXPECT_EQ(status_of(b), "已处理");
    EXPECT_EQ(column(kId).size(), 2u);  // refreshed

    dialogs().clear();
    std::int64_t c = add_fault({});
    // The new record came after the last reload, so the list has to be queried again before its
    // row can be selected.
    press("🔍 查询");
    select({c});
    press("✓ 标记已处理");
    EXPECT_TRUE(dialogs().saw("成功", "已标记 1 条故障为已处理"));
    EXPECT_EQ(dialogs().last()->kind, ui::MessageKind::info);
}

TEST_F(AlarmPageTest, IgnoreAsksFirstAndNoChangesNothing) {
    std::int64_t a = add_fault({});
    std::int64_t b = add_fault({});
    show();
    select({a, b});
    // It is absent from the table until the next reload, so the number of rows tells whether one
    // took place: 2 after the no, 3 after the yes.
    std::int64_t later = add_fault({});  // shows only after a reload
    dialogs().answers = {false};
    press("✗ 标记忽略");
    EXPECT_TRUE(dialogs().saw("确认", "确定忽略 2 条故障？\n忽略后不再提醒。"));
    EXPECT_EQ(dialogs().last()->kind, ui::MessageKind::yes_no);
    EXPECT_EQ(status_of(a), "未处理");
    EXPECT_EQ(status_of(b), "未处理");
    EXPECT_EQ(column(kId).size(), 2u);  // not reloaded

    dialogs().clear();
    dialogs().answers = {true};
    // Nothing is selected again, so the selection has to survive the no for this second press to
    // reach both records.
    press("✗ 标记忽略");
    EXPECT_EQ(dialogs().messages.size(), 1u);  // the question only
    EXPECT_EQ(status_of(a), "已忽略");
    EXPECT_EQ(status_of(b), "已忽略");
    EXPECT_EQ(column(kId).size(), 3u);
    EXPECT_EQ(status_of(later), "未处理");
}

TEST_F(AlarmPageTest, HealOfThreeWithOneAlreadyHandled) {
    std::int64_t a = add_fault({.fault_type = "散热故障"});
    std::int64_t b = add_fault({.fault_type = "网络故障", .status = "处理中"});
    std::int64_t done = add_fault({.fault_type = "磁盘告警", .status = "已处理"});
    show();
    select({a, b, done});
    press("🛠️ 触发自愈");
    // Tk's instate answers 1 or 0. The button that marks as handled is looked at here, to show
    // that the heal blocks the other actions as well.
    auto disabled = [&] { return find_by_text(frame(), "✓ 标记已处理").call({"instate", "disabled"}); };
    // Checked before the test pumps any events, while the heal has not yet reported its end.
    EXPECT_EQ(disabled(), "1");  // while the heal runs
    ASSERT_TRUE(pump_until([&] { return dialogs().count("自愈完成") == 1; }));
    EXPECT_EQ(disabled(), "0");
    // The handled record is refused by the engine and writes nothing.
    EXPECT_EQ(get_db().get_table_count("heal_logs"), 2);
    // Whether a simulated heal succeeds is not taken for granted. The successes are counted in the
    // log, and the summary has to agree with that number.
    auto healed = get_db().query_one(
        "SELECT COUNT(*) AS n FROM heal_logs WHERE heal_result = '成功'")->get_int("n");
    EXPECT_TRUE(dialogs().saw("自愈完成", "共 3 条故障，自愈成功 " + std::to_string(healed) + " 条"));
    EXPECT_EQ(status_of(done), "已处理");
    // Either outcome has to move the first record out of 未处理; for the second, which began as 处理中,
    // this says that it does not fall back.
    for (auto id : {a, b}) EXPECT_NE(status_of(id), "未处理");
}

// The heals are simulated: the records of a device collected for real are not healed, and the
// summary says why.
TEST_F(AlarmPageTest, HealOfADeviceCollectedForRealIsNotRunAndTheSummarySaysSo) {
    // A row in device_sources is what marks the server as collected for real. Both faults below
    // belong to it, so the heal has nothing left to run.
    get_db().execute("INSERT INTO device_sources (device_id, method) VALUES (?, '本机')",
                     {server_});
    std::int64_t real_a = add_fault({.device_id = server_});
    std::int64_t real_b = add_fault({.device_id = server_, .status = "处理中"});
    show();
    select({real_a, real_b});
    press("🛠️ 触发自愈");
    ASSERT_TRUE(pump_until([&] { return dialogs().count("自愈完成") == 1; }));
    EXPECT_TRUE(dialogs().saw("自愈完成",
                              "共 2 条故障，自愈成功 0 条\n2 条属于真实采集设备：自愈目前仅为模拟，"
                              "未执行，记录保持原状态"));
    EXPECT_EQ(get_db().get_table_count("heal_logs"), 0);
    // The two records started with different statuses, and each has to keep its own.
    EXPECT_EQ(status_of(real_a), "未处理");
    EXPECT_EQ(status_of(real_b), "处理中");
}

TEST_F(AlarmPageTest, DetailBoxShowsTheWholeRecord) {
    std::int64_t id = add_fault({.level = "严重", .desc = "CPU温度 85.3°C"});
    std::int64_t orphan = add_fault({.device_id = 9999, .fault_type = "电源故障"});
    show();
    double_click_record(id);
    std::string created = local_time::today_text() + " 10:00:00";
    // The whole text is compared, so the order of the lines counts too. The time keeps its seconds
    // here, unlike in the list, and the device name must appear as stored. The diagnosis and the
    // suggestion are the fixed texts from add_fault.
    EXPECT_TRUE(dialogs().saw("故障详情 - 散热故障",
                              "故障ID: " + std::to_string(id) + "\n设备: " + kHostile +
                                  "\n故障类型: 散热故障\n故障等级: 严重\n处理状态: 未处理\n"
                                  "发生时间: " + created + "\n" + std::string(50, '=') +
                                  "\n故障描述:\nCPU温度 85.3°C\n\nAI诊断分析:\n诊断：灰尘堆积\n\n"
                                  "修复建议:\n清理散热片\n"));
    // last() is dereferenced below, so a box must have been recorded.
    ASSERT_NE(dialogs().last(), nullptr);
    double_click_record(orphan);
    EXPECT_EQ(dialogs().last()->title, "故障详情 - 电源故障");
    // The detail box writes 未知 for a missing device where the list shows a dash.
    EXPECT_NE(dialogs().last()->text.find("\n设备: 未知\n"), std::string::npos);
}

// A record raised while its device's parents were down says why it was not told, in the list
// and in the detail; the others are shown as ever.
TEST_F(AlarmPageTest, AHeldRecordShowsWhyItWasNotTold) {
    std::int64_t held = add_fault({.level = "严重", .desc = "内存使用率 95%"});
    std::int64_t told = add_fault({.level = "严重", .desc = "CPU温度 85.3°C"});
    // The reason is written afterwards because add_fault leaves this column unset, which is also
    // how the second record keeps it.
    get_db().execute("UPDATE fault_records SET held_reason = '上级设备 核心交换机-01 离线' WHERE id = ?",
                     {held});
    show();
    for (const auto& row : rows(tree())) {
        if (row.values.at(kId) == std::to_string(held)) {
            // The reason comes before the description, so the 60-character cut of the list falls
            // on the end of the description first.
            EXPECT_EQ(row.values.at(kDesc), "⏸ 上级设备 核心交换机-01 离线｜内存使用率 95%");
        } else if (row.values.at(kId) == std::to_string(told)) {
            EXPECT_EQ(row.values.at(kDesc), "CPU温度 85.3°C");
        }
    }
    double_click_record(held);
    ASSERT_NE(dialogs().last(), nullptr);
    // The line breaks on both sides make this a whole line of the box and not a piece of another
    // one.
    EXPECT_NE(dialogs().last()->text.find("\n未单独通知: 上级设备 核心交换机-01 离线\n"),
              std::string::npos)
        << dialogs().last()->text;
    double_click_record(told);
    // A record without a reason gets no such line at all, not one with an empty value.
    EXPECT_EQ(dialogs().last()->text.find("未单独通知"), std::string::npos);
}

// ---- Export ------------------------------------------------------------------------------

std::string read_bytes(const std::string& path) {
    // Binary mode keeps the byte order mark and the line ends exactly as written, since the CSV is
    // compared byte by byte.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST_F(AlarmPageTest, ExportsWorkbookOrCsvByTheChosenName) {
    // Longer than the 60 characters shown in the list, so the exports can pass only if they take
    // the text from the record and not from the table cell.
    std::string long_desc(200, 'd');
    std::int64_t id = add_fault({.level = "紧急", .desc = long_desc});
    show();
    testing::TempDir out;

    std::string xlsx = out.file("故障.xlsx");
    dialogs().file_answers = {xlsx};
    press("📥 导出Excel");
    ASSERT_EQ(dialogs().saves.size(), 1u);
    const ui::FileRequest& request = dialogs().saves.front();
    EXPECT_EQ(request.title, "导出故障记录");
    EXPECT_EQ(request.default_extension, ".xlsx");
    ASSERT_EQ(request.file_types.size(), 2u);
    EXPECT_EQ(request.file_types[0].label, "Excel 文件");
    EXPECT_EQ(request.file_types[1].pattern, "*.csv");
    EXPECT_TRUE(request.initial_file.starts_with("fault_records_"));
    // The time in the name varies but its width does not, so comparing lengths is enough.
    EXPECT_EQ(request.initial_file.size(), std::string("fault_records_20260102_030405.xlsx").size());
    EXPECT_TRUE(dialogs().saw("导出成功", "已导出 1 条记录到：\n" + xlsx));
    // The success box is expected in either case; the content is examined only where a workbook
    // writer is available. The CSV part below runs regardless.
    if (ExcelHelper::has_workbook_writer()) {
        testing::Workbook book(xlsx);
        const std::vector<std::string> headings{"故障ID", "设备名称", "设备类型", "故障类型",
                                                "故障等级", "故障描述", "AI诊断结果", "修复建议",
                                                "处理状态", "发生时间", "解决时间"};
        for (std::size_t i = 0; i < headings.size(); ++i) {
            // Builds the cell name from the index: 0 gives A1 and 10 gives K1. One letter is
            // enough for the eleven headings.
            EXPECT_EQ(book.cell_value(std::string(1, static_cast<char>('A' + i)) + "1"),
                      headings[i]);
        }
        EXPECT_EQ(testing::attr(book.cell("A2"), "t"), "");  // the id: a number
        EXPECT_EQ(book.cell_value("A2"), std::to_string(id));
        EXPECT_EQ(book.cell_value("B2"), kHostile);  // text, literally
        EXPECT_EQ(book.cell_value("F2"), long_desc);  // whole
        EXPECT_EQ(book.cell_value("K2"), "");         // null resolved_at: blank
    }

    // The extension is in capitals, so the format must be chosen without regard to case.
    std::string csv = out.file("故障.CSV");
    dialogs().file_answers = {csv};
    press("📥 导出Excel");
    EXPECT_TRUE(dialogs().saw("导出成功", "已导出 1 条记录到：\n" + csv));
    std::string created = local_time::today_text() + " 10:00:00";
    // The file starts with the UTF-8 byte order mark and its lines end in CR LF. The name contains
    // no comma, quote or line break and so stands unquoted. The comma at the end leaves the null
    // resolved_at as an empty last field.
    EXPECT_EQ(read_bytes(csv),
              "\xEF\xBB\xBF"
              "故障ID,设备名称,设备类型,故障类型,故障等级,故障描述,AI诊断结果,修复建议,处理状态,"
              "发生时间,解决时间\r\n" +
                  std::to_string(id) + "," + kHostile + ",交换机,散热故障,紧急," + long_desc +
                  ",诊断：灰尘堆积,清理散热片,未处理," + created + ",\r\n");
}

TEST_F(AlarmPageTest, ExportCancelledOrEmptyWritesNothing) {
    add_fault({});
    show();
    testing::TempDir out;
    press("📥 导出Excel");  // the dialog is cancelled
    EXPECT_EQ(dialogs().saves.size(), 1u);
    EXPECT_TRUE(dialogs().messages.empty());
    EXPECT_TRUE(fs::is_empty(out.path()));

    // With no records the export stops before asking for a name, so the count of save dialogs
    // stays at the one from the cancelled attempt.
    get_db().execute("DELETE FROM fault_records");
    press("📥 导出Excel");
    EXPECT_TRUE(dialogs().saw("提示", "没有数据可导出"));
    EXPECT_EQ(dialogs().saves.size(), 1u);  // no second dialog
}

TEST_F(AlarmPageTest, ListShows500NewestWhileExportTakes10000) {
    // 10,050 records one second apart, the newest today.
    get_db().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10050) "
        "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, status, "
        "created_at) SELECT ?, '散热故障', '一般', 'n' || i, '未处理', "
        "datetime(?, printf('-%d seconds', i)) FROM n",
        {device_, local_time::today_text() + " 23:59:59"});
    // Record i lies i seconds before 23:59:59, so n1 is the newest and even n10050 falls at
    // 21:12:29 of the same day. The default dates therefore leave none out, and the 500 rows come
    // from the limit of the list alone.
    show();
    std::vector<std::string> descs = column(kDesc);
    ASSERT_EQ(descs.size(), 500u);
    EXPECT_EQ(descs.front(), "n1");
    EXPECT_EQ(descs.back(), "n500");

    testing::TempDir out;
    std::string csv = out.file("all.csv");
    dialogs().file_answers = {csv};
    // The query button is not pressed, so the export has to read the filters from the entries as
    // they stand now.
    set_entry(entries()[1], "");  // every date
    press("📥 导出Excel");
    EXPECT_TRUE(dialogs().saw("导出成功", "已导出 10000 条记录到：\n" + csv));
    std::string bytes = read_bytes(csv);
    std::size_t lines = 0;
    // Counts the line ends, stepping over the two characters of each one found. The 10001 are the
    // heading and 10000 records; the oldest 50 are left out.
    for (std::size_t at = 0; (at = bytes.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(lines, 10001u);
}

// ---- Menu commands -----------------------------------------------------------------------

TEST_F(AlarmPageTest, MenuExportOnANeverVisitedPageUsesTheDefaultFilters) {
    add_fault({});
    add_fault({.days_ago = 30});  // outside the default week
    // Makes sure that the page has not been built yet, so the menu command has to create it, fill
    // in the default dates and then export.
    ASSERT_EQ(window().page("alarm"), nullptr);
    testing::TempDir out;
    std::string csv = out.file("menu.csv");
    dialogs().file_answers = {csv};
    invoke_menu("文件", "导出故障记录");
    EXPECT_EQ(window().get_current_page(), "alarm");
    EXPECT_TRUE(dialogs().saw("导出成功", "已导出 1 条记录到：\n" + csv));
}

TEST_F(AlarmPageTest, MenuScanReloadsAlsoWhenAlreadyShown) {
    add_fault({});
    // Starting on another page makes the first command switch pages. The second finds the page
    // already shown and must still reload, which the second record makes visible.
    window().show_page("device");
    invoke_menu("操作", "立即扫描告警");
    EXPECT_EQ(window().get_current_page(), "alarm");
    EXPECT_EQ(column(kId).size(), 1u);
    add_fault({});
    invoke_menu("操作", "立即扫描告警");
    // With the engine stopped in SetUp, exactly 2 also shows that the command adds no record of
    // its own.
    EXPECT_EQ(column(kId).size(), 2u);
}

}  // namespace
}  // namespace nimbrel
