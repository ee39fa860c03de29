/*
 * Builds Tcl commands as word vectors and runs them through the current interpreter, then converts
 * the text replies into C++ values. Widget holds only a path and supplies the shared steps:
 * make_widget creates the Tk object under a fresh name, call sends it a subcommand, and
 * own_command turns a C++ callback into a Tcl command tied to that path. Code that swaps one
 * callback for another reads the old script first, installs the new one, and then frees the old
 * command. Variables share the name counter with widgets and also remember their interpreter,
 * because their destructor has work to do in it.
 */
#include "tk/widgets.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>

#include "utils/text.hpp"

namespace nimbrel::tk {
namespace {

// Widget and variable names are unique for the whole process, so a name never refers to an
// object of an earlier interpreter.
std::atomic<std::uint64_t> next_name{1};

// Looked up again for each command, so a wrapper object carries no interpreter of its own and
// works with whichever one is current when a method runs.
Interp& tcl() {
    return Interp::current();
}

// Flattens the options into alternating name and value words, in the given order: {"-padx", 15}
// adds "-padx" and "15". Each value stays one word, whatever spaces it contains.
void append(std::vector<std::string>& words, const Options& options) {
    for (const auto& option : options) {
        words.push_back(option.name);
        words.push_back(option.value);
    }
}

// to_chars writes the shortest text that reads back as the same double, and does so without regard
// to the locale: 0.1 gives "0.1" and 15.0 gives "15". A decimal comma from a locale would not be a
// number to Tcl.
std::string format_number(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// Numbers Tk reports (sizes, positions, indexes, progress values) through the program's one
// strict parser; a field an event lacks ("??") reads as 0.
int to_int(const std::string& text) {
    // The value is parsed as 64 bits and range-checked before the cast, so "3000000000" gives 0
    // instead of a wrapped int. Callers cannot tell such a 0 from a real one.
    std::optional<std::int64_t> value = text::parse_integer(text);
    if (!value || *value < std::numeric_limits<int>::min() ||
        *value > std::numeric_limits<int>::max()) {
        return 0;
    }
    return static_cast<int>(*value);
}

double to_double(const std::string& text) {
    return text::parse_real(text).value_or(0.0);
}

std::string bool_word(bool value) {
    return value ? "1" : "0";
}

// Deletes the command that a script being replaced (a binding, a -command) called, when it is
// one of ours: each replacement would otherwise keep the earlier closure alive until its widget
// dies. Scripts not built by us are left alone.
void drop_replaced(const std::string& old_script) {
    // An empty script means that nothing was set before, so there is no command to free.
    if (old_script.empty()) return;
    std::vector<std::string> words;
    try {
        words = split_list(old_script);
    } catch (const TclError&) {
        return;  // not a list, so not one of ours
    }
    // Scripts built here are lists whose first word is the command's name, with or without
    // %-fields after it, so the first word is enough to find the command.
    if (!words.empty()) tcl().delete_command(words.front());
}

// `bind {tag} {sequence} {script}`, dropping the command of the binding it replaces.
// `command` is the new script's command, deleted again when Tk refuses the binding.
void replace_binding(const std::string& tag, std::string_view sequence, const std::string& command,
                     const std::string& script) {
    // The old script has to be read before the new one overwrites it, as it holds the only record
    // here of which command to free.
    std::string old_script = tcl().call({"bind", tag, sequence});
    try {
        tcl().call({"bind", tag, sequence, script});
    } catch (const TclError&) {
        // Tk kept the earlier binding, so only the new command goes. The old one must stay,
        // because the binding still calls it.
        tcl().delete_command(command);
        throw;
    }
    // Reached only once the new script is in place, so the sequence is at no point bound to a
    // deleted command.
    drop_replaced(old_script);
}

}  // namespace

Opt::Opt(std::string_view n, double v) : name(n), value(format_number(v)) {}

std::string pad(int before, int after) {
    return std::to_string(before) + " " + std::to_string(after);
}

// ---- Widget ------------------------------------------------------------------------------

std::string Widget::call(const std::vector<std::string>& words) const {
    // Tk names a widget's command after its path, so putting the path first makes {"cget",
    // "-text"} on ".w1" run as ".w1 cget -text".
    std::vector<std::string> all{path_};
    all.insert(all.end(), words.begin(), words.end());
    return tcl().call(all);
}

void Widget::configure(const Options& options) const {
    std::vector<std::string> words{"configure"};
    append(words, options);
    call(words);
}

std::string Widget::cget(std::string_view option) const {
    return call({"cget", std::string(option)});
}

void Widget::pack(const Options& options) const {
    std::vector<std::string> words{"pack", path_};
    append(words, options);
    tcl().call(words);
}

void Widget::pack_forget() const {
    tcl().call({"pack", "forget", path_});
}

void Widget::grid(const Options& options) const {
    std::vector<std::string> words{"grid", path_};
    append(words, options);
    tcl().call(words);
}

void Widget::place(const Options& options) const {
    std::vector<std::string> words{"place", path_};
    append(words, options);
    tcl().call(words);
}

void Widget::grid_columnconfigure(int index, const Options& options) const {
    std::vector<std::string> words{"grid", "columnconfigure", path_, std::to_string(index)};
    append(words, options);
    tcl().call(words);
}

void Widget::grid_rowconfigure(int index, const Options& options) const {
    std::vector<std::string> words{"grid", "rowconfigure", path_, std::to_string(index)};
    append(words, options);
    tcl().call(words);
}

void Widget::pack_propagate(bool on) const {
    tcl().call({"pack", "propagate", path_, bool_word(on)});
}

void Widget::destroy() const {
    tcl().call({"destroy", path_});
}

bool Widget::exists() const {
    // A default-constructed Widget has an empty path and answers false without asking Tk. For a
    // destroyed widget, Tk still accepts the question and replies "0".
    return !path_.empty() && tcl().call({"winfo", "exists", path_}) == "1";
}

bool Widget::is_mapped() const {
    return winfo("ismapped") == "1";
}

std::string Widget::winfo(std::string_view what) const {
    return tcl().call({"winfo", what, path_});
}

std::vector<Widget> Widget::children() const {
    std::vector<Widget> result;
    // The reply holds paths of widgets that already exist, so the constructor that takes a path
    // wraps them and creates nothing.
    for (auto& child : split_list(winfo("children"))) result.emplace_back(std::move(child));
    return result;
}

Widget Widget::toplevel() const {
    return Widget(winfo("toplevel"));
}

void Widget::focus() const {
    tcl().call({"focus", path_});
}

void Widget::raise() const {
    tcl().call({"raise", path_});
}

void Widget::bind(std::string_view sequence, std::function<void()> fn) const {
    // The command is registered first because the script has to name it. The script is a one-word
    // list, so Tk calls the command without event fields.
    std::string command = own_command(std::move(fn));
    replace_binding(path_, sequence, command, make_list({command}));
}

void Widget::bind(std::string_view sequence, std::function<void(const Event&)> fn) const {
    // The callback's arguments start after the command's own name: args[0] is %W and args[8] is
    // %h. The indexes below and the order of the %-fields in the script form one contract, so a
    // field added or moved in one must change in the other too.
    std::string command = tcl().create_command(
        [fn = std::move(fn)](const Args& args) -> std::string {
            Event event;
            // With fewer than nine arguments the event keeps its defaults, zeros and empty
            // strings, and fn still runs.
            if (args.size() >= 9) {
                event.widget = args[0];
                event.x = to_int(args[1]);
                event.y = to_int(args[2]);
                event.x_root = to_int(args[3]);
                event.y_root = to_int(args[4]);
                event.keysym = args[5];
                event.text = args[6];
                event.width = to_int(args[7]);
                event.height = to_int(args[8]);
            }
            fn(event);
            return "";
        },
        path_);
    // Tk substitutes the %-fields with proper quoting before it evaluates the list.
    replace_binding(path_, sequence, command,
                    make_list({command, "%W", "%x", "%y", "%X", "%Y", "%K", "%A", "%w", "%h"}));
}

void Widget::event_generate(std::string_view sequence, const Options& options) const {
    std::vector<std::string> words{"event", "generate", path_, std::string(sequence)};
    append(words, options);
    tcl().call(words);
}

std::string Widget::make_widget(std::string_view command, const Widget& parent,
                                const Options& options) {
    // Numbers are never reused, so a path kept after its widget was destroyed cannot come to mean
    // a newer one. The leading "w" also matters: Tk rejects window names that begin with a capital
    // letter.
    std::string name = "w" + std::to_string(next_name++);
    // The root's path is itself a dot, so joining needs two cases: "w1" under "." becomes ".w1",
    // and "w2" under ".w1" becomes ".w1.w2". One rule for both would give "..w1" under the root.
    std::string path = parent.path() == "." ? "." + name : parent.path() + "." + name;
    std::vector<std::string> words{std::string(command), path};
    append(words, options);
    // If Tk refuses the type or an option, this throws before a path is returned, so the
    // constructor that called it yields no object.
    tcl().call(words);
    return path;
}

std::string Widget::own_command(std::function<void()> fn) const {
    // The path passed last makes this widget the command's owner, so the closure and what it
    // captured can outlive the C++ wrapper that registered it. The Tcl arguments are ignored and
    // the result is empty.
    return tcl().create_command(
        [fn = std::move(fn)](const Args&) -> std::string {
            fn();
            return "";
        },
        path_);
}

// ---- Classic widgets ---------------------------------------------------------------------

Frame::Frame(const Widget& parent, const Options& options)
    : Widget(make_widget("frame", parent, options)) {}

LabelFrame::LabelFrame(const Widget& parent, const Options& options)
    : Widget(make_widget("labelframe", parent, options)) {}

Label::Label(const Widget& parent, const Options& options)
    : Widget(make_widget("label", parent, options)) {}

void Label::set_text(std::string_view text) const {
    configure({{"-text", text}});
}

std::string Label::text() const {
    return cget("-text");
}

Checkbutton::Checkbutton(const Widget& parent, const Options& options)
    : Widget(make_widget("checkbutton", parent, options)) {}

void Checkbutton::on_toggle(std::function<void()> fn) const {
    // Same order as in replace_binding: read the old script, set the new one, then free the old
    // command. Freeing first would leave the widget with a -command that no longer exists if
    // configure threw.
    std::string old_script = cget("-command");
    configure({{"-command", make_list({own_command(std::move(fn))})}});
    drop_replaced(old_script);
}

void Checkbutton::invoke() const {
    call({"invoke"});
}

Canvas::Canvas(const Widget& parent, const Options& options)
    : Widget(make_widget("canvas", parent, options)) {}

int Canvas::create(std::string_view type, const std::vector<double>& coords,
                   const Options& options) const {
    std::vector<std::string> words{"create", std::string(type)};
    for (double value : coords) words.push_back(format_number(value));
    append(words, options);
    return to_int(call(words));
}

void Canvas::delete_all() const {
    call({"delete", "all"});
}

std::vector<int> Canvas::items() const {
    std::vector<int> result;
    for (const auto& item : split_list(call({"find", "all"}))) result.push_back(to_int(item));
    return result;
}

std::string Canvas::item_type(int item) const {
    return call({"type", std::to_string(item)});
}

std::vector<double> Canvas::coords(int item) const {
    std::vector<double> result;
    for (const auto& value : split_list(call({"coords", std::to_string(item)}))) {
        result.push_back(to_double(value));
    }
    return result;
}

std::string Canvas::itemcget(int item, std::string_view option) const {
    return call({"itemcget", std::to_string(item), std::string(option)});
}

Text::Text(const Widget& parent, const Options& options)
    : Widget(make_widget("text", parent, options)) {}

std::string Text::text() const {
    return call({"get", "1.0", "end-1c"});
}

void Text::set_text(std::string_view text) const {
    // A disabled text widget silently ignores insert and delete, even from code. The state is
    // therefore saved, switched to normal for the edit and put back afterwards, which keeps a
    // read-only box read-only.
    std::string state = cget("-state");
    configure({{"-state", "normal"}});
    call({"delete", "1.0", "end"});
    call({"insert", "end", std::string(text)});
    configure({{"-state", state}});
}

void Text::append(std::string_view text, const std::vector<std::string>& tags) const {
    std::string state = cget("-state");
    configure({{"-state", "normal"}});
    // The tags go in as one list word, even when there are none. With an explicit list the new
    // text gets exactly those tags; without one, Tk would give it the tags shared by the
    // characters on both sides.
    call({"insert", "end", std::string(text), make_list(tags)});
    configure({{"-state", state}});
}

void Text::set_readonly(bool readonly) const {
    configure({{"-state", readonly ? "disabled" : "normal"}});
}

// ---- Windows -----------------------------------------------------------------------------

Window root() {
    return Window(".");
}

void Window::set_title(std::string_view title) const {
    tcl().call({"wm", "title", path_, title});
}

std::string Window::title() const {
    return tcl().call({"wm", "title", path_});
}

void Window::set_geometry(std::string_view geometry) const {
    tcl().call({"wm", "geometry", path_, geometry});
}

void Window::set_minsize(int width, int height) const {
    tcl().call({"wm", "minsize", path_, std::to_string(width), std::to_string(height)});
}

void Window::set_resizable(bool width, bool height) const {
    tcl().call({"wm", "resizable", path_, bool_word(width), bool_word(height)});
}

void Window::on_close_request(std::function<void()> fn) const {
    // Asked without a script, wm protocol returns the handler now set, or an empty string when
    // there is none, which drop_replaced then ignores.
    std::string old_script = tcl().call({"wm", "protocol", path_, "WM_DELETE_WINDOW"});
    tcl().call(
        {"wm", "protocol", path_, "WM_DELETE_WINDOW", make_list({own_command(std::move(fn))})});
    drop_replaced(old_script);
}

void Window::transient_for(const Widget& master) const {
    tcl().call({"wm", "transient", path_, master.path()});
}

// tkwait runs the event loop until the window's visibility changes, so timers and other callbacks
// may run before this returns. Callers should not count on their state being untouched across the
// call.
void Window::grab_set() const {
    // A grab needs a viewable window; a dialog made just now is mapped in the next idle round.
    if (winfo("viewable") != "1") tcl().call({"tkwait", "visibility", path_});
    tcl().call({"grab", "set", path_});
}

void Window::grab_release() const {
    tcl().call({"grab", "release", path_});
}

void Window::withdraw() const {
    tcl().call({"wm", "withdraw", path_});
}

void Window::deiconify() const {
    tcl().call({"wm", "deiconify", path_});
}

int Window::screen_width() const {
    return to_int(winfo("screenwidth"));
}

int Window::screen_height() const {
    return to_int(winfo("screenheight"));
}

void Window::center_on_screen(int width, int height) const {
    // Lets pending geometry work finish first, so that it is not still outstanding when the
    // position is set.
    update_idletasks();
    // Halves with rounding down for both signs, where plain integer division would round negative
    // values towards zero. A window 5 pixels wider than the screen gives -5 and so x = -3, while 5
    // spare pixels give 2.
    auto floor_half = [](int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); };
    int x = floor_half(screen_width() - width);
    int y = floor_half(screen_height() - height);
    // "+-5" is a position 5 pixels left of the screen's edge in X geometry.
    set_geometry(std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) +
                 "+" + std::to_string(y));
}

