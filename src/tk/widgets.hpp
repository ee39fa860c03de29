// Thin typed wrappers over Tk widgets, for the pages.
//
// A widget object is its path name and nothing more: copying it copies the name, destroying
// the C++ object leaves the widget alone. The constructors that take a parent create a new
// widget and are explicit, so a widget is never created by an accidental conversion; wrap an
// existing path with the constructor that takes the path (tk::Treeview(widget.path())).
// Each method is one Tk command, run through the live interpreter (Interp::current()); all of
// them must be called on the Tk thread and throw TclError with Tcl's message when Tk refuses.
//
// Options are (name, value) pairs; numbers and THEME colours convert by themselves:
//
//     tk::Label title(frame, {{"-text", "📊 设备管理"}, {"-font", ui::font(16, true)},
//                             {"-fg", THEME.fg_white}, {"-bg", THEME.bg_dark}});
//     title.pack({{"-side", "left"}, {"-padx", 15}});
//     tk::Button query(frame, {{"-text", "🔍 查询"}});
//     query.on_click([this] { refresh(); });
//
// Texts are passed as single words, never parsed as script: any text is shown as written.
// Callbacks (on_click, bind, ...) belong to their widget and are freed when it is destroyed.
// Frames, labels, label frames, checkbuttons, canvases, text boxes, toplevels and menus are
// the classic Tk widgets (coloured with -bg/-fg); buttons, entries, comboboxes, notebooks,
// treeviews, progress bars and scrollbars are the themed (ttk) ones that the theme styles.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tk/interp.hpp"

