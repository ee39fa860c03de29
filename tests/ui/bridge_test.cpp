// The Tk bridge: word-vector calls, callbacks, errors, timers, posts from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "config.hpp"
#include "core/device_manager.hpp"
#include "database/db_manager.hpp"
#include "support/process.hpp"
#include "support/ui_fixture.hpp"
#include "tk/style.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::TkTest;

class BridgeTest : public TkTest {};

// The text holds what Tcl would act on if it were spliced into a script: a bracketed command, a $
// variable and an unmatched brace. Each widget must hand the same text back, and the marker file
// would exist if exec had run.
TEST_F(BridgeTest, ScriptLikeTextIsShownLiterallyAndRunsNothing) {
    std::string marker = base_.file("touched");
    const std::string hostile = "[exec touch " + marker + "] $y {";
    tk::Label label(tk::root(), {{"-text", hostile}});
    tk::Treeview tree(tk::root(), {{"-show", "headings"}});
    tree.set_columns({{"a", "A"}, {"b", "B"}});
    // The second value opens with a closing brace, which would end a hand-quoted list element
    // early; item_values must still give two elements.
    std::string item = tree.insert({hostile, "} { [puts x]"}, {hostile});
    tk::Combobox combo(tk::root(), {{"-state", "readonly"}});
    combo.set_values({hostile, "x"});
    // Selecting by index makes get() return text that went through the values list rather than
    // text set directly.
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

// The desktop entry's StartupWMClass names the main window's class, so that the desktop
// takes the running window and the menu entry for one application (icon, grouping).
TEST_F(BridgeTest, MainWindowClassIsTheDesktopEntrysStartupWMClass) {
    std::ifstream desktop(std::string(NIMBREL_SOURCE_DIR) + "/packaging/nimbrel.desktop");
    std::string line;
    std::string wm_class;
    while (std::getline(desktop, line)) {
        // rfind from position 0 matches at the start of the line alone, and 15 is the length of
        // "StartupWMClass=". A missing file or key leaves wm_class empty, which the assertion
        // below catches.
        if (line.rfind("StartupWMClass=", 0) == 0) wm_class = line.substr(15);
    }
    ASSERT_FALSE(wm_class.empty());
    EXPECT_EQ(interp().call({"winfo", "class", "."}), wm_class);
}

TEST_F(BridgeTest, TreeRowsChangeInPlaceAndInsertAtAPosition) {
    tk::Treeview tree(tk::root(), {{"-show", "headings"}});
    tree.set_columns({{"a", "A"}});
    std::string first = tree.insert({"1"}, {"old"});
    std::string last = tree.insert({"3"});
    // The selection is set before the edits because it shows whether the row survives them:
    // deleting and reinserting the row would lose it.
    tree.selection_set({first});

    // Positions count from 0, so 1 puts the row between first and last.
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
        // The whole text is compared, so the bridge may neither add a prefix nor cut Tcl's
        // message.
        EXPECT_STREQ(e.what(), "invalid command name \"no_such_command\"");
    }
    // The interpreter is still usable afterwards.
    EXPECT_EQ(interp().call({"string", "length", "abc"}), "3");
}

// One exception takes two routes. invoke() is a call from C++, so the failure can come back
// through Tcl as a TclError; an event binding has no caller waiting for its result, so the failure
// goes to the console.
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
    // The button's command runs on the release, and just when a press came before it, so the click
    // is played as a whole sequence.
    button.event_generate("<Enter>");
    button.event_generate("<ButtonPress-1>");
    button.event_generate("<ButtonRelease-1>");
    // The report may come after event_generate has returned, so the test pumps until it shows up.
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
    // The three owners are this test, the click closure and the <Enter> closure. The <Enter>
    // callback has no work to do; it is there to be counted.
    EXPECT_EQ(token.use_count(), 3);
    frame.destroy();  // destroys the button with it
    EXPECT_EQ(token.use_count(), 1);
}

// Destroying the dialog takes the button and its callback with it while that callback is still
// running. The bridge therefore has to keep the closure alive until it returns, or the write
// through the captured reference would use freed memory.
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
    // The closure destroyed its own copy of the handle; this one reports the window gone too,
    // because both name the same window.
    EXPECT_FALSE(dialog.exists());
}