void Window::fit_on_screen(int width, int height) const {
    update_idletasks();
    // The requested size is only up to date after the idle work above has run the geometry
    // managers. It is capped to the screen: content asking for 700x1200 on a 1920x1080 screen
    // counts as 700x1080.
    int wanted_width = std::min(to_int(winfo("reqwidth")), screen_width());
    int wanted_height = std::min(to_int(winfo("reqheight")), screen_height());
    std::vector<std::string> minimum = split_list(tcl().call({"wm", "minsize", path_}));
    // A reply that is not a pair counts as a minimum of 1x1, which leaves the content's size to
    // decide.
    int min_width = minimum.size() == 2 ? to_int(minimum[0]) : 1;
    int min_height = minimum.size() == 2 ? to_int(minimum[1]) : 1;
    // The minimum only grows here: one of 800x600 set earlier and content of 700x650 give 800x650.
    // With content of 700x1080 and a call for 520x580, the window opens at 700x1080.
    set_minsize(std::max(min_width, wanted_width), std::max(min_height, wanted_height));
    center_on_screen(std::max(width, wanted_width), std::max(height, wanted_height));
}

Toplevel::Toplevel(const Widget& parent, const Options& options)
    : Window(make_widget("toplevel", parent, options)) {}

Menu::Menu(const Widget& parent, const Options& options)
    : Widget(make_widget("menu", parent, options)) {}

