/*
 * Runs one history chart window per device: a registry owns the windows, and the end of a toplevel
 * removes and so frees its object. The view is the pair from_/to_; presets, typed times, wheel and
 * drag all change it, then _redraw renders the data at hand over it while _query loads fresh data
 * on a background task. The answer comes back through _on_loaded, which stores it in data_ and
 * draws again. _redraw also keeps the layout of the drawn image, which the pointer handlers use to
 * turn pixels into times. _build has to run before anything that touches a widget, and the fields
 * are used on the Tk thread only.
 */
#include "ui/windows/trend_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

#include "config.hpp"
#include "core/history/trend_queries.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/common.hpp"
#include "utils/console.hpp"
#include "utils/excel_helper.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"
#include "utils/validators.hpp"

namespace nimbrel::ui {
namespace {

// The open windows by device. Entries leave when their toplevel is destroyed.
std::map<std::int64_t, std::unique_ptr<TrendWindow>>& registry() {
    // Made on first use and holding the owning pointers: erasing an entry runs the window's
    // destructor.
    static std::map<std::int64_t, std::unique_ptr<TrendWindow>> windows;
    return windows;
}

std::int64_t now_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               local_time::Clock::now().time_since_epoch())
        .count();
}

std::int64_t epoch_of(local_time::Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// The switch has no default, so a compiler that warns about unhandled enum values points here when
// a tier is added.
const char* tier_text(history_queries::Tier tier) {
    switch (tier) {
        case history_queries::Tier::raw:
            return "原始采样";
        case history_queries::Tier::minute:
            return "分钟汇总";
        case history_queries::Tier::hour:
            return "小时汇总";
    }
    return "";
}

// Takes the largest unit that divides the seconds without remainder, so nothing is rounded away:
// 3600 gives "1 小时", 5400 is no whole number of hours and gives "90 分钟", 90 gives "90 秒".
std::string duration_text(std::int64_t seconds) {
    if (seconds % 86400 == 0) return fmt::format("{} 天", seconds / 86400);
    if (seconds % 3600 == 0) return fmt::format("{} 小时", seconds / 3600);
    if (seconds % 60 == 0) return fmt::format("{} 分钟", seconds / 60);
    return fmt::format("{} 秒", seconds);
}

// `path` with `extension` (".png") added unless it already ends in it (any case).
std::string with_extension(const std::string& path, std::string_view extension) {
    // Only the last suffix counts: "a.PNG" is lowered to ".png" and the path comes back as typed,
    // while "a.v2" becomes "a.v2.png".
    std::string ext = std::filesystem::path(path).extension().string();
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // the bytes of a non-ASCII suffix can be.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == extension ? path : path + std::string(extension);
}

}  // namespace

// ---- Opening and closing -----------------------------------------------------------------