TEST_F(BridgeTest, ModalDialogTakesTheGrabAtOnce) {
    tk::Toplevel dialog(tk::root());
    dialog.transient_for(tk::root());
    dialog.set_title("新增设备");
    // Tk can fail a grab on a window that is not viewable yet, so grab_set has to deal with that
    // itself. No pump() comes between it and the checks, which would hide a late grab.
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
    // The fields are checked straight after this call, without a pump, as Tk handles a generated
    // event before returning unless told to queue it.
    entry.event_generate("<ButtonPress-1>", {{"-x", 7}, {"-y", 5}});
    EXPECT_EQ(seen.widget, entry.path());
    EXPECT_EQ(seen.x, 7);
    EXPECT_EQ(seen.y, 5);

    entry.bind("<KeyPress>", [&seen](const tk::Event& e) { seen = e; });
    // Tk hands key events to the focus; tests running beside this one on the same display
    // may take it away, so the key is pressed again until it arrives.
    EXPECT_TRUE(pump_until([&] {
        interp().call({"focus", "-force", entry.path()});
        pump();
        entry.event_generate("<KeyPress>", {{"-keysym", "bracketleft"}});
        return seen.keysym == "bracketleft";
    }));
    // The key is one whose character is special to Tcl, so the text field also shows that the
    // substituted event data arrives unevaluated.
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
    // This timer serves as the clock: once the 20 ms one has run, the deadlines at 0 and 5 ms have
    // passed, so the counts below are final.
    interp().after(20, [&] { later = true; });
    ASSERT_TRUE(pump_until([&] { return later; }));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelled, 0);
}

// The worker is joined before the loop is pumped, so post must queue the job and return; a post
// that waited for its job to run would hang here.
TEST_F(BridgeTest, PostsFromOtherThreadsRunOnTheTkThreadInOrder) {
    const auto tk_thread = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<bool> wrong_thread{false};
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            // order needs no lock because the jobs are expected on the Tk thread, after the join.
            // wrong_thread is atomic since it is written exactly when that expectation fails.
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
        // The exception has to be caught inside the worker: one that leaves a thread's function
        // ends the whole process. error is read after the join, so the two threads do not race for
        // it.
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
    // The entry is tied to the variable by its Tcl name, and the test follows the link both ways:
    // the initial value appears in the widget, and an edit in the widget appears in the variable.
    tk::Entry entry(tk::root(), {{"-textvariable", text.name()}});
    EXPECT_EQ(entry.get(), "初始");
    entry.set("新的 [值]");
    EXPECT_EQ(text.get(), "新的 [值]");

    tk::BoolVar ticked(false);
    tk::Checkbutton check(tk::root(), {{"-variable", ticked.name()}});
    int toggles = 0;
    check.on_toggle([&] { ++toggles; });
    // invoke() acts as a click: it flips the variable from false to true and runs the toggle
    // callback once.
    check.invoke();
    EXPECT_TRUE(ticked.get());
    EXPECT_EQ(toggles, 1);
    ticked.set(false);
    EXPECT_EQ(check.call({"cget", "-variable"}), ticked.name());
}

// An int has no what(), so a handler for std::exception alone would let it through into Tcl's C
// code. The message differs by origin, one for posts and one for timers, and both are checked.
TEST_F(BridgeTest, ExceptionsOfAnyTypeFromPostsAndTimersAreReportedAndTheLoopGoesOn) {
    console::Capture capture;
    bool later = false;
    ASSERT_TRUE(tk::post([] { throw 42; }));
    interp().after(0, [] { throw 42; });
    // This timer is due after the failing one, so its run shows that the loop survived the throw.
    interp().after(5, [&] { later = true; });
    ASSERT_TRUE(pump_until([&] { return later; }));
    EXPECT_TRUE(capture.contains("后台任务异常: unknown exception")) << capture.text();
    EXPECT_TRUE(capture.contains("定时任务异常: unknown exception")) << capture.text();
}

// Commands made by the bridge that exist right now.
int bridge_command_count(tk::Interp& interp) {
    // The result is a Tcl list of names. It includes the commands of other live callbacks, so the
    // tests compare it with an earlier count instead of expecting a fixed number.
    return static_cast<int>(
        tk::split_list(interp.call({"info", "commands", "::nimbrel_cmd*"})).size());
}