namespace nimbrel::tk {

// One option: a name such as "-text" and its value as text.
struct Opt {
    std::string name;
    std::string value;
    Opt(std::string_view n, std::string_view v) : name(n), value(v) {}
    Opt(std::string_view n, const char* v) : name(n), value(v) {}
    Opt(std::string_view n, const std::string& v) : name(n), value(v) {}
    Opt(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
    Opt(std::string_view n, double v);
};
using Options = std::vector<Opt>;

// "a b" for paddings such as -padx {15 5}.
std::string pad(int before, int after);

// What an event binding receives (Tk's %W %x %y %X %Y %K %A %w %h).
struct Event {
    std::string widget;          // path of the widget the event went to
    int x = 0, y = 0;            // pointer within that widget
    int x_root = 0, y_root = 0;  // pointer on the screen
    std::string keysym;          // key events: the key's name ("Return", "q")
    std::string text;            // key events: the character typed, if any
    int width = 0, height = 0;   // <Configure>: the widget's new size
};

class Widget {
  public:
    Widget() = default;
    explicit Widget(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    bool operator==(const Widget& other) const { return path_ == other.path_; }

    // "{path} {words...}": any widget subcommand the wrappers do not cover.
    std::string call(const std::vector<std::string>& words) const;

    void configure(const Options& options) const;
    std::string cget(std::string_view option) const;

    // Geometry managers.
    void pack(const Options& options = {}) const;
    void pack_forget() const;
    void grid(const Options& options = {}) const;
    void place(const Options& options) const;
    // `grid columnconfigure|rowconfigure {path} {index} {options}`.
    void grid_columnconfigure(int index, const Options& options) const;
    void grid_rowconfigure(int index, const Options& options) const;
    // `pack propagate {path} 0`: the widget keeps its own size.
    void pack_propagate(bool on) const;

    void destroy() const;
    bool exists() const;
    bool is_mapped() const;
    // `winfo {what} {path}` (width, height, class, rootx, ...).
    std::string winfo(std::string_view what) const;
    std::string widget_class() const { return winfo("class"); }
    // Direct children, in creation order.
    std::vector<Widget> children() const;
    // Nearest toplevel window (the root "." or a dialog).
    Widget toplevel() const;

    void focus() const;
    void raise() const;

    // Runs `fn` on `sequence` ("<Button-1>", "<Enter>", "<<ComboboxSelected>>"). Replaces an
    // earlier binding of the same sequence on this widget (and frees its callback).
    void bind(std::string_view sequence, std::function<void()> fn) const;
    void bind(std::string_view sequence, std::function<void(const Event&)> fn) const;

    // `event generate {path} {sequence} {options}`: tests and synthetic events.
    void event_generate(std::string_view sequence, const Options& options = {}) const;

  protected:
    // Creates `{command} {new child path of parent} {options}` and returns the path.
    static std::string make_widget(std::string_view command, const Widget& parent,
                                   const Options& options);
    // Registers `fn` as a command owned by this widget; returns its name.
    std::string own_command(std::function<void()> fn) const;

    std::string path_;
};

// ---- Classic widgets ---------------------------------------------------------------------

class Frame : public Widget {
  public:
    using Widget::Widget;
    explicit Frame(const Widget& parent, const Options& options = {});
};

class LabelFrame : public Widget {
  public:
    using Widget::Widget;
    explicit LabelFrame(const Widget& parent, const Options& options = {});
};

class Label : public Widget {
  public:
    using Widget::Widget;
    explicit Label(const Widget& parent, const Options& options = {});
    void set_text(std::string_view text) const;
    std::string text() const;
};

// A classic checkbutton (its indicator and active colours are options). Link it to a BoolVar
// with {"-variable", var.name()}.
class Checkbutton : public Widget {
  public:
    using Widget::Widget;
    explicit Checkbutton(const Widget& parent, const Options& options = {});
    // Runs `fn` after each toggle by the user (or invoke()).
    void on_toggle(std::function<void()> fn) const;
    void invoke() const;
};

class Canvas : public Widget {
  public:
    using Widget::Widget;
    explicit Canvas(const Widget& parent, const Options& options = {});
    // `create {type} {coords...} {options}` ("line", "rectangle", "oval", "arc", "polygon",
    // "text"); returns the item id.
    int create(std::string_view type, const std::vector<double>& coords,
               const Options& options = {}) const;
    void delete_all() const;
    std::vector<int> items() const;  // every item, bottom to top
    std::string item_type(int item) const;
    std::vector<double> coords(int item) const;
    std::string itemcget(int item, std::string_view option) const;
};

// A multi-line text box.
class Text : public Widget {
  public:
    using Widget::Widget;
    explicit Text(const Widget& parent, const Options& options = {});
    std::string text() const;  // everything, without Tk's final newline
    // Replaces the whole content; works on a read-only box too (and leaves it read-only).
    void set_text(std::string_view text) const;
    void append(std::string_view text, const std::vector<std::string>& tags = {}) const;
    void set_readonly(bool readonly) const;
};

// A top-level window: the root "." or a dialog.
class Window : public Widget {
  public:
    using Widget::Widget;
    void set_title(std::string_view title) const;
    std::string title() const;
    void set_geometry(std::string_view geometry) const;  // "1280x800", "+10+20", "520x580+5+5"
    void set_minsize(int width, int height) const;
    void set_resizable(bool width, bool height) const;
    // WM_DELETE_WINDOW (the window manager's close button) runs `fn` instead of closing.
    void on_close_request(std::function<void()> fn) const;
    void transient_for(const Widget& master) const;
    // Takes the input grab (the rest of the application gets no input until grab_release or
    // the window's end); waits for a window made just now to appear first.
    void grab_set() const;
    void grab_release() const;
    void withdraw() const;
    void deiconify() const;
    int screen_width() const;
    int screen_height() const;
    // Places a window of the given size in the screen's centre (after pending geometry work).
    void center_on_screen(int width, int height) const;
    // The same for a window of at least `width` × `height` that grows to what its content
    // asks for (Tk's requested size once pending geometry work is done; fonts and texts make
    // it) and cannot be made smaller than that content; within the screen either way.
    void fit_on_screen(int width, int height) const;
};

class Toplevel : public Window {
  public:
    using Window::Window;
    explicit Toplevel(const Widget& parent, const Options& options = {});
};

// The root window ".".
Window root();

class Menu : public Widget {
  public:
    using Widget::Widget;
    explicit Menu(const Widget& parent, const Options& options = {});
    void add_command(std::string_view label, std::function<void()> fn,
                     const Options& options = {}) const;
    void add_separator() const;
    void add_cascade(std::string_view label, const Menu& submenu) const;
    // Entries, counted from 0 in the order added.
    int entry_count() const;
    std::string entry_type(int index) const;  // "command", "separator", "cascade"
    std::string entry_cget(int index, std::string_view option) const;
    void entry_configure(int index, const Options& options) const;
    void invoke(int index) const;
};

// ---- Themed (ttk) widgets ----------------------------------------------------------------

class Button : public Widget {
  public:
    using Widget::Widget;
    explicit Button(const Widget& parent, const Options& options = {});
    void on_click(std::function<void()> fn) const;
    // Runs the button's command as a click would; a failure inside it is thrown as TclError.
    void invoke() const;
    void set_enabled(bool enabled) const;
};

class Entry : public Widget {
  public:
    using Widget::Widget;
    explicit Entry(const Widget& parent, const Options& options = {});
    std::string get() const;
    void set(std::string_view text) const;
};

// Link a combobox to a StringVar with {"-textvariable", var.name()}; make it read-only with
// {"-state", "readonly"}.
class Combobox : public Widget {
  public:
    using Widget::Widget;
    explicit Combobox(const Widget& parent, const Options& options = {});
    void set_values(const std::vector<std::string>& values) const;
    std::vector<std::string> values() const;
    std::string get() const;
    void set(std::string_view text) const;
    // Index of the current text among the values, or -1.
    int current() const;
    void set_current(int index) const;
    // Runs `fn` when the user picks an entry from the list (<<ComboboxSelected>>).
    void on_selected(std::function<void()> fn) const;
};

class Notebook : public Widget {
  public:
    using Widget::Widget;
    explicit Notebook(const Widget& parent, const Options& options = {});
    void add(const Widget& page, std::string_view text) const;
    void select(int index) const;
    int selected_index() const;
    std::vector<std::string> tab_texts() const;
};

class Progressbar : public Widget {
  public:
    using Widget::Widget;
    explicit Progressbar(const Widget& parent, const Options& options = {});
    void set_maximum(double maximum) const;
    void set_value(double value) const;
    double value() const;
    double maximum() const;
};

class Scrollbar : public Widget {
  public:
    using Widget::Widget;
    // {"-orient", "vertical"} (the default) or {"-orient", "horizontal"}.
    explicit Scrollbar(const Widget& parent, const Options& options = {});
    // Links this scrollbar and a scrollable widget (treeview, text, canvas) both ways.
    void attach(const Widget& target) const;
};

// One column of a treeview.
struct Column {
    std::string id;
    std::string heading;
    int width = 100;
    std::string anchor = "center";  // "w" left, "center", "e" right
    bool stretch = false;
};

// One row as shown: its cell texts and its tags.
struct TreeRow {
    std::string item;
    std::vector<std::string> values;
    std::vector<std::string> tags;
};

class Treeview : public Widget {
  public:
    using Widget::Widget;
    // Options such as {"-show", "headings"}, {"-selectmode", "browse"}, {"-height", 10}.
    explicit Treeview(const Widget& parent, const Options& options = {});
    void set_columns(const std::vector<Column>& columns) const;
    void tag_configure(std::string_view tag, const Options& options) const;
    // Appends a top-level row; returns its item id.
    std::string insert(const std::vector<std::string>& values,
                       const std::vector<std::string>& tags = {}) const;
    // Inserts a top-level row at position `index` (0: first); returns its item id.
    std::string insert_at(int index, const std::vector<std::string>& values,
                          const std::vector<std::string>& tags = {}) const;
    // Replaces a row's cell texts and tags in place (`item -values -tags`): the row keeps its
    // id, its place and its selection, and the view does not scroll.
    void set_item(const std::string& item, const std::vector<std::string>& values,
                  const std::vector<std::string>& tags) const;
    void delete_items(const std::vector<std::string>& items) const;
    void clear() const;
    std::vector<std::string> children() const;
    std::vector<std::string> item_values(const std::string& item) const;
    std::vector<std::string> item_tags(const std::string& item) const;
    std::vector<TreeRow> rows() const;
    std::vector<std::string> selection() const;
    void selection_set(const std::vector<std::string>& items) const;
    void see(const std::string& item) const;
};

// ---- Variables ---------------------------------------------------------------------------

// A global Tcl variable with a generated name, unset when this object is destroyed (while its
// interpreter lives). Not copyable. Tk thread only.
class StringVar {
  public:
    explicit StringVar(std::string_view initial = "");
    ~StringVar();
    StringVar(const StringVar&) = delete;
    StringVar& operator=(const StringVar&) = delete;

