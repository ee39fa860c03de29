/*
 * Builds the bands, rows, cards and tables that pages and dialogs are assembled from. The
 * page-level pieces create a frame inside the widget they are given and pack it at once, so the
 * order in which a page constructs them is their order from top to bottom. Later calls add widgets
 * to that frame and hand back handles, through which the page reads input or changes text. Click
 * handlers are handed over to the buttons, so whatever they capture has to live as long as the
 * button can be pressed; destroy_quietly() lets a page end its widgets first.
 */
#include "ui/kit/page_pieces.hpp"

#include "ui/kit/page.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/theme.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"
#include "utils/validators.hpp"

namespace nimbrel::ui {

void destroy_quietly(const tk::Widget& widget) noexcept {
    // The interpreter is checked before exists() is called, because at the end of a run a page can
    // be destroyed when this thread no longer has one.
    if (widget.empty() || !tk::Interp::exists_on_this_thread()) return;
    try {
        // A widget goes when its parent is destroyed, so a handle may name a window that is
        // already gone. The function is noexcept: an exception that got out of it would end the
        // program.
        if (widget.exists()) widget.destroy();
    } catch (const std::exception&) {
        // On its way out already.
    }
}

// ---- TitleBand ---------------------------------------------------------------------------

TitleBand::TitleBand(const tk::Widget& page_frame, std::string_view title,
                     std::string_view subtitle)
    : frame_(page_frame, {{"-background", THEME.bg_dark}}) {
    frame_.pack({{"-fill", "x"}, {"-padx", 15}, {"-pady", tk::pad(15, 10)}});
    // The label object is a temporary handle; the Tk widget it created stays in the band until it
    // or a parent is destroyed.
    tk::Label(frame_, {{"-text", title},
                       {"-font", font(16, true)},
                       {"-foreground", THEME.fg_white},
                       {"-background", THEME.bg_dark}})
        .pack({{"-side", "left"}});
    if (!subtitle.empty()) {
        tk::Label(frame_, {{"-text", subtitle},
                           {"-font", font(10)},
                           {"-foreground", THEME.fg_gray},
                           {"-background", THEME.bg_dark}})
            .pack({{"-side", "left"}, {"-padx", 5}});
    }
}

tk::Button TitleBand::add_button(std::string_view text, std::function<void()> fn) const {
    tk::Button button(frame_, {{"-text", text}});
    button.on_click(std::move(fn));
    // Packing to the right fills inwards from the edge: the first button added is the rightmost,
    // and each later one stands to its left. The 5 pixels are on the left side only, so the outer
    // edge stays flush with the band.
    button.pack({{"-side", "right"}, {"-padx", tk::pad(5, 0)}});
    return button;
}

// ---- FilterBar ---------------------------------------------------------------------------

FilterBar::FilterBar(const tk::Widget& page_frame) : FilterBar(page_frame, Look{}) {}

FilterBar::FilterBar(const tk::Widget& page_frame, Look look)
    : band_(page_frame, {{"-background", THEME.bg_medium}}), look_(look) {
    band_.pack({{"-fill", "x"}, {"-padx", 15}, {"-pady", 5}});
    // The band holds one frame per line of filters, and line_ is the one being filled. The
    // constructor makes the first line, so the add functions can be used straight away.
    line_ = tk::Frame(band_, {{"-background", THEME.bg_medium}});
    line_.pack({{"-fill", "x"}});
}

void FilterBar::next_line() {
    // Only the handle is replaced: the previous line stays packed in the band with its widgets,
    // and everything added from now on goes below it.
    line_ = tk::Frame(band_, {{"-background", THEME.bg_medium}});
    line_.pack({{"-fill", "x"}});
    first_line_ = false;
}

void FilterBar::add_caption(std::string_view text) const {
    tk::Options options{
        {"-text", text}, {"-foreground", THEME.fg_gray}, {"-background", THEME.bg_medium}};
    // Without a -font option the label keeps Tk's own default font.
    if (!look_.default_font) options.emplace_back("-font", font(10));
    // The first line has the caption padding above and below. Later lines have it below only,
    // since the line above already leaves that gap: with a caption_pady of 8, two lines are 8
    // pixels apart, not 16.
    std::string pady = first_line_ ? std::to_string(look_.caption_pady)
                                   : tk::pad(0, look_.caption_pady);
    tk::Label(line_, options).pack({{"-side", "left"}, {"-padx", tk::pad(15, 5)}, {"-pady", pady}});
}

tk::Entry FilterBar::add_entry(std::string_view caption, int width,
                               const tk::Options& padding) const {
    add_caption(caption);
    tk::Entry entry(line_, {{"-width", width}});
    tk::Options pack{{"-side", "left"}};
    // The caller's pack options follow the side, so an entry can have its own gaps without another
    // parameter for each.
    pack.insert(pack.end(), padding.begin(), padding.end());
    entry.pack(pack);
    return entry;
}

tk::Combobox FilterBar::add_choice(std::string_view caption,
                                   const std::vector<std::string>& choices,
                                   std::string_view initial, int width) const {
    add_caption(caption);
    // In the readonly state the operator can only pick from the list, not type; setting the value
    // from code still works. The initial value is not compared with the choices here.
    tk::Combobox combo(line_, {{"-state", "readonly"}, {"-width", width}});
    combo.set_values(choices);
    combo.set(initial);
    combo.pack({{"-side", "left"}});
    return combo;
}

tk::Button FilterBar::add_button(std::string_view text, std::function<void()> fn,
                                 const std::string& padx) const {
    tk::Button button(line_, {{"-text", text}});
    button.on_click(std::move(fn));
    // padx is passed on as text, so it may be one number for both sides or a left and right pair
    // as made by tk::pad().
    button.pack({{"-side", "left"}, {"-padx", padx}});
    return button;
}

tk::Button FilterBar::add_right_button(std::string_view text, std::function<void()> fn,
                                       int padx) const {
    tk::Button button(line_, {{"-text", text}});
    button.on_click(std::move(fn));
    // As in the title band, the first button added this way is the rightmost.
    button.pack({{"-side", "right"}, {"-padx", padx}});
    return button;
}

// ---- Date range --------------------------------------------------------------------------

std::optional<DateRange> read_date_range(const tk::Entry& start, const tk::Entry& end) {
    struct Field {
        const tk::Entry& entry;
        std::string_view caption;
        std::optional<std::string>& target;
    };
    // Both ends start unset, and a blank entry leaves its end unset. A range without either end is
    // therefore a valid answer, distinct from nullopt, which means that the operator has been
    // warned and the caller should stop.
    DateRange range;
    // Each Field ties an entry to its caption and to the end of the range it fills, so both dates
    // go through the same steps. The start is handled first, and a bad start returns before the
    // end is looked at.
    for (const Field& field : {Field{start, "开始日期", range.start},
                               Field{end, "结束日期", range.end}}) {
        std::string typed(text::trim(field.entry.get()));
        if (typed.empty()) continue;
        ValidationResult check = Validators::validate_date(typed, "YYYY-MM-DD");
        auto parsed = local_time::parse_fields(typed, "%Y-%m-%d");
        // Both must succeed: the validator supplies the message, and the parser supplies the year,
        // month and day used below.
        if (!check.ok || !parsed.value) {
            dialogs().show_warning("校验失败", fmt::format("{}: {}", field.caption, check.message));
            return std::nullopt;
        }
        const local_time::DateTime& date = *parsed.value;
        // The date is rewritten with leading zeros, and the entry is updated to match when the
        // text differs. If "2024-3-5" passes both checks, it becomes "2024-03-05" in the range and
        // on screen.
        field.target = fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
        if (typed != *field.target) field.entry.set(*field.target);
    }
    // Comparing text gives calendar order only because both ends have the same zero-filled form:
    // unpadded, "2024-10-01" would sort before "2024-9-30". Equal dates pass, giving a range of
    // one day.
    if (range.start && range.end && *range.start > *range.end) {
        dialogs().show_warning("提示", "开始日期不能晚于结束日期");
        return std::nullopt;
    }
    return range;
}

// ---- ActionRow ---------------------------------------------------------------------------

ActionRow::ActionRow(const tk::Widget& page_frame, int pady)
    : frame_(page_frame, {{"-background", THEME.bg_dark}}) {
    frame_.pack({{"-fill", "x"}, {"-padx", 15}, {"-pady", pady}});
}

tk::Button ActionRow::add_button(std::string_view text, std::function<void()> fn) const {
    tk::Button button(frame_, {{"-text", text}});
    button.on_click(std::move(fn));
    // The gap is on the right of each button, so the first one starts exactly at the left edge of
    // the row.
    button.pack({{"-side", "left"}, {"-padx", tk::pad(0, 5)}});
    return button;
}

tk::Button ActionRow::add_right_button(std::string_view text, std::function<void()> fn) const {
    tk::Button button(frame_, {{"-text", text}});
    button.on_click(std::move(fn));
    button.pack({{"-side", "right"}});
    return button;
}

tk::Label ActionRow::add_label() const {
    // Unlike the buttons, the label is returned unpacked: it stays invisible until the caller
    // packs it and sets a text.
    return tk::Label(frame_, {{"-text", ""},
                              {"-font", font(10)},
                              {"-foreground", THEME.fg_gray},
                              {"-background", THEME.bg_dark}});
}

// ---- Form pieces -------------------------------------------------------------------------

tk::Frame add_form_row(const tk::Widget& parent, std::string_view caption, int caption_width,
                       int pady) {
    tk::Frame row(parent, {{"-background", THEME.bg_dark}});
    row.pack({{"-fill", "x"}, {"-pady", pady}});
    // The width counts characters, and the text is anchored to the east. Rows given the same
    // caption_width therefore have their captions end, and their inputs begin, at the same place.
    // The caller packs the input into the returned row.
    tk::Label(row, {{"-text", caption},
                    {"-width", caption_width},
                    {"-anchor", "e"},
                    {"-font", font(10)},
                    {"-foreground", THEME.fg_gray},
                    {"-background", THEME.bg_dark}})
        .pack({{"-side", "left"}});
    return row;
}

void add_dialog_buttons(const tk::Widget& body, int top_gap, int width, int gap,
                        std::initializer_list<DialogButton> from_right) {
    tk::Frame row(body, {{"-background", THEME.bg_dark}});
    // The row takes its strip from the bottom of the space still free in the body, so widgets
    // packed earlier keep their place and have first claim on the room.
    row.pack({{"-side", "bottom"}, {"-fill", "x"}, {"-pady", tk::pad(top_gap, 0)}});
    bool first = true;
    for (const DialogButton& button : from_right) {
        tk::Button b(row, {{"-text", button.text}, {"-width", width}});
        b.on_click(button.on_click);
        if (first) {
            b.pack({{"-side", "right"}});
        } else {
            // The gap goes to the right of every button but the first, that is, between
            // neighbours: three buttons with a gap of 10 have two gaps and none at the outer edge.
            b.pack({{"-side", "right"}, {"-padx", tk::pad(0, gap)}});
        }
        first = false;
    }
}

tk::Checkbutton dark_checkbutton(const tk::Widget& parent, std::string_view text,
                                 const tk::BoolVar& var) {
    // The active colours repeat the normal ones, so the box does not change colour under the
    // pointer. The variable is linked by its Tk name.
    return tk::Checkbutton(parent, {{"-text", text},
                                    {"-variable", var.name()},
                                    {"-font", font(10)},
                                    {"-foreground", THEME.fg_white},
                                    {"-background", THEME.bg_dark},
                                    {"-selectcolor", THEME.bg_medium},
                                    {"-activebackground", THEME.bg_dark},
                                    {"-activeforeground", THEME.fg_white},
                                    {"-highlightthickness", 0}});
}

std::vector<std::string> with_all(std::span<const std::string_view> choices) {
    // The "all" entry comes first, and its text is what a combobox returns when it is picked; code
    // that reads the choice has to compare with the same text.
    std::vector<std::string> values{"全部"};
    for (std::string_view choice : choices) values.emplace_back(choice);
    return values;
}

// ---- StatCards ---------------------------------------------------------------------------

StatCards::StatCards(const tk::Widget& page_frame, std::span<const StatCard> cards)
    : frame_(page_frame, {{"-background", THEME.bg_dark}}) {
    // 10 + 5 around each card: the outer edges line up with the 15-pixel margin of the page.
    frame_.pack({{"-fill", "x"}, {"-padx", 10}, {"-pady", 5}});
    int column = 0;
    for (const StatCard& card : cards) {
        tk::Frame box(frame_, {{"-background", THEME.bg_medium},
                               {"-relief", "solid"},
                               {"-borderwidth", 1},
                               {"-highlightthickness", 0}});
        box.grid({{"-row", 0}, {"-column", column}, {"-sticky", "nsew"}, {"-padx", 5}});
        // One uniform group: the cards share the width equally, whatever their texts.
        frame_.grid_columnconfigure(column, {{"-weight", 1}, {"-uniform", "cards"}});
        tk::Label(box, {{"-text", card.caption},
                        {"-font", font(9)},
                        {"-foreground", THEME.fg_gray},
                        {"-background", THEME.bg_medium}})
            .pack({{"-pady", tk::pad(10, 2)}});
        tk::Label value(box, {{"-text", "0"},
                              {"-font", font(18, true)},
                              {"-foreground", card.colour},
                              {"-background", THEME.bg_medium}});
        value.pack({{"-pady", tk::pad(0, 10)}});
        // The key is copied and the label handle kept, so set() and value() can find the card
        // after the caller's span is gone.
        values_.emplace(std::string(card.key), value);
        ++column;
    }
}

void StatCards::set(std::string_view key, std::string_view value) const {
    auto found = values_.find(key);
    // A key without a card is ignored, so nothing is created or reported here.
    if (found != values_.end()) found->second.set_text(value);
}

std::string StatCards::value(std::string_view key) const {
    auto found = values_.find(key);
    // The text is read back from the label itself; no second copy has to be kept in step. An
    // unknown key gives an empty string.
    return found == values_.end() ? "" : found->second.text();
}

// ---- ScrolledTree ------------------------------------------------------------------------

namespace {

// The column that takes the width the others leave: the widest left-aligned (text) column,
// or the widest of all when none is left-aligned.
std::size_t stretching_column(std::span<const tk::Column> columns) {
    std::size_t best = 0;
    bool best_is_text = false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        bool is_text = columns[i].anchor == "w";
        // The first text column beats any other column whatever its width; after that only a wider
        // column of the same sort wins, and a tie keeps the earlier one. With widths 200 centred,
        // 80 left and 120 left, the choice moves from the first to the second and ends on the
        // third.
        if ((is_text && !best_is_text) ||
            (is_text == best_is_text && columns[i].width > columns[best].width)) {
            best = i;
            best_is_text = is_text;
        }
    }
    return best;
}

}  // namespace