// Each way of installing a callback goes through the same check: install once, replace it 100
// times, and expect neither the Tcl commands nor the live closures to pile up.
TEST_F(BridgeTest, ReplacingACallbackFreesTheOneItReplaces) {
    tk::Entry entry(tk::root());
    entry.pack();
    pump();
    struct Case {
        const char* name;
        // Installs a callback that records `i`; `token` is captured to count live closures.
        std::function<void(int i, int& ran, const std::shared_ptr<int>& token)> install;
        std::function<void()> fire;
    };
    tk::Button button(tk::root(), {{"-text", "x"}});
    tk::Frame owner(tk::root());
    // Each case needs an event or widget of its own. Callbacks of earlier cases stay installed and
    // refer to a `ran` that is out of scope by then, so a later case must not fire them.
    const std::vector<Case> cases{
        {"bind",
         [&](int i, int& ran, const std::shared_ptr<int>& token) {
             entry.bind("<ButtonPress-1>", [i, &ran, token] { ran = i; });
         },
         [&] { entry.event_generate("<ButtonPress-1>"); }},
        {"bind with event",
         [&](int i, int& ran, const std::shared_ptr<int>& token) {
             entry.bind("<ButtonPress-2>", [i, &ran, token](const tk::Event&) { ran = i; });
         },
         [&] { entry.event_generate("<ButtonPress-2>"); }},
        {"on_click",
         [&](int i, int& ran, const std::shared_ptr<int>& token) {
             button.on_click([i, &ran, token] { ran = i; });
         },
         [&] { button.invoke(); }},
        {"bind_all",
         [&](int i, int& ran, const std::shared_ptr<int>& token) {
             tk::bind_all(owner, "<Control-F5>", [i, &ran, token] { ran = i; });
         },
         [&] {
             // A failed ASSERT in a lambda leaves just the lambda; ran then stays -1 and the check
             // in the loop fails as well.
             ASSERT_TRUE(take_focus(entry));
             entry.event_generate("<Control-F5>");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto token = std::make_shared<int>(0);
        int ran = -1;
        c.install(0, ran, token);
        // The baseline is taken after the first install, so that installation's own command is
        // part of it.
        const int commands = bridge_command_count(interp());
        for (int i = 1; i <= 100; ++i) c.install(i, ran, token);
        // If replaced callbacks stayed behind, there would be 100 more commands here, and
        // use_count below would be 102: this test's token and 101 closures.
        EXPECT_EQ(bridge_command_count(interp()), commands);
        EXPECT_EQ(token.use_count(), 2);  // this test's and the newest callback's
        c.fire();
        // The value 100 shows that the newest callback is the one that runs, not merely that one
        // closure is left.
        EXPECT_EQ(ran, 100);
    }
}

// A bind_all binding sits on the tag "all", not on the owner, so Tk does not remove it with the
// owner's window. The bridge has to drop the closure, the Tcl command and the binding script
// itself, and each is checked.
TEST_F(BridgeTest, BindAllEndsWithItsOwner) {
    console::Capture capture;
    tk::Entry entry(tk::root());
    entry.pack();
    auto token = std::make_shared<int>(0);
    tk::Frame owner(tk::root());
    int runs = 0;
    tk::bind_all(owner, "<Control-q>", [&runs, token] { ++runs; });
    const int commands = bridge_command_count(interp());
    ASSERT_TRUE(take_focus(entry));
    // State 4 is X's Control bit, so q pressed with it matches <Control-q>.
    entry.event_generate("<KeyPress>", {{"-keysym", "q"}, {"-state", 4}});
    EXPECT_EQ(runs, 1);

    owner.destroy();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(bridge_command_count(interp()), commands - 1);
    EXPECT_EQ(interp().call({"bind", "all", "<Control-q>"}), "");
    // The focus is taken again so that a count that stays at 1 is due to the missing binding and
    // not to a key that went elsewhere.
    ASSERT_TRUE(take_focus(entry));
    entry.event_generate("<KeyPress>", {{"-keysym", "q"}, {"-state", 4}});
    pump();
    EXPECT_EQ(runs, 1);
    // A script left bound to the deleted command would fail on the second key press and could
    // leave a report; the console must stay empty.
    EXPECT_EQ(capture.text(), "");
}

TEST_F(BridgeTest, BindAllOwnerDestroyedLeavesALaterBindingOfTheSequence) {
    tk::Frame first(tk::root());
    tk::Frame second(tk::root());
    tk::Entry entry(tk::root());
    entry.pack();
    int runs = 0;
    tk::bind_all(first, "<Control-q>", [] {});
    // A binding of something else took the sequence over; the first owner's end leaves it.
    tk::bind_all(second, "<Control-q>", [&runs] { ++runs; });
    first.destroy();
    ASSERT_TRUE(take_focus(entry));
    entry.event_generate("<KeyPress>", {{"-keysym", "q"}, {"-state", 4}});
    // runs would be 0 if the first owner's cleanup cleared the sequence without checking that the
    // binding was still its own.
    EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, ConfigureBindingReceivesTheNewSize) {
    // The frame has no children, so its requested size comes from these options and not from what
    // it holds.
    tk::Frame frame(tk::root(), {{"-width", 100}, {"-height", 50}});
    frame.pack();
    pump();
    tk::Event seen;
    frame.bind("<Configure>", [&seen](const tk::Event& e) { seen = e; });
    frame.configure({{"-width", 321}, {"-height", 123}});
    // An event with an earlier size may come first, so the test waits until one carries both new
    // numbers.
    ASSERT_TRUE(pump_until([&] { return seen.width == 321 && seen.height == 123; }))
        << seen.width << "x" << seen.height;
    EXPECT_EQ(seen.widget, frame.path());
}

// Texts beyond the Basic Multilingual Plane, next to Chinese and Tcl's special characters.
const std::vector<std::string>& astral_texts() {
    static const std::vector<std::string> texts{
        "paste🔥fire",           "𠀀𝄞😀", "设备🔥 [exec touch x] $y { 𝄞}",
        "\xF0\x9F\x94\xA5",    // alone
        "a\xF4\x8F\xBF\xBFz",  // U+10FFFF, the last code point
        "机房-A 🟢 正常",
    };
    return texts;
}

// Failures show exact bytes this way. The digits are upper case to match SQLite's hex(), which a
// test below compares with this result.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps the index in range: byte 0xF0 gives 15 and 0, hence "F0", while a signed
    // char would make c >> 4 negative.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Replaces the entry's text with `text` decoded the way Tk decodes what comes from X (a paste
// from another program, an input method): by Tcl's utf-8 decoder, inside Tcl. Only hex digits
// cross the bridge here.
void put_as_tk_decodes(const tk::Entry& entry, const std::string& text) {
    // apply passes the path and the digits as the arguments e and h, so neither becomes part of
    // the script's text.
    tk::Interp::current().call(
        {"apply",
         "{e h} {$e delete 0 end; $e insert 0 [encoding convertfrom utf-8 [binary decode hex $h]]}",
         entry.path(), hex(text)});
}

TEST_F(BridgeTest, AstralCharactersCrossTheBridgeByteExact) {
    tk::Entry entry(tk::root());
    tk::Label label(tk::root());
    tk::Treeview tree(tk::root(), {{"-show", "headings"}});
    tree.set_columns({{"a", "A"}, {"b", "B"}});
    entry.pack();
    pump();
    std::vector<std::string> received;
    // args holds the arguments without the command's own name; the size check below expects 1 for
    // a call with one argument.
    std::string echo = interp().create_command([&received](const tk::Args& args) {
        received = args;
        return args.empty() ? std::string() : args[0];
    });
    for (const auto& text : astral_texts()) {
        SCOPED_TRACE(hex(text));
        entry.set(text);
        EXPECT_EQ(hex(entry.get()), hex(text));
        label.set_text(text);
        EXPECT_EQ(hex(label.text()), hex(text));
        std::string item = tree.insert({text, "x"}, {"t"});
        EXPECT_EQ(tree.item_values(item), (std::vector<std::string>{text, "x"}));
        tk::StringVar var(text);
        EXPECT_EQ(hex(var.get()), hex(text));
        // This round trip stays in the list functions: two equal elements have to be quoted and
        // split back without merging or breaking.
        EXPECT_EQ(tk::split_list(tk::make_list({text, text})),
                  (std::vector<std::string>{text, text}));

        // Decoded inside Tcl, as Tk decodes text from X: the C++ side sees UTF-8 again, and on
        // the Tcl side it equals what C++ gave (the same characters, not other bytes).
        put_as_tk_decodes(entry, text);
        EXPECT_EQ(hex(entry.get()), hex(text));
        // Equal bytes on the C++ side do not prove equal strings inside Tcl, since two internal
        // forms could convert to the same UTF-8. Comparing within Tcl rules that out.
        EXPECT_EQ(interp().call({"apply", "{e v} {string equal [$e get] [set $v]}", entry.path(),
                                 var.name()}),
                  "1");

        // A callback gets that text as its argument and returns it as its result.
        std::string result = interp().call({"apply", "{c e} {$c [$e get]}", echo, entry.path()});
        EXPECT_EQ(hex(result), hex(text));
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(hex(received[0]), hex(text));

        // A failure message keeps the text too.
        std::string failing = interp().create_command(
            [&text](const tk::Args&) -> std::string { throw std::runtime_error(text); });
        try {
            interp().call({failing});
            // ADD_FAILURE lets the loop go on; FAIL would return and skip both the deletion below
            // and the remaining texts.
            ADD_FAILURE() << "expected a TclError";
        } catch (const tk::TclError& e) {
            EXPECT_EQ(hex(e.what()), hex(text));
        }
        // Each text makes a new failing command, and no widget owns it, so it is removed by name.
        interp().delete_command(failing);
    }
}

TEST_F(BridgeTest, AstralCharactersEnteredInTheUiAreStoredAsUtf8) {
    create_schema();
    console::Capture quiet;
    DeviceManager manager;
    tk::Entry entry(tk::root());
    entry.pack();
    pump();
    for (const auto& text : astral_texts()) {
        SCOPED_TRACE(hex(text));
        put_as_tk_decodes(entry, text);
        ASSERT_TRUE(manager.add_device({{"name", entry.get()}, {"device_type", "服务器"}}));
        // The database turns the stored bytes into hex, so the comparison does not depend on how
        // text is converted on its way back to C++.
        auto row = get_db().query_one("SELECT hex(name) AS h FROM devices WHERE id = ?",
                                      {*get_db().get_last_insert_id()});
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->get_text("h"), hex(text));
    }
}

TEST_F(BridgeTest, TextPastedFromAnotherProgramReadsBackExactly) {
    // The other program: a Tk shell that puts the file's text on the clipboard and keeps
    // answering for it.
    const std::string text = "paste🔥fire 𠀀𝄞😀 设备 [exec touch x] $y {";
    std::string text_file = base_.file("clipboard.txt");
    std::string script_file = base_.file("owner.tcl");
    // The text has no final newline, and binary mode keeps it exact, so what the script reads is
    // what the entry should show.
    std::ofstream(text_file, std::ios::binary) << text;
    // An X clipboard's owner hands out the text on request, so the process must keep its event
    // loop running. update comes before "ready" so that the claim is made first, and flush gets
    // the word through a buffered pipe. The exit after 60 seconds ends a process left behind.
    std::ofstream(script_file) << "wm withdraw .\n"
                                  "set f [open [lindex $argv 0]]\n"
                                  "fconfigure $f -encoding utf-8\n"
                                  "clipboard clear\n"
                                  "clipboard append -- [read $f]\n"
                                  "update\n"
                                  "puts ready\n"
                                  "flush stdout\n"
                                  "after 60000 exit\n";
    // wish takes the first argument as its script, so the text file is element 0 of the script's
    // argv.
    testing::ChildProcess owner("wish8.6", base_.path().string(), {}, {script_file, text_file});
    ASSERT_TRUE(owner.wait_for_output("ready", std::chrono::seconds(20))) << owner.output();

    tk::Entry entry(tk::root());
    entry.pack();
    pump();
    // Tk's own Entry binding does the paste. It waits for the other process to answer, so the text
    // is in place when this returns.
    entry.event_generate("<<Paste>>");
    EXPECT_EQ(hex(entry.get()), hex(text));
}

// Started without a locale (a minimal session, a systemd service) or in the C locale, Tcl still
// reads and writes file names as the UTF-8 bytes they are; a locale that names a character set
// of its own keeps it. Tcl settles its encoding once per process: each case runs this test
// again in a process of its own with the case's environment.
TEST_F(BridgeTest, FileNamesAreUtf8UnlessTheLocaleNamesAnotherEncoding) {
    // This style starts the test program afresh and runs this test up to the matching EXPECT_EXIT,
    // so Tcl begins under the environment set just before it. A plain fork would inherit an
    // encoding that is already settled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::map<std::string, std::string> environment;
        std::string outcome;
    };
    const std::string utf8 = "encoding utf-8, found 1, written 1";
    // LC_ALL beats LC_CTYPE, which beats LANG; the empty map stands for no locale at all. The last
    // outcome stops after the encoding, as Latin-1 cannot hold the Chinese names and the rest of
    // the line is left open.
    const Case cases[] = {
        {{}, utf8},
        {{{"LC_ALL", "C"}}, utf8},
        {{{"LANG", "POSIX"}}, utf8},
        {{{"LC_ALL", "C"}, {"LANG", "en_US.ISO-8859-1"}}, utf8},  // LC_ALL decides
        {{{"LC_CTYPE", "C.UTF-8"}}, utf8},
        {{{"LANG", "en_US.ISO-8859-1"}}, "encoding iso8859-1,"},
    };
    const char* const variables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    // nullopt records that a variable was unset, which differs from set but empty, so the end of
    // the test can restore either state.
    std::map<std::string, std::optional<std::string>> caller;
    for (const char* variable : variables) {
        const char* value = std::getenv(variable);
        caller[variable] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    // The two names test both directions: C++ creates this file and Tcl has to find it, while Tcl
    // creates the other and C++ looks for it.
    const std::string existing = base_.file("备份 数据库.db");
    std::ofstream(existing) << "x";
    const std::string made = base_.file("导出 统计.csv");
    for (const Case& c : cases) {
        std::string described;
        // All three are cleared first, so neither the caller's locale nor the previous case's
        // reaches this one.
        for (const char* variable : variables) ::unsetenv(variable);
        for (const auto& [variable, value] : c.environment) {
            ::setenv(variable.c_str(), value.c_str(), 1);
            described += variable + "=" + value + " ";
        }
        // The block runs in the child. The parent sees its exit code and its stderr alone, so the
        // findings are printed as one line for c.outcome to match.
        EXPECT_EXIT(
            {
                std::string encoding = interp().call({"encoding", "system"});
                std::string found = interp().call({"file", "exists", existing});
                interp().call({"close", interp().call({"open", made, "w"})});
                bool written = fs::exists(made);
                std::fprintf(stderr, "encoding %s, found %s, written %d\n", encoding.c_str(),
                             found.c_str(), written ? 1 : 0);
                fs::remove_all(base_.path());  // this process's own; it ends here
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), c.outcome)
            << (described.empty() ? "no locale" : described);
    }
    // The variables belong to the whole process, so they are put back for the tests that run after
    // this one.
    for (const auto& [variable, value] : caller) {
        if (value) {
            ::setenv(variable.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(variable.c_str());
        }
    }
}

TEST_F(BridgeTest, TheDarkThemeIsInUse) {
    EXPECT_EQ(tk::theme_in_use(), "tokyo-night-dark");
    EXPECT_EQ(tk::style_lookup("TButton", "-background"), std::string(THEME.button_bg));
    EXPECT_EQ(tk::style_lookup("Treeview", "-fieldbackground"), std::string(THEME.bg_medium));
    // Classic widgets made later are dark too.
    tk::Frame frame(tk::root());
    // The frame was given no options, so its colour has to come from defaults set for the
    // interpreter.
    EXPECT_EQ(frame.cget("-background"), std::string(THEME.bg_dark));
    tk::Menu menu(tk::root());
    EXPECT_EQ(menu.cget("-background"), std::string(THEME.bg_medium));
    EXPECT_EQ(menu.cget("-tearoff"), "0");
}

// Outside the fixture: the interpreter's lifetime itself.
class InterpLifetimeTest : public testing::TempBaseTest {
  protected:
    // No interpreter is made here, as each test controls when its own begins and ends. Skipping in
    // SetUp keeps the test body from running, and creating an Interp there needs the display.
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
        // The two owners are this test and the closure waiting in the queue.
        EXPECT_EQ(payload.use_count(), 2);
    }  // never pumped: the job is purged unrun and its closure freed
    EXPECT_EQ(*payload, 0);
    EXPECT_EQ(payload.use_count(), 1);

    // With no interpreter left, post has to return false and let go of the closure; one kept in
    // the queue would show as a use_count of 2.
    EXPECT_FALSE(tk::post([payload] { ++*payload; }));
    EXPECT_EQ(payload.use_count(), 1);
}

TEST_F(InterpLifetimeTest, ThemeFailureLeavesThePlainTheme) {
    tk::Interp interp;
    // The missing parent makes building the theme fail. apply_theme must report that by its result
    // and leave another theme in use, so the interface can still start.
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
    // `font actual` names the family Tk really uses, which would be a substitute if the one asked
    // for were missing.
    std::string actual = interp.call({"font", "actual", ui::font(10), "-family"});
    EXPECT_EQ(actual, ui::text_family());
    // Chinese text is measured with real glyphs, not empty boxes of zero width.
    int width = std::stoi(interp.call({"font", "measure", ui::font(10), "设备管理"}));
    // Four characters in more than 30 pixels means over 7.5 pixels each on average.
    EXPECT_GT(width, 30);
}

}  // namespace
}  // namespace nimbrel