void Menu::add_command(std::string_view label, std::function<void()> fn,
                       const Options& options) const {
    // The callback is owned by the menu, not by the entry, so it stays registered until the menu
    // itself is destroyed.
    std::vector<std::string> words{"add",      "command",
                                   "-label",   std::string(label),
                                   "-command", make_list({own_command(std::move(fn))})};
    append(words, options);
    call(words);
}

void Menu::add_separator() const {
    call({"add", "separator"});
}

void Menu::add_cascade(std::string_view label, const Menu& submenu) const {
    // The submenu is linked by its path. Tk expects it to be a child of this menu, so create it
    // with this menu as its parent.
    call({"add", "cascade", "-label", std::string(label), "-menu", submenu.path()});
}

int Menu::entry_count() const {
    // Tk reports the index of the last entry, not a count: "3" means four entries. The word "none"
    // stands for an empty menu and is tested first, since to_int would turn it into 0 and the
    // result would be 1.
    std::string last = call({"index", "end"});
    return last == "none" ? 0 : to_int(last) + 1;
}

std::string Menu::entry_type(int index) const {
    return call({"type", std::to_string(index)});
}

std::string Menu::entry_cget(int index, std::string_view option) const {
    return call({"entrycget", std::to_string(index), std::string(option)});
}

void Menu::entry_configure(int index, const Options& options) const {
    std::vector<std::string> words{"entryconfigure", std::to_string(index)};
    append(words, options);
    call(words);
}