TrendWindow* TrendWindow::open(const tk::Widget& parent, std::int64_t device_id) {
    // A window already open keeps its range and data; it is only brought forward. It is
    // deiconified first, since raising alone does not bring back a minimised window.
    if (TrendWindow* window = find(device_id)) {
        window->window_.deiconify();
        window->window_.raise();
        window->window_.focus();
        return window;
    }
    std::optional<std::string> name = trend_queries::device_name(get_db(), device_id);
    if (!name) {
        dialogs().show_error("错误", "设备不存在", parent);
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<TrendWindow> made(new TrendWindow(device_id, *name));
    TrendWindow* window = made.get();
    // Registered before _build, so the entry is already there for the toplevel's end to erase. The
    // raw pointer is taken beforehand because the move empties `made`.
    registry()[device_id] = std::move(made);
    window->_build();
    // Needs the entries, canvas and status label that _build has just made.
    window->set_range(DEFAULT_RANGE);
    return window;
}

// The pointer is borrowed: it dangles once the device's toplevel is destroyed, so callers should
// look it up again rather than keep it.
TrendWindow* TrendWindow::find(std::int64_t device_id) {
    auto found = registry().find(device_id);
    return found == registry().end() ? nullptr : found->second.get();
}

std::size_t TrendWindow::open_count() {
    return registry().size();
}

TrendWindow::TrendWindow(std::int64_t device_id, const std::string& name)
    : device_id_(device_id), name_(name) {}

TrendWindow::~TrendWindow() {
    // Comes first, while every field still exists: the task's callbacks capture `this`.
    task_.cancel_and_join();
    // The registry is a static, so a window still in it at program exit is destroyed when the
    // interpreter may be gone; then there is no timer or widget left to deal with.
    if (tk::Interp::exists_on_this_thread()) {
        // Both timers capture `this` and must not fire once the object is freed.
        if (redraw_timer_) tk::after_cancel(*redraw_timer_);
        if (query_timer_) tk::after_cancel(*query_timer_);
        // Closed by the window manager or with the main window: the toplevel is gone already.
        destroy_quietly(window_);
    }
}

// ---- Layout ------------------------------------------------------------------------------

void TrendWindow::_build() {
    // Under the main window, not under whatever asked for it (a dialog that closes).
    window_ = tk::Toplevel(tk::root(), {{"-background", THEME.bg_dark}});
    window_.set_title("📈 历史趋势 - " + name_);
    window_.set_geometry(fmt::format("{}x{}", WIDTH, HEIGHT));
    window_.set_minsize(760, 560);
    // Destroys the toplevel only. The object follows through the command's delete callback below,
    // the same path as when the main window takes the toplevel down.
    window_.on_close_request([this] { window_.destroy(); });
    // The window's end frees it: a command owned by the toplevel tells when.
    std::int64_t id = device_id_;
    // The callback captures a copy of the id, not `this`: the erase destroys this object, and the
    // key must not be read from it.
    tk::Interp::current().create_command(
        [](const tk::Args&) { return std::string(); }, window_.path(),
        [id](const std::string&) { registry().erase(id); });

    tk::Frame bar(window_, {{"-background", THEME.bg_medium}});
    bar.pack({{"-side", "top"}, {"-fill", "x"}, {"-padx", 10}, {"-pady", tk::pad(10, 5)}});
    for (const trend_model::RangeChoice& choice : trend_model::RANGES) {
        tk::Button button(bar, {{"-text", choice.label}, {"-width", 6}});
        std::int64_t seconds = choice.seconds;
        button.on_click([this, seconds] { set_range(seconds); });
        button.pack({{"-side", "left"}, {"-padx", tk::pad(5, 0)}, {"-pady", 6}});
    }
    tk::Label(bar, {{"-text", "自定义:"},
                    {"-font", font(10)},
                    {"-foreground", THEME.fg_gray},
                    {"-background", THEME.bg_medium}})
        .pack({{"-side", "left"}, {"-padx", tk::pad(15, 5)}});
    from_entry_ = tk::Entry(bar, {{"-width", 19}});
    from_entry_.pack({{"-side", "left"}});
    tk::Label(bar, {{"-text", "至"},
                    {"-font", font(10)},
                    {"-foreground", THEME.fg_gray},
                    {"-background", THEME.bg_medium}})
        .pack({{"-side", "left"}, {"-padx", 5}});
    to_entry_ = tk::Entry(bar, {{"-width", 19}});
    to_entry_.pack({{"-side", "left"}});
    tk::Button apply(bar, {{"-text", "应用"}, {"-width", 6}});
    apply.on_click([this] { _apply_custom_range(); });
    apply.pack({{"-side", "left"}, {"-padx", 5}});

    tk::Frame metrics(window_, {{"-background", THEME.bg_dark}});
    metrics.pack({{"-side", "top"}, {"-fill", "x"}, {"-padx", 10}});
    // The exports stand at the right of the metrics' row (the range bar is full).
    tk::Button export_data(metrics, {{"-text", "导出数据"}});
    export_data.on_click([this] { _export_data(); });
    // Of the widgets packed to the right the first takes the outermost place, so the data button
    // stands at the edge and the image button to its left.
    export_data.pack({{"-side", "right"}});
    tk::Button export_image(metrics, {{"-text", "💾 导出图片"}});
    export_image.on_click([this] { _export_image(); });
    export_image.pack({{"-side", "right"}, {"-padx", 5}});
    for (std::size_t m = 0; m < metric_vars_.size(); ++m) {
        // The variables live in fields because shown() reads them long after _build returns. All
        // start ticked.
        metric_vars_[m] = std::make_unique<tk::BoolVar>(true);
        tk::Checkbutton check =
            dark_checkbutton(metrics, DEFAULT_THRESHOLDS[m].name, *metric_vars_[m]);
        // Only a redraw: a loaded TrendData holds the metrics regardless of the ticks, so no query
        // is needed.
        check.on_toggle([this] { _redraw(); });
        check.pack({{"-side", "left"}, {"-padx", tk::pad(0, 12)}});
    }

    status_label_ = tk::Label(window_, {{"-text", "加载中..."},
                                        {"-font", font(9)},
                                        {"-foreground", THEME.fg_gray},
                                        {"-background", THEME.bg_dark},
                                        {"-anchor", "w"}});
    // Packed before the canvas. Tk's packer hands out space in packing order, so in a small window
    // the expanding canvas shrinks and the status line keeps its place.
    status_label_.pack({{"-side", "bottom"}, {"-fill", "x"}, {"-padx", 12}, {"-pady", 6}});

    // A canvas rather than a label: the image's size must not feed back into the window's.
    canvas_ = tk::Canvas(window_, {{"-width", WIDTH - 20},
                                   {"-height", HEIGHT - 120},
                                   {"-background", THEME.bg_dark},
                                   {"-highlightthickness", 0},
                                   {"-borderwidth", 0}});
    // The item names the photo, so _redraw changes the picture by putting new pixels into photo_.
    // It is created first and therefore lies below the crosshair items.
    canvas_.create("image", {0, 0}, {{"-image", photo_.name()}, {"-anchor", "nw"}});
    // The crosshair's three items are made once, hidden; _on_motion moves and shows them instead
    // of creating new ones.
    cross_line_ = canvas_.create("line", {-10, 0, -10, 1},
                                 {{"-fill", THEME.fg_white}, {"-dash", "4 3"}, {"-state", "hidden"}});
    cross_box_ = canvas_.create("rectangle", {0, 0, 1, 1},
                                {{"-fill", THEME.bg_light},
                                 {"-outline", THEME.border},
                                 {"-state", "hidden"}});
    cross_text_ = canvas_.create("text", {0, 0},
                                 {{"-fill", THEME.fg_white},
                                  {"-font", font(9)},
                                  {"-anchor", "nw"},
                                  {"-justify", "left"},
                                  {"-state", "hidden"}});
    canvas_.pack({{"-side", "top"}, {"-fill", "both"}, {"-expand", 1}, {"-padx", 10}, {"-pady", 5}});
    canvas_.bind("<Configure>", [this] { _schedule_redraw(); });
    canvas_.bind("<Motion>", [this](const tk::Event& e) { _on_motion(e); });
    canvas_.bind("<Leave>", [this] { _hide_crosshair(); });
    canvas_.bind("<ButtonPress-1>", [this](const tk::Event& e) { _on_press(e); });
    // With the button held Tk picks this more specific binding over <Motion>, so the crosshair is
    // not updated during a drag.
    canvas_.bind("<B1-Motion>", [this](const tk::Event& e) { _on_drag(e); });
    canvas_.bind("<ButtonRelease-1>", [this](const tk::Event& e) { _on_release(e); });
    // X11 reports the wheel as buttons 4 (up: zoom in) and 5.
    canvas_.bind("<Button-4>", [this](const tk::Event& e) { _zoom(0.8, e.x); });
    // 1.25 undoes 0.8: 24 hours become 19.2 on one step in and 24 again on one step out.
    canvas_.bind("<Button-5>", [this](const tk::Event& e) { _zoom(1.25, e.x); });
}

trend_model::Shown TrendWindow::shown() const {
    trend_model::Shown shown{};
    for (std::size_t m = 0; m < shown.size(); ++m) shown[m] = metric_vars_[m]->get();
    return shown;
}

// ---- Ranges and queries ------------------------------------------------------------------

void TrendWindow::set_range(std::int64_t seconds) {
    // The clock is read once, so both ends agree. The view does not follow the time afterwards.
    std::int64_t now = now_epoch();
    show_range(now - seconds, now);
}

void TrendWindow::show_range(std::int64_t from, std::int64_t to) {
    from_ = from;
    // Keeps the span at one second or more, as _zoom divides by it: show_range(100, 100) shows 100
    // to 101.
    to_ = std::max(to, from + 1);
    _update_entries();
    // Draws the old data over the new range at once; the query's answer replaces it later. Both
    // calls read from_ and to_, which must be set by now.
    _redraw();
    _query();
}

void TrendWindow::_update_entries() {
    from_entry_.set(trend_model::time_text(from_));
    to_entry_.set(trend_model::time_text(to_));
}

void TrendWindow::_apply_custom_range() {
    std::array<std::int64_t, 2> bounds{};
    const std::array<std::pair<const tk::Entry*, std::string_view>, 2> fields{
        {{&from_entry_, "开始时间"}, {&to_entry_, "结束时间"}}};
    // Stops at the first field that fails, with a box naming it; the view changes only after both
    // have passed.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string typed(text::trim(fields[i].first->get()));
        ValidationResult check = Validators::validate_date(typed, "YYYY-MM-DD HH:MM:SS");
        std::optional<local_time::Clock::time_point> when;
        if (check.ok) when = local_time::parse(typed);
        // Two separate hurdles: a text may have the right form and still yield no local time, and
        // each case has its own message.
        if (!check.ok || !when) {
            std::string message = check.ok ? "无法换算为本地时间" : check.message;
            dialogs().show_warning("校验失败", fmt::format("{}: {}", fields[i].second, message),
                                   window_);
            return;
        }
        bounds[i] = epoch_of(*when);
    }
    if (bounds[0] >= bounds[1]) {
        dialogs().show_warning("提示", "开始时间必须早于结束时间", window_);
        return;
    }
    show_range(bounds[0], bounds[1]);
}