    const std::string& name() const { return name_; }
    std::string get() const;
    void set(std::string_view value) const;
    // Runs `fn` after every write of the variable (typing in a bound entry included), for as
    // long as `owner` lives. REQUIRES: nothing writes the variable once `owner` is gone.
    void on_write(const Widget& owner, std::function<void()> fn) const;

  private:
    std::string name_;
    const Interp* owner_;
};

// A checkbutton's variable: "1" ticked, "0" not.
class BoolVar {
  public:
    explicit BoolVar(bool initial = false);
    const std::string& name() const { return var_.name(); }
    bool get() const;
    void set(bool value) const;
    void on_write(const Widget& owner, std::function<void()> fn) const {
        var_.on_write(owner, std::move(fn));
    }

  private:
    StringVar var_;
};

// ---- Event loop and bindings -------------------------------------------------------------

// Runs `fn` on `sequence` for every widget of the application, dialogs included
// (`bind all`), for as long as `owner` lives: when `owner` is destroyed the binding is removed
// and `fn` freed, so `fn` may refer to whatever dies with `owner`. Replaces an earlier
// bind_all of the same sequence (and frees its callback).
void bind_all(const Widget& owner, std::string_view sequence, std::function<void()> fn);

// Handles every pending event and idle job.
void update();
// Lets pending geometry and redraw work finish (`update idletasks`).
void update_idletasks();

// The current interpreter's after(); see Interp::after.
TimerId after(int ms, std::function<void()> fn);
void after_cancel(TimerId id);

// Names of the font families that Tk can use.
std::vector<std::string> font_families();

}  // namespace nimbrel::tk