void Menu::invoke(int index) const {
    call({"invoke", std::to_string(index)});
}

// ---- Themed widgets ----------------------------------------------------------------------

Button::Button(const Widget& parent, const Options& options)
    : Widget(make_widget("ttk::button", parent, options)) {}

void Button::on_click(std::function<void()> fn) const {
    // Follows the same swap as Checkbutton::on_toggle, so setting a new callback frees the one
    // before it.
    std::string old_script = cget("-command");
    configure({{"-command", make_list({own_command(std::move(fn))})}});
    drop_replaced(old_script);
}

void Button::invoke() const {
    call({"invoke"});
}

void Button::set_enabled(bool enabled) const {
    // Themed widgets hold their state as a set of flags. "!disabled" clears that one flag and
    // leaves others, such as focus, as they are.
    call({"state", enabled ? "!disabled" : "disabled"});
}

Entry::Entry(const Widget& parent, const Options& options)
    : Widget(make_widget("ttk::entry", parent, options)) {}

std::string Entry::get() const {
    return call({"get"});
}

void Entry::set(std::string_view text) const {
    // Replacing the text takes two edits, so a linked variable can pass through an empty value,
    // and a write callback on it may run for that step as well as for the final text.
    call({"delete", "0", "end"});
    call({"insert", "0", std::string(text)});
}