void TrendWindow::_query() {
    // This query reads the current range, so one still waiting on the wheel timer would only
    // repeat it.
    if (query_timer_) {
        tk::after_cancel(*query_timer_);
        query_timer_.reset();
    }
    if (task_.running()) {
        // Only the newest range matters: it is read once the query under way is done.
        requery_ = true;
        return;
    }
    // Copied here because the worker runs on another thread and must not read the fields.
    std::int64_t id = device_id_, from = from_, to = to_;
    // The plot's width sets how finely the data is read. It is held to at least 200 pixels, and
    // while no plot has been laid out an estimate of 1000 (WIDTH - 100) stands in.
    int width = std::max(static_cast<int>(layout_.right - layout_.left), 200);
    if (layout_.plots.empty()) width = WIDTH - 100;
    // Counts queries started; a request that merely set requery_ counts when it runs.
    ++query_count_;
    task_.start(
        [this, id, from, to, width](const BackgroundTask::Run& run) {
            // Shared and const, so the posted callback can carry the answer to the Tk thread
            // without copying the points.
            auto data = std::make_shared<const trend_model::TrendData>(
                trend_model::load(id, from, to, width));
            if (run.cancelled()) return;
            run.post([this, data] { _on_loaded(data); });
        },
        [this](const BackgroundTask::Outcome& outcome) {
            if (outcome.error) console::print("[历史趋势] 查询失败: {}", *outcome.error);
            if (requery_) {
                // Cleared before the call, since _query may set it again.
                requery_ = false;
                _query();
            }
        });
}

