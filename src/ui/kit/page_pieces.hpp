// The pieces most pages are built from, so that each looks and behaves the same everywhere:
//
//   TitleBand     the page's title row: title, optional subtitle, widgets at the right edge
//   FilterBar     a bg_medium band of captions, entries, choices and buttons
//   ActionRow     the row of action buttons under the filters
//   StatCards     a row of cards sharing the width, each a caption above a big value
//   ScrolledTree  a headings-only table with its scrollbars; the widest text column takes
//                 the spare width, and the horizontal scrollbar shows only when needed
//
// Each piece creates its own frame under the page frame and packs it (top to bottom, 15 pixels
// of margin left and right), so a page is laid out by the order in which it creates them.
// Tk thread only, like every widget.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tk/widgets.hpp"

namespace nimbrel::ui {

class TitleBand {
  public:
    // "📊 设备管理" (16 bold, fg_white) at the left; the subtitle (10, fg_gray) beside it when
    // not empty. 15 pixels above the band, 10 below.
    TitleBand(const tk::Widget& page_frame, std::string_view title, std::string_view subtitle = "");

    // A button at the right edge, 5 pixels from its neighbour: later buttons stand to the
    // left of earlier ones.
    tk::Button add_button(std::string_view text, std::function<void()> fn) const;

    // The band, for widgets of the page's own (they go on bg_dark).
    const tk::Frame& frame() const { return frame_; }

  private:
    tk::Frame frame_;
};

class FilterBar {
  public:
    // How captions look: the monitor page's use Tk's default font and sit 8 pixels apart
    // vertically, every other bar's 微软雅黑 10 and 10 pixels.
    struct Look {
        bool default_font = false;
        int caption_pady = 10;
    };

    // The band, 5 pixels above and below.
    FilterBar(const tk::Widget& page_frame, Look look);
    explicit FilterBar(const tk::Widget& page_frame);

    // A caption (fg_gray on bg_medium), 15 pixels after what stands before it.
    void add_caption(std::string_view text) const;
    // A caption and an entry `width` characters wide, packed at the left with `padding`.
    tk::Entry add_entry(std::string_view caption, int width, const tk::Options& padding = {}) const;
    // A caption and a read-only combobox of `choices`, showing `initial`.
    tk::Combobox add_choice(std::string_view caption, const std::vector<std::string>& choices,
                            std::string_view initial, int width) const;
    // A button after the controls, `padx` ("20 5") around it.
    tk::Button add_button(std::string_view text, std::function<void()> fn,
                          const std::string& padx = "0 5") const;
    // A button at the right edge, `padx` from it.
    tk::Button add_right_button(std::string_view text, std::function<void()> fn,
                                int padx = 15) const;

    // Further controls go on a new line of the band, under the ones added so far (a bar too
    // long for the window). Captions of a later line keep their space below only.
    void next_line();

    // The line controls are added to, for widgets of the page's own (they go on bg_medium).
    const tk::Frame& frame() const { return line_; }

  private:
    tk::Frame band_;
    tk::Frame line_;  // the line controls go on
    bool first_line_ = true;
    Look look_;
};

// The "from – to" dates of a filter bar, as a query takes them. A blank entry is no bound. A
// typed one must be a real "YYYY-MM-DD" date, where month and day may have one digit: on a
// fault "校验失败" names the field; otherwise it is written back with two ("2026-12-8" →
// "2026-12-08"), the form the queries compare as text. A start after the end gets a "提示".
// Nothing when a box was shown.
struct DateRange {
    std::optional<std::string> start;
    std::optional<std::string> end;
};
std::optional<DateRange> read_date_range(const tk::Entry& start, const tk::Entry& end);

// A row of action buttons under the filters, on bg_dark: buttons from the left, 5 pixels apart,
// or at the right edge; other widgets go into frame().
class ActionRow {
  public:
    // The row, `pady` above and below.
    ActionRow(const tk::Widget& page_frame, int pady);

    tk::Button add_button(std::string_view text, std::function<void()> fn) const;
    tk::Button add_right_button(std::string_view text, std::function<void()> fn) const;
    // A label in fg_gray (10), for a summary or a progress line; the caller packs it.
    tk::Label add_label() const;

    const tk::Frame& frame() const { return frame_; }

  private:
    tk::Frame frame_;
};

// A row of a form on bg_dark: a caption `caption_width` characters wide, right-aligned (10,
// fg_gray), at the left of a new frame packed under `parent` with `pady` above and below. The
// caller packs its control into the frame, at the left.
tk::Frame add_form_row(const tk::Widget& parent, std::string_view caption, int caption_width,
                       int pady);

// A dialog's closing buttons: a row along the bottom of `body` (bg_dark, `top_gap` above), the
// buttons `width` characters wide packed from the right in the order given, `gap` apart.
struct DialogButton {
    std::string_view text;
    std::function<void()> on_click;
};
void add_dialog_buttons(const tk::Widget& body, int top_gap, int width, int gap,
                        std::initializer_list<DialogButton> from_right);

// A checkbutton on bg_dark (text fg_white, 10) linked to `var`; the caller packs it.
tk::Checkbutton dark_checkbutton(const tk::Widget& parent, std::string_view text,
                                 const tk::BoolVar& var);

// "全部" followed by `choices`: the first entry of every filter choice.
std::vector<std::string> with_all(std::span<const std::string_view> choices);

// One card of a StatCards row.
struct StatCard {
    std::string_view key;
    std::string_view caption;
    std::string_view colour;  // of the value
};

class StatCards {
  public:
    // The cards side by side, sharing the width equally; each bg_medium with a 1-pixel solid
    // border, a caption (9, fg_gray) above its value (18 bold, first "0").
    StatCards(const tk::Widget& page_frame, std::span<const StatCard> cards);

    // Shows `value` on the card `key`; unknown keys are ignored.
    void set(std::string_view key, std::string_view value) const;
    // The value shown on the card `key` ("" for an unknown key).
    std::string value(std::string_view key) const;

    const tk::Frame& frame() const { return frame_; }

  private:
    tk::Frame frame_;
    std::map<std::string, tk::Label, std::less<>> values_;
};

class ScrolledTree {
  public:
    struct Options {
        std::string selectmode = "browse";  // or "extended"
        bool horizontal_scrollbar = true;
        std::optional<int> height;  // rows; Tk's default when absent
        int padx = 15;              // margins of the block in the page
        int pady = 5;

        // A table that fills a panel of its own (a notebook tab): no margins, no horizontal
        // scrollbar.
        static Options in_panel() {
            Options options;
            options.horizontal_scrollbar = false;
            options.padx = 0;
            options.pady = 0;
            return options;
        }
    };

    // A table of `columns` with a vertical scrollbar at its right (and a horizontal one below,
    // shown only while the columns are wider than the view), filling the rest of `parent`.
    ScrolledTree(const tk::Widget& parent, std::span<const tk::Column> columns,
                 const Options& options);
    ScrolledTree(const tk::Widget& parent, std::span<const tk::Column> columns)
        : ScrolledTree(parent, columns, Options{}) {}

    const tk::Treeview& tree() const { return tree_; }
    const tk::Frame& frame() const { return frame_; }

  private:
    tk::Frame frame_;
    tk::Treeview tree_;
};

}  // namespace nimbrel::ui