Combobox::Combobox(const Widget& parent, const Options& options)
    : Widget(make_widget("ttk::combobox", parent, options)) {}

void Combobox::set_values(const std::vector<std::string>& values) const {
    configure({{"-values", make_list(values)}});
}

std::vector<std::string> Combobox::values() const {
    return split_list(cget("-values"));
}

std::string Combobox::get() const {
    return call({"get"});
}

void Combobox::set(std::string_view text) const {
    // Tk's set subcommand also works on a read-only combobox, where typing is blocked. It does not
    // raise <<ComboboxSelected>>, so on_selected callbacks do not run for changes made from code.
    call({"set", std::string(text)});
}

int Combobox::current() const {
    return to_int(call({"current"}));
}

void Combobox::set_current(int index) const {
    call({"current", std::to_string(index)});
}

void Combobox::on_selected(std::function<void()> fn) const {
    // This is an ordinary binding, so a second call replaces the first, and so does a direct bind
    // of the same event on this combobox.
    bind("<<ComboboxSelected>>", std::move(fn));
}

Notebook::Notebook(const Widget& parent, const Options& options)
    : Widget(make_widget("ttk::notebook", parent, options)) {}

void Notebook::add(const Widget& page, std::string_view text) const {
    call({"add", page.path(), "-text", std::string(text)});
}

void Notebook::select(int index) const {
    call({"select", std::to_string(index)});
}