void TrendWindow::_on_loaded(std::shared_ptr<const trend_model::TrendData> data) {
    data_ = *data;
    loaded_ = true;
    // Draws over the current from_ and to_, which may have moved on since this query was started.
    _redraw();
}

void TrendWindow::_schedule_query(int ms) {
    // Each call restarts the wait, so a burst of wheel steps ends in one query, `ms` after the
    // last step.
    if (query_timer_) tk::after_cancel(*query_timer_);
    query_timer_ = tk::after(ms, [this] {
        // The timer has fired, so its id is dropped before _query would try to cancel it.
        query_timer_.reset();
        _query();
    });
}

// ---- Drawing -----------------------------------------------------------------------------

void TrendWindow::_schedule_redraw() {
    if (redraw_timer_) tk::after_cancel(*redraw_timer_);
    redraw_timer_ = tk::after(RESIZE_SETTLE_MS, [this] {
        redraw_timer_.reset();
        // <Configure> also comes when the size ends up unchanged; an image that already fits is
        // not rendered again.
        if (image_.width() == std::stoi(canvas_.winfo("width")) &&
            image_.height() == std::stoi(canvas_.winfo("height"))) {
            return;
        }
        _redraw();
    });
}

void TrendWindow::_redraw() {
    int width = std::stoi(canvas_.winfo("width"));
    int height = std::stoi(canvas_.winfo("height"));
    // Not laid out yet: its first <Configure> draws.
    if (width <= 1 || height <= 1) {
        // The same size _build asks for the canvas.
        width = WIDTH - 20;
        height = HEIGHT - 120;
    }
    std::string note;
    if (!loaded_) note = "加载中...";
    else if (data_.series.failed) note = "查询失败，详见控制台";
    // A drawing error is logged and goes no further, so it does not escape into the Tk callback
    // that led here, and the status line is still updated.
    try {
        figure_ = trend_model::build_figure(data_, shown(), from_, to_, width, note);
        image_ = charts::render_trend(figure_, width, height);
        // Must get the same figure and size as the image, or the pointer handlers would read times
        // that differ from what is drawn.
        layout_ = charts::trend_layout(figure_, width, height);
        photo_.put({image_.data(), image_.width(), image_.height(), image_.stride()});
    } catch (const std::exception& e) {
        console::print("[历史趋势] 绘制失败: {}", e.what());
    }
    _update_status();
}