ScrolledTree::ScrolledTree(const tk::Widget& parent, std::span<const tk::Column> columns,
                           const Options& options)
    : frame_(parent, {{"-background", THEME.bg_dark}}) {
    frame_.pack({{"-fill", "both"},
                 {"-expand", 1},
                 {"-padx", options.padx},
                 {"-pady", options.pady}});

    tk::Options tree_options{{"-show", "headings"}, {"-selectmode", options.selectmode}};
    if (options.height) tree_options.emplace_back("-height", *options.height);
    tree_ = tk::Treeview(frame_, tree_options);

    std::vector<tk::Column> laid_out(columns.begin(), columns.end());
    if (!laid_out.empty()) {
        // The choice is made on a copy, as the caller's columns are read-only. An empty list is
        // skipped, since it has no column to index.
        tk::Column& wide = laid_out[stretching_column(columns)];
        wide.stretch = true;
    }
    tree_.set_columns(laid_out);
    // Never narrower than asked: a view too narrow for the columns scrolls instead.
    for (const tk::Column& column : laid_out) {
        if (column.stretch) {
            tree_.call({"column", column.id, "-minwidth", std::to_string(column.width)});
        }
    }

    tk::Scrollbar vertical(frame_, {{"-orient", "vertical"}});
    vertical.attach(tree_);
    tree_.grid({{"-row", 0}, {"-column", 0}, {"-sticky", "nsew"}});
    vertical.grid({{"-row", 0}, {"-column", 1}, {"-sticky", "ns"}});
    // Only the cell of the table has weight, so extra space goes to the table while the scrollbars
    // keep their thickness.
    frame_.grid_rowconfigure(0, {{"-weight", 1}});
    frame_.grid_columnconfigure(0, {{"-weight", 1}});

    if (options.horizontal_scrollbar) {
        tk::Scrollbar horizontal(frame_, {{"-orient", "horizontal"}});
        horizontal.attach(tree_);
        horizontal.grid({{"-row", 1}, {"-column", 0}, {"-sticky", "ew"}});
        // The scrollbar shows only while part of the columns is out of view.
        tk::Interp& interp = tk::Interp::current();
        std::string bar = horizontal.path();
        // Tk calls this with the first and last visible fractions of the width. With 0.0 and 0.6
        // the bar is shown; with 0.0 and 1.0 it is taken away. The path is captured by value
        // because the local scrollbar handle is gone by then.
        std::string update = interp.create_command(
            [bar](const tk::Args& args) -> std::string {
                if (args.size() < 2) return "";
                tk::Interp& tcl = tk::Interp::current();
                tcl.call({bar, "set", args[0], args[1]});
                bool all_shown = text::parse_real(args[0]).value_or(0.0) <= 0.0 &&
                                 text::parse_real(args[1]).value_or(1.0) >= 1.0;
                // "grid remove" remembers the row, column and sticky settings, so a bare "grid
                // configure" puts the bar back in its place.
                tcl.call({"grid", all_shown ? "remove" : "configure", bar});
                return "";
            },
            tree_.path());
        // Set after attach(), so that this command is the one in force. Tk appends the two
        // fractions to it as a script, and the list form keeps the command name a single word.
        tree_.configure({{"-xscrollcommand", tk::make_list({update})}});
    }
}

}  // namespace nimbrel::ui