int Notebook::selected_index() const {
    // Without an argument, select returns the path of the current page, which index then turns
    // into a position. An empty path means that no tab is selected and gives -1.
    std::string selected = call({"select"});
    return selected.empty() ? -1 : to_int(call({"index", selected}));
}

std::vector<std::string> Notebook::tab_texts() const {
    std::vector<std::string> texts;
    for (const auto& tab : split_list(call({"tabs"}))) {
        texts.push_back(call({"tab", tab, "-text"}));
    }
    return texts;
}

Progressbar::Progressbar(const Widget& parent, const Options& options)
    : Widget(make_widget("ttk::progressbar", parent, options)) {}

void Progressbar::set_maximum(double maximum) const {
    configure({{"-maximum", maximum}});
}

void Progressbar::set_value(double value) const {
    configure({{"-value", value}});
}

double Progressbar::value() const {
    return to_double(cget("-value"));
}

double Progressbar::maximum() const {
    return to_double(cget("-maximum"));
}

Scrollbar::Scrollbar(const Widget& parent, const Options& options)
    : Widget(make_widget("ttk::scrollbar", parent, options)) {}

void Scrollbar::attach(const Widget& target) const {
    // Each side is given a script that Tk completes with its own arguments: the scrollbar calls
    // the target's xview or yview when dragged, and the target calls the scrollbar's set when its
    // view changes. Both are plain widget commands, so no C++ callback is registered and there is
    // nothing to free.
    bool horizontal = cget("-orient") == "horizontal";
    configure({{"-command", make_list({target.path(), horizontal ? "xview" : "yview"})}});
    target.configure(
        {{horizontal ? "-xscrollcommand" : "-yscrollcommand", make_list({path_, "set"})}});
}

Treeview::Treeview(const Widget& parent, const Options& options)
    : Widget(make_widget("ttk::treeview", parent, options)) {}

void Treeview::set_columns(const std::vector<Column>& columns) const {
    std::vector<std::string> ids;
    for (const auto& column : columns) ids.push_back(column.id);
    // The ids must be declared before the loop below, because heading and column refer to them and
    // Tk rejects an unknown one.
    configure({{"-columns", make_list(ids)}});
    for (const auto& column : columns) {
        call({"heading", column.id, "-text", column.heading, "-anchor", column.anchor});
        call({"column", column.id, "-width", std::to_string(column.width), "-anchor", column.anchor,
              "-stretch", bool_word(column.stretch)});
    }
}

void Treeview::tag_configure(std::string_view tag, const Options& options) const {
    std::vector<std::string> words{"tag", "configure", std::string(tag)};
    append(words, options);
    call(words);
}

std::string Treeview::insert(const std::vector<std::string>& values,
                             const std::vector<std::string>& tags) const {
    // The empty word is the tree's invisible root item, which makes this a top-level row. Packing
    // the cells into one list keeps their borders: {"a b", "c"} arrives as two cells, not three.
    return call({"insert", "", "end", "-values", make_list(values), "-tags", make_list(tags)});
}

std::string Treeview::insert_at(int index, const std::vector<std::string>& values,
                                const std::vector<std::string>& tags) const {
    // Tk places an index past the last row at the end, so this needs no range check.
    return call({"insert", "", std::to_string(index), "-values", make_list(values), "-tags",
                 make_list(tags)});
}

void Treeview::set_item(const std::string& item, const std::vector<std::string>& values,
                        const std::vector<std::string>& tags) const {
    call({"item", item, "-values", make_list(values), "-tags", make_list(tags)});
}

void Treeview::delete_items(const std::vector<std::string>& items) const {
    // With no items there is nothing to send, so clear() on an empty tree stops here.
    if (items.empty()) return;
    call({"delete", make_list(items)});
}

void Treeview::clear() const {
    delete_items(children());
}

std::vector<std::string> Treeview::children() const {
    return split_list(call({"children", ""}));
}

std::vector<std::string> Treeview::item_values(const std::string& item) const {
    return split_list(call({"item", item, "-values"}));
}

std::vector<std::string> Treeview::item_tags(const std::string& item) const {
    return split_list(call({"item", item, "-tags"}));
}