void TrendWindow::_update_status() {
    // 16 characters cut the seconds off: "2024-05-01 13:45:30" becomes "2024-05-01 13:45".
    std::string range = fmt::format("{} 至 {}", trend_model::time_text(from_).substr(0, 16),
                                    trend_model::time_text(to_).substr(0, 16));
    if (!loaded_) {
        status_label_.set_text(range + "  |  加载中...");
        return;
    }
    const history_queries::Series& series = data_.series;
    // The range is the view's, but the tier, points and faults are those of the last answer, so
    // they lag behind until a new one arrives.
    status_label_.set_text(fmt::format(
        "{}  |  数据来源: {}，每点 {}  |  {} 个点  |  {} 条故障  |  滚轮缩放，拖动平移", range,
        tier_text(series.plan.tier), duration_text(series.plan.bucket_seconds),
        series.points.size(), data_.faults.size()));
}

// ---- Pointer -----------------------------------------------------------------------------

void TrendWindow::_on_motion(const tk::Event& event) {
    if (!loaded_ || layout_.plots.empty() || event.x < layout_.left || event.x > layout_.right) {
        _hide_crosshair();
        return;
    }
    // The crosshair is live from the top of the first plot to 12 pixels below the time axis.
    // front() relies on the check for empty plots above.
    double top = layout_.plots.front().y;
    double bottom = layout_.axis_y + 12;
    if (event.y < top || event.y > bottom) {
        _hide_crosshair();
        return;
    }
    auto time = static_cast<std::int64_t>(std::llround(layout_.time_at(event.x)));
    // Faults within 5 pixels of the pointer are named.
    auto tolerance = static_cast<std::int64_t>(
        5 * static_cast<double>(to_ - from_) / std::max(layout_.right - layout_.left, 1.0));
    std::string text = trend_model::hover_text(data_, shown(), time, tolerance);
    canvas_.call({"coords", std::to_string(cross_line_), std::to_string(event.x),
                  std::to_string(top), std::to_string(event.x), std::to_string(layout_.axis_y)});
    canvas_.call({"itemconfigure", std::to_string(cross_text_), "-text", text});
    for (int item : {cross_line_, cross_box_, cross_text_}) {
        canvas_.call({"itemconfigure", std::to_string(item), "-state", "normal"});
    }
    // The box stays inside the canvas: left of the pointer near the right edge. (A hidden
    // item has no bounding box: it is measured once shown.)
    canvas_.call({"coords", std::to_string(cross_text_), "0", "0"});
    std::vector<std::string> box = tk::split_list(canvas_.call({"bbox", std::to_string(cross_text_)}));
    // 150 by 60 is assumed when Tk returns no four-number box.
    double w = box.size() == 4 ? std::stod(box[2]) - std::stod(box[0]) : 150;
    double h = box.size() == 4 ? std::stod(box[3]) - std::stod(box[1]) : 60;
    // With the pointer at 950, text 150 wide and the right edge at 1000, 950 + 14 + 150 + 8 = 1122
    // is too far, so x becomes 950 - 14 - 150 = 786.
    double x = event.x + 14 + w + 8 > layout_.right ? event.x - 14 - w : event.x + 14;
    // The inner max keeps the upper bound from falling below `top` when the text is taller than
    // the plots; std::clamp is undefined with crossed bounds.
    double y = std::clamp<double>(event.y + 14, top, std::max(top, layout_.axis_y - h - 8));
    canvas_.call({"coords", std::to_string(cross_text_), std::to_string(x + 4), std::to_string(y + 4)});
    canvas_.call({"coords", std::to_string(cross_box_), std::to_string(x), std::to_string(y),
                  std::to_string(x + w + 8), std::to_string(y + h + 8)});
    // Box first, then text, so the text ends up on top.
    canvas_.call({"raise", std::to_string(cross_box_)});
    canvas_.call({"raise", std::to_string(cross_text_)});
}