std::vector<TreeRow> Treeview::rows() const {
    std::vector<TreeRow> result;
    // Asks Tk twice for each row, on top of the one query for the ids: 100 rows take 201 widget
    // commands. For a single row, item_values and item_tags are cheaper.
    for (const auto& item : children()) {
        result.push_back({item, item_values(item), item_tags(item)});
    }
    return result;
}

std::vector<std::string> Treeview::selection() const {
    return split_list(call({"selection"}));
}

void Treeview::selection_set(const std::vector<std::string>& items) const {
    // Replaces the whole selection instead of adding to it, so an empty list clears it.
    call({"selection", "set", make_list(items)});
}

void Treeview::see(const std::string& item) const {
    call({"see", item});
}

// ---- Variables ---------------------------------------------------------------------------

StringVar::StringVar(std::string_view initial)
    : name_("::nimbrel_var" + std::to_string(next_name++)), owner_(&tcl()) {
    // The leading "::" in the name makes the variable global, so widgets and traces reach the same
    // one from any namespace. Setting it here means it exists before a widget is linked to it.
    tcl().set_var(name_, initial);
}

StringVar::~StringVar() {
    // The first test guards the second: current() is asked for only when this thread has an
    // interpreter. owner_ is compared as an address and not dereferenced, so it may point to an
    // interpreter that is already gone; the variable went with it.
    if (Interp::exists_on_this_thread() && &Interp::current() == owner_) {
        Interp::current().unset_var(name_);
    }
}

std::string StringVar::get() const {
    return tcl().get_var(name_);
}

void StringVar::set(std::string_view value) const {
    tcl().set_var(name_, value);
}

// Each call adds one more trace, and earlier ones keep running. The owner's end frees the command
// but does not remove the trace from the variable, hence the rule in the header about later
// writes. Tcl switches off a variable's traces while one of them runs, so fn may set the variable
// without calling itself.
void StringVar::on_write(const Widget& owner, std::function<void()> fn) const {
    // The trace appends the variable's name and the operation; the command ignores them.
    std::string command = tcl().create_command(
        [fn = std::move(fn)](const Args&) -> std::string {
            fn();
            return "";
        },
        owner.path());
    tcl().call({"trace", "add", "variable", name_, "write", make_list({command})});
}

BoolVar::BoolVar(bool initial) : var_(bool_word(initial)) {}

bool BoolVar::get() const {
    // Empty text and "0" read as false and any other text as true. This fits a checkbutton that
    // keeps Tk's default on and off values, 1 and 0.
    std::string value = var_.get();
    return !value.empty() && value != "0";
}

void BoolVar::set(bool value) const {
    var_.set(bool_word(value));
}

// ---- Event loop --------------------------------------------------------------------------

void bind_all(const Widget& owner, std::string_view sequence, std::function<void()> fn) {
    std::string command = tcl().create_command(
        [fn = std::move(fn)](const Args&) -> std::string {
            fn();
            return "";
        },
        owner.path(),
        // The binding outlives the owner in Tk: remove it, unless a later bind_all took over.
        [sequence = std::string(sequence)](const std::string& gone) {
            auto words = split_list(tcl().call({"bind", "all", sequence}));
            // The binding is cleared only if its script still starts with the command that went
            // away; an empty script is how Tk removes a binding. When a later bind_all has
            // replaced it, the first word is the newer command, and replace_binding installs that
            // before dropping the old one, so the newer binding stays.
            if (!words.empty() && words.front() == gone) tcl().call({"bind", "all", sequence, ""});
        });
    replace_binding("all", sequence, command, make_list({command}));
}

void update() {
    tcl().update();
}

void update_idletasks() {
    // Runs idle work only. Unlike update(), it does not handle waiting input or timers, so their
    // callbacks do not run in the middle of the caller's work.
    tcl().call({"update", "idletasks"});
}

TimerId after(int ms, std::function<void()> fn) {
    return tcl().after(ms, std::move(fn));
}

void after_cancel(TimerId id) {
    // Does nothing once the thread has no interpreter, so cleanup code may cancel a timer during
    // shutdown.
    if (Interp::exists_on_this_thread()) tcl().after_cancel(id);
}

std::vector<std::string> font_families() {
    return split_list(tcl().call({"font", "families"}));
}

}  // namespace nimbrel::tk