void TrendWindow::_hide_crosshair() {
    for (int item : {cross_line_, cross_box_, cross_text_}) {
        canvas_.call({"itemconfigure", std::to_string(item), "-state", "hidden"});
    }
}

std::string TrendWindow::hover_shown() const {
    // Hiding changes only the state, and the item keeps its last text; hence the state is asked
    // first.
    if (canvas_.itemcget(cross_text_, "-state") == "hidden") return "";
    return canvas_.itemcget(cross_text_, "-text");
}

void TrendWindow::_on_press(const tk::Event& event) {
    drag_x_ = event.x;
    // _on_drag measures from this range and not from the last motion event, so rounding errors do
    // not add up.
    drag_from_ = from_;
    drag_to_ = to_;
    dragged_ = false;
}

void TrendWindow::_on_drag(const tk::Event& event) {
    if (!drag_x_ || layout_.right <= layout_.left) return;
    double seconds_per_pixel =
        static_cast<double>(drag_to_ - drag_from_) / (layout_.right - layout_.left);
    // Dragging right shows earlier times: for a day over 1000 pixels, 100 pixels right is -100 *
    // 86.4 = -8640 seconds.
    auto shift = static_cast<std::int64_t>(std::llround((*drag_x_ - event.x) * seconds_per_pixel));
    // A shift that rounds to zero does not start a drag, but once one is under way zero counts:
    // the pointer is back where it began, and so must the view be.
    if (shift == 0 && !dragged_) return;
    dragged_ = true;
    from_ = drag_from_ + shift;
    to_ = drag_to_ + shift;
    _hide_crosshair();
    // The data at hand, moved: drawn once the motion events queued now are handled.
    if (!redraw_timer_) {
        // One pending redraw is enough for many motion events, as _redraw reads the range when it
        // runs.
        redraw_timer_ = tk::after(0, [this] {
            redraw_timer_.reset();
            _redraw();
        });
    }
}

void TrendWindow::_on_release(const tk::Event& event) {
    // A plain click moves nothing and so queries nothing.
    if (drag_x_ && dragged_) {
        // Applies the release position, which may lie beyond the last motion event, before the
        // range is written out and queried.
        _on_drag(event);
        _update_entries();
        _query();
    }
    drag_x_.reset();
    dragged_ = false;
}

void TrendWindow::_zoom(double factor, double x) {
    if (layout_.right <= layout_.left) return;
    // Over the margins the nearest edge of the plot is the pivot.
    double pivot = layout_.time_at(std::clamp(x, layout_.left, layout_.right));
    double span = std::clamp(static_cast<double>(to_ - from_) * factor,
                             static_cast<double>(trend_model::MIN_SPAN),
                             static_cast<double>(trend_model::MAX_SPAN));
    // The pivot's place within the old view, taken before from_ changes. For 0 to 1000 with pivot
    // 250 and factor 0.8, the share is 0.25 and the span 800, giving 50 to 850: 250 still lies a
    // quarter of the way in.
    double share = (pivot - static_cast<double>(from_)) / static_cast<double>(to_ - from_);
    from_ = static_cast<std::int64_t>(std::llround(pivot - share * span));
    // Built on the rounded from_, so the span itself stays exact, and at a limit further steps
    // leave it unchanged.
    to_ = from_ + static_cast<std::int64_t>(std::llround(span));
    _update_entries();
    _redraw();
    _schedule_query(WHEEL_SETTLE_MS);
}

// ---- Export ------------------------------------------------------------------------------

bool TrendWindow::_refuse_folder(const std::string& chosen) {
    // With an error code the check does not throw. A path that cannot be examined counts as no
    // folder, and the write that follows reports its own failure.
    std::error_code error;
    // A folder is no file name: with the extension added it would be written beside it.
    if (!std::filesystem::is_directory(chosen, error)) return false;
    dialogs().show_error("导出失败",
                         fmt::format("“{}”是一个文件夹，请选择或输入要保存的文件名", chosen),
                         window_);
    return true;
}

void TrendWindow::_export_image() {
    FileRequest request;
    request.title = "导出趋势图";
    request.file_types = {{"PNG 图片", "*.png"}};
    request.default_extension = ".png";
    request.initial_file = fmt::format(
        "trend_{}_{}.png", device_id_, local_time::format(local_time::Clock::now(), "%Y%m%d_%H%M%S"));
    request.parent = window_.path();
    std::optional<std::string> chosen = dialogs().save_file(request);
    if (!chosen || _refuse_folder(*chosen)) return;
    std::string path = with_extension(*chosen, ".png");
    // Otherwise the image last drawn is written, at its size on screen.
    if (image_.empty()) _redraw();
    if (std::optional<std::error_code> error = image_.write_png(path)) {
        // Running out of memory concerns making the picture, not the file, so it gets its own
        // wording.
        std::string reason = *error == std::errc::not_enough_memory
                                 ? "内存不足，无法生成图片"
                                 : common::describe_file_error(*error);
        dialogs().show_error("导出失败", fmt::format("无法写入文件：\n{}\n\n原因：{}", path, reason),
                             window_);
        return;
    }
    dialogs().show_info("导出成功", "已导出趋势图到：\n" + path, window_);
}

void TrendWindow::_export_data() {
    FileRequest request;
    request.title = "导出趋势数据";
    request.file_types = {{"CSV 文件", "*.csv"}};
    request.default_extension = ".csv";
    request.initial_file = fmt::format(
        "trend_{}_{}.csv", device_id_, local_time::format(local_time::Clock::now(), "%Y%m%d_%H%M%S"));
    request.parent = window_.path();
    std::optional<std::string> chosen = dialogs().save_file(request);
    if (!chosen || _refuse_folder(*chosen)) return;
    std::string path = with_extension(*chosen, ".csv");
    // Takes the data at hand, cut to the current view and the ticked metrics; a query still under
    // way is not waited for.
    ExportRows rows = trend_model::csv_rows(data_, shown(), from_, to_);
    ExportResult result = ExcelHelper::export_to_csv(rows, path);
    if (!result.success) {
        dialogs().show_error("导出失败", result.message, window_);
        return;
    }
    dialogs().show_info("导出成功", fmt::format("已导出 {} 行数据到：\n{}", rows.size(), path),
                        window_);
}

}  // namespace nimbrel::ui
