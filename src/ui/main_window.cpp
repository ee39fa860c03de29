/*
 * Runs the main window: a sidebar to choose pages, a content area showing one page at a time, and
 * a status bar fed by the services. Pages are created on their first visit and afterwards only
 * hidden and shown again, so they keep their state. News from the services is posted to the Tk
 * thread and dropped there if the window's life token has expired. The clock and the monitor
 * status run on timers that arm themselves again after each run. Closing asks first, then stops
 * the services, and destroys the root window last.
 */
#include "ui/main_window.hpp"

#include <algorithm>
#include <exception>

#include "app/services.hpp"
#include "config.hpp"
#include "core/collection/heartbeat.hpp"
#include "core/monitor_engine.hpp"
#include "core/sources/real_collection.hpp"
#include "tk/style.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

constexpr int kMinWidth = 1100;
constexpr int kMinHeight = 680;
constexpr int kSidebarWidth = 210;
constexpr int kStatusbarHeight = 32;

// The trace printed after a failure line: the failure's type and message on the error stream.
void print_trace(const std::exception& e) {
    console::print_failure_trace(e);
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------

MainWindow::MainWindow(tk::Window root_window, app::AppServices& services,
                       std::span<const PageRoute> routes)
    : root_(std::move(root_window)), routes_(routes), services_(services) {
    // routes_ is only a view of the caller's table, so that table has to outlive the window.
    root_.set_title(std::string(APP_NAME) + "  " + std::string(APP_VERSION));
    root_.set_geometry(fmt::format("{}x{}", MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT));
    root_.set_minsize(kMinWidth, kMinHeight);
    root_.configure({{"-background", THEME.bg_dark}});
    _center_window();
    reset_dialog_queue();  // nothing of an earlier window waits, and it is not closing
    root_.on_close_request([this] { _on_window_close(); });

    // The order matters. The layout creates the status labels, the navigation entries and the
    // alarm bell; the subscription takes a relay from the bell, show_page needs the content frame,
    // and the clock looks up its label with at(), which throws when it is missing.
    _setup_ttk_styles();
    _build_menu_bar();
    _build_main_layout();
    _subscribe_to_services();
    show_page("device");
    _update_statusbar_time();
}

// First stops what could still call in: both timers are cancelled and the life token is dropped,
// so jobs already posted find it expired. Widgets go after that.
MainWindow::~MainWindow() {
    tk::after_cancel(clock_timer_);
    tk::after_cancel(status_timer_);
    alive_.reset();
    // Cleared only if it still points to this window's services, so that a value set by someone
    // else in the meantime survives.
    if (restore_services() == &services_) set_restore_services(nullptr);
    // Pages go before the frames, while the content frame that holds their widgets has not yet
    // been destroyed here.
    page_instances_.clear();
    // Every command of these widgets captures the window: they go with it.
    for (const tk::Widget& owned : std::initializer_list<tk::Widget>{
             menu_bar_, sidebar_frame_, content_frame_, statusbar_frame_}) {
        destroy_quietly(owned);
    }
    // The close handler set in the constructor captures this window. An empty command removes it,
    // so that a root window living longer does not call into a destroyed object. With the
    // interpreter or the root already gone there is nothing to remove.
    if (tk::Interp::exists_on_this_thread() && tk::Interp::current().root_exists()) {
        try {
            tk::Interp::current().call({"wm", "protocol", ".", "WM_DELETE_WINDOW", ""});
        } catch (const tk::TclError&) {
            // The root window is on its way out.
        }
    }
}

void MainWindow::_center_window() {
    root_.center_on_screen(MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
}

// Extends the Treeview styles of the theme in use, so the theme has to be applied before the
// window is built; switching themes later would leave these settings behind. The row height is in
// pixels and does not follow the font: a larger font needs a larger value here.
void MainWindow::_setup_ttk_styles() {
    tk::style_configure("Treeview", {{"-rowheight", 30},
                                     {"-font", font(10)},
                                     {"-borderwidth", 0},
                                     {"-fieldbackground", THEME.bg_medium}});
    tk::style_map("Treeview", "-background", {{"selected", THEME.accent}});
    tk::style_map("Treeview", "-foreground", {{"selected", "#ffffff"}});
    tk::style_configure("Treeview.Heading",
                        {{"-font", font(10, true)}, {"-padding", "6 8"}, {"-relief", "flat"}});
}

void MainWindow::_build_main_layout() {
    // The status bar is packed first so that it keeps the bottom edge at any window size.
    statusbar_frame_ =
        tk::Frame(root_, {{"-background", THEME.sidebar_bg}, {"-height", kStatusbarHeight}});
    statusbar_frame_.pack({{"-side", "bottom"}, {"-fill", "x"}});
    // A frame normally shrinks to fit its children. With propagation off, the status bar keeps its
    // 32 pixels, and the sidebar below its 210, whatever is packed inside.
    statusbar_frame_.pack_propagate(false);

    sidebar_frame_ = tk::Frame(root_, {{"-background", THEME.sidebar_bg}, {"-width", kSidebarWidth}});
    sidebar_frame_.pack({{"-side", "left"}, {"-fill", "y"}});
    sidebar_frame_.pack_propagate(false);

    content_frame_ = tk::Frame(root_, {{"-background", THEME.bg_dark}});
    // Packed last and the only one of the three to expand, so it receives all the space the status
    // bar and the sidebar leave, and the whole gain when the window grows.
    content_frame_.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}});

    const tk::Options on_sidebar{{"-background", THEME.sidebar_bg}};
    tk::Frame header(sidebar_frame_, on_sidebar);
    header.pack({{"-fill", "x"}, {"-padx", 18}, {"-pady", tk::pad(24, 18)}});
    // Like other widgets here, this label is a temporary handle. The Tk widget itself stays until
    // it or its parent is destroyed.
    tk::Label(header, {{"-text", "ZORVIK"},
                       {"-font", glyph_font(16, true)},
                       {"-foreground", THEME.accent},
                       {"-background", THEME.sidebar_bg},
                       {"-anchor", "w"}})
        .pack({{"-fill", "x"}});
    tk::Label(header, {{"-text", "数据中心智能运维"},
                       {"-font", font(9)},
                       {"-foreground", THEME.fg_muted},
                       {"-background", THEME.sidebar_bg},
                       {"-anchor", "w"}})
        .pack({{"-fill", "x"}, {"-pady", tk::pad(2, 0)}});

    tk::Frame(sidebar_frame_, {{"-background", THEME.border}, {"-height", 1}})
        .pack({{"-fill", "x"}, {"-padx", 16}, {"-pady", 4}});

    // The version is packed before the list so that it keeps the bottom edge.
    tk::Label(sidebar_frame_, {{"-text", APP_VERSION},
                              {"-font", font(8)},
                              {"-foreground", THEME.fg_muted},
                              {"-background", THEME.sidebar_bg},
                              {"-anchor", "w"}})
        .pack({{"-side", "bottom"}, {"-fill", "x"}, {"-padx", 18}, {"-pady", 14}});

    tk::Frame nav_list(sidebar_frame_, on_sidebar);
    nav_list.pack({{"-fill", "x"}, {"-pady", tk::pad(6, 0)}});
    _build_nav_items(nav_list);

    _build_statusbar();
}

// Builds one entry per route, in the order of the table: a frame with a thin indicator strip at
// the left and an inner frame holding glyph and title. The handles are kept by route key so that
// _apply_nav_look can recolour them.
void MainWindow::_build_nav_items(const tk::Frame& nav_list) {
    for (const PageRoute& route : routes_) {
        const std::string key(route.key);
        NavWidgets widgets;
        widgets.frame =
            tk::Frame(nav_list, {{"-background", THEME.sidebar_bg}, {"-cursor", "hand2"}});
        widgets.frame.pack({{"-fill", "x"}, {"-padx", 6}, {"-pady", 2}});
        widgets.indicator = tk::Frame(
            widgets.frame, {{"-background", THEME.sidebar_bg}, {"-width", 3}, {"-height", 32}});
        widgets.indicator.pack({{"-side", "left"}, {"-fill", "y"}});
        widgets.inner = tk::Frame(widgets.frame, {{"-background", THEME.sidebar_bg}});
        widgets.inner.pack(
            {{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}, {"-padx", 12}, {"-pady", 6}});
        widgets.icon = tk::Label(widgets.inner, {{"-text", route.glyph},
                                                 {"-font", glyph_font(13)},
                                                 {"-width", 2},
                                                 {"-foreground", THEME.fg_muted},
                                                 {"-background", THEME.sidebar_bg}});
        widgets.icon.pack({{"-side", "left"}});
        widgets.label = tk::Label(widgets.inner, {{"-text", route.title},
                                                  {"-font", font(10)},
                                                  {"-anchor", "w"},
                                                  {"-foreground", THEME.fg_muted},
                                                  {"-background", THEME.sidebar_bg}});
        widgets.label.pack(
            {{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-padx", tk::pad(6, 0)}});

        // Tk delivers these events to the widget under the pointer and not to its parents, so a
        // binding on the frame alone would miss clicks on the glyph or the text. Moving between
        // these widgets gives a leave and then an enter, which ends in the hover look again. The
        // key is captured by value because the local is gone when an event arrives.
        for (const tk::Widget& target :
             std::vector<tk::Widget>{widgets.frame, widgets.inner, widgets.icon, widgets.label}) {
            target.bind("<Button-1>", [this, key] { show_page(key); });
            target.bind("<Enter>", [this, key] { _set_nav_hover(key, true); });
            target.bind("<Leave>", [this, key] { _set_nav_hover(key, false); });
        }
        // Comes last because the handles are moved away here and the bindings above still need
        // them.
        nav_items_widgets_.emplace(key, std::move(widgets));
    }
}

void MainWindow::_set_nav_hover(const std::string& key, bool hover) {
    if (current_page_ == key) return;  // the active entry keeps its look
    _apply_nav_look(key, hover ? "hover" : "normal");
}

// Paints one entry as "normal", "hover" or "active"; a key without an entry is ignored. Hover and
// active share the light background and white text. They differ in the strip and the glyph: on
// hover the strip takes the background colour and disappears, on the active entry both are in the
// accent colour.
void MainWindow::_apply_nav_look(const std::string& key, std::string_view look) {
    auto found = nav_items_widgets_.find(key);
    if (found == nav_items_widgets_.end()) return;
    const NavWidgets& w = found->second;
    std::string_view background = look == "normal" ? THEME.sidebar_bg : THEME.bg_light;
    std::string_view indicator = look == "active"  ? THEME.accent
                                 : look == "hover" ? THEME.bg_light
                                                   : THEME.sidebar_bg;
    std::string_view icon_fg = look == "active"  ? THEME.accent
                               : look == "hover" ? THEME.fg_blue
                                                 : THEME.fg_muted;
    std::string_view text_fg = look == "normal" ? THEME.fg_muted : THEME.fg_white;
    w.frame.configure({{"-background", background}});
    // The inner frame shows between the glyph and the text: it shares their background.
    w.inner.configure({{"-background", background}});
    w.indicator.configure({{"-background", indicator}});
    w.icon.configure({{"-background", background}, {"-foreground", icon_fg}});
    w.label.configure({{"-background", background}, {"-foreground", text_fg}});
}

// Creates the labels that the update methods later look up by key, several of them with at(), so a
// key removed here makes those throw. Pack order sets the position: items at the left line up in
// the order they are packed, and the time holds the right edge.
void MainWindow::_build_statusbar() {
    auto status_text = [this](std::string_view text, std::string_view colour) {
        return tk::Label(statusbar_frame_, {{"-text", text},
                                           {"-font", font(9)},
                                           {"-foreground", colour},
                                           {"-background", THEME.sidebar_bg}});
    };
    status_text("● 管理员", THEME.fg_blue).pack({{"-side", "left"}, {"-padx", tk::pad(18, 6)}});
    _add_status_separator();
    status_labels_["db"] = status_text("数据库: 已连接", THEME.fg_green);
    status_labels_["db"].pack({{"-side", "left"}, {"-padx", 14}});
    _add_status_separator();
    status_labels_["monitor"] = status_text("监控引擎: 启动中...", THEME.fg_yellow);
    status_labels_["monitor"].pack({{"-side", "left"}, {"-padx", 14}});
    status_labels_["silent"] = status_text("", THEME.fg_red);  // packed while devices are silent
    status_labels_["history"] = status_text("", THEME.fg_yellow);
    status_labels_["history"].pack({{"-side", "left"}, {"-padx", 14}});
    status_labels_["time"] = status_text("", THEME.fg_muted);
    status_labels_["time"].pack({{"-side", "right"}, {"-padx", 18}});
    // Takes the time label as an argument, so that label has to be created first. Clicking through
    // to the alarm page uses the normal show_page path, which also clears the bell.
    alarm_bell_ = std::make_unique<AlarmBell>(statusbar_frame_, status_labels_["time"],
                                              [this] { show_page("alarm"); });
    // An empty filler that takes the spare width between the left and the right items.
    tk::Frame(statusbar_frame_, {{"-background", THEME.sidebar_bg}})
        .pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}});
}

void MainWindow::_add_status_separator() {
    tk::Frame(statusbar_frame_, {{"-background", THEME.border}, {"-width", 1}})
        .pack({{"-side", "left"}, {"-fill", "y"}, {"-padx", 4}, {"-pady", 8}});
}

// ---- Pages -------------------------------------------------------------------------------

const PageRoute* MainWindow::_find_route(const std::string& key) const {
    // Returns a pointer into the route table, or nullptr for an unknown key.
    for (const auto& route : routes_) {
        if (route.key == key) return &route;
    }
    return nullptr;
}

// nullptr means that the page has not been created or that its creation failed. show_page relies
// on this to recognise a failure frame. The window keeps ownership of the page.
Page* MainWindow::page(const std::string& key) const {
    auto found = page_instances_.find(key);
    return found == page_instances_.end() ? nullptr : found->second.get();
}

// Switches pages in a fixed order: hide the old frame, get the new one, pack it, record it as
// current, then repaint the navigation and refresh the page. An unknown name changes nothing, and
// the page already shown is not refreshed again.
void MainWindow::show_page(const std::string& page_name) {
    if (_find_route(page_name) == nullptr) {
        console::print("[主窗口] 未知页面: {}", page_name);
        return;
    }
    if (current_page_ == page_name && !current_page_frame_.empty()) return;

    if (!current_page_frame_.empty()) {
        // A failure frame is never shown again: the next visit tries the page anew.
        if (current_frame_is_failure_) {
            current_page_frame_.destroy();
        } else {
            // Only takes the frame off the screen; the widgets and what the user entered in them
            // remain for the next visit.
            current_page_frame_.pack_forget();
        }
    }
    tk::Frame frame = _get_or_create_page(page_name);
    // Has to follow the creation: a page that is still missing from the map now means that the
    // frame just returned is the failure frame.
    current_frame_is_failure_ = page(page_name) == nullptr;
    frame.pack({{"-fill", "both"}, {"-expand", 1}});
    // Set before the navigation is repainted, because the highlight compares each key with
    // current_page_.
    current_page_ = page_name;
    current_page_frame_ = frame;
    _update_navigation_highlight();
    if (page_name == "alarm" && alarm_bell_) alarm_bell_->clear();  // the operator has seen them

    // The refresh runs on each switch, for a new page as well as for a cached one. If it throws,
    // the page stays on screen with what it already shows.
    if (Page* shown = page(page_name)) {
        try {
            shown->refresh();
        } catch (const std::exception& e) {
            console::print("[主窗口] 页面刷新异常: {}", e.what());
        }
    }
}

// Returns the cached page's frame or builds the page under the content frame. The name must have a
// route, which show_page has checked, because the route is dereferenced without a test. A failed
// creation still yields a frame, so the caller always has something to pack.
tk::Frame MainWindow::_get_or_create_page(const std::string& page_name) {
    if (Page* existing = page(page_name)) return existing->get_frame();
    const PageRoute* route = _find_route(page_name);
    try {
        // A route without a factory is turned into an exception so that it takes the same path as
        // a page whose construction throws: message, trace, failure frame.
        if (route->create == nullptr) {
            throw std::runtime_error(
                fmt::format("找不到页面类 {}.{}", route->module, route->class_name));
        }
        std::unique_ptr<Page> created = route->create(content_frame_);
        tk::Frame frame = created->get_frame();
        // Stored only once the frame is in hand. A page that threw earlier is not in the map, so a
        // later visit tries again.
        page_instances_[page_name] = std::move(created);
        return frame;
    } catch (const std::exception& e) {
        console::print("[主窗口] 创建页面失败 {}: {}", page_name, e.what());
        print_trace(e);
        return _build_failure_frame(page_name);
    }
}

// The label is placed at half the width and height, so it stays centred when the window is
// resized. The frame is not entered among the pages; show_page destroys it on the next switch.
tk::Frame MainWindow::_build_failure_frame(const std::string& page_name) {
    tk::Frame frame(content_frame_, {{"-background", THEME.bg_dark}});
    tk::Label(frame, {{"-text", "❌ 页面加载失败: " + page_name},
                      {"-foreground", THEME.fg_red},
                      {"-background", THEME.bg_dark},
                      {"-font", font(14)}})
        .place({{"-relx", 0.5}, {"-rely", 0.5}, {"-anchor", "center"}});
    return frame;
}

// Repaints all entries instead of tracking the previous one, which also clears a hover look left
// on another entry.
void MainWindow::_update_navigation_highlight() {
    for (const auto& [key, widgets] : nav_items_widgets_) {
        _apply_nav_look(key, key == current_page_ ? "active" : "normal");
    }
}

// ---- Background services and status bar --------------------------------------------------

void MainWindow::_subscribe_to_services() {
    // The services keep their listeners for their whole life: these must not touch a window
    // that has gone, so they hold only a weak token and the address.
    std::weak_ptr<int> alive = alive_;
    services_.on_cycle_done([this, alive] { _post_monitor_refresh(this, alive); });
    // The relay comes from the bell, so the status bar must have been built by now.
    services_.on_patrol_events(alarm_bell_->relay());
    services_.on_progress([this, alive](const std::string& text) {
        // The text is copied into the job, because the reference may no longer be valid when the
        // Tk thread gets to it. The token is checked inside the job, not before posting, since the
        // window can go in between.
        tk::post([this, alive, text] {
            if (!alive.expired()) _show_history_status(text);
        });
    });
    // The pages' workers use the engine and the database: they end before either stops.
    services_.before_stopping([] { BackgroundTask::cancel_all(); });
    set_restore_services(&services_);
    // The first status check comes after one second; until then the label keeps its "启动中" text.
    // Later checks follow every five seconds.
    status_timer_ = tk::after(1000, [this] { _update_monitor_status(); });
}

void MainWindow::_show_history_status(const std::string& text) {
    auto found = status_labels_.find("history");
    if (found != status_labels_.end() && tk::Interp::current().root_exists()) {
        found->second.set_text(text);
    }
}

void MainWindow::_on_monitor_data_update() {
    _post_monitor_refresh(this, alive_);
}

void MainWindow::_post_monitor_refresh(MainWindow* window, const std::weak_ptr<int>& alive) {
    // The job runs on the Tk thread, where the window is destroyed: the token cannot expire
    // between the check and the call.
    tk::post([window, alive] {
        if (!alive.expired()) window->_relay_monitor_refresh();
    });
}

// Runs on the Tk thread after a collection cycle. The status bar is updated before the page is
// looked at, so it stays current even when a failure frame is shown and there is no page to tell.
void MainWindow::_relay_monitor_refresh() {
    if (!tk::Interp::current().root_exists()) return;
    // A viewer hears of the collector's cycles from the file: its state is said at once.
    if (services_.viewer()) _update_collector_status();
    _update_silent_devices();
    if (!current_page_) return;
    Page* shown = page(*current_page_);
    if (shown == nullptr) return;
    // The monitor page is refreshed in full. Other pages are told of the cycle only if they
    // implement CollectionFollowingPage; the rest are left alone, so a cycle does not disturb what
    // the user is doing there. Exceptions are caught to keep them from leaving the posted job.
    if (current_page_ == "monitor") {
        try {
            shown->refresh();
        } catch (const std::exception& e) {
            console::print("[主窗口] 刷新监控页面异常: {}", e.what());
        }
    } else if (auto* following = dynamic_cast<CollectionFollowingPage*>(shown)) {
        try {
            following->on_collection_cycle();
        } catch (const std::exception& e) {
            console::print("[主窗口] 更新页面状态异常: {}", e.what());
        }
    }
}

// With the root window gone it returns without arming the timer again, which ends the chain. A
// viewer reads the collector's heartbeat, otherwise the engine in this process is asked; with
// neither, the monitor label stays as it is.
void MainWindow::_update_monitor_status() {
    if (!tk::Interp::current().root_exists()) return;
    if (services_.viewer()) {
        _update_collector_status();
    } else if (MonitorEngine* monitor_engine = services_.engine()) {
        try {
            tk::Label& label = status_labels_.at("monitor");
            if (monitor_engine->is_running()) {
                std::string text = fmt::format("监控引擎: 运行中（间隔 {} 秒）",
                                               text::format_real(monitor_engine->get_interval()));
                // A value means that cycles take longer than the interval allows. The engine still
                // counts as running, but the label turns yellow and gives the length of the last
                // cycle: 12.34 shows as "12.3 秒".
                std::optional<double> lagging = monitor_engine->lagging_cycle_seconds();
                if (lagging) text += fmt::format("  ⚠ 采集跟不上间隔（上一轮 {:.1f} 秒）", *lagging);
                label.configure({{"-text", text},
                                 {"-foreground", lagging ? THEME.fg_yellow : THEME.fg_green}});
            } else {
                label.configure({{"-text", "监控引擎: 已停止"}, {"-foreground", THEME.fg_red}});
            }
        } catch (const std::exception& e) {
            console::print("[主窗口] 更新监控状态异常: {}", e.what());
        }
    }
    _update_silent_devices();
    // Armed at the end, so two checks never overlap and the pause counts from here. The stored id
    // is replaced on each run, so the destructor cancels the timer actually pending.
    status_timer_ = tk::after(5000, [this] { _update_monitor_status(); });
}

void MainWindow::_update_collector_status() {
    try {
        tk::Label& label = status_labels_.at("monitor");
        // Whole seconds since the epoch, taken once: the colour and the text below are judged
        // against the same moment and cannot disagree about the heartbeat's age.
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        std::optional<collection::Heartbeat> heartbeat = collection::read_heartbeat(get_db());
        if (!heartbeat) {
            label.configure({{"-text", "⚠ 采集服务无响应，尚无心跳"}, {"-foreground", THEME.fg_red}});
            return;
        }
        // Green only while it collects: stopped on a request is not healthy either.
        const bool running = collection::heartbeat_collecting(*heartbeat, now);
        label.configure({{"-text", collection::heartbeat_status_text(*heartbeat, now)},
                         {"-foreground", running ? THEME.fg_green : THEME.fg_red}});
    } catch (const std::exception& e) {
        console::print("[主窗口] 更新监控状态异常: {}", e.what());
    }
}

// Shows or hides the warning about devices that do not answer and credentials that cannot be read.
// Without an engine in this process both count as absent, so the label is hidden.
void MainWindow::_update_silent_devices() {
    MonitorEngine* monitor_engine = services_.engine();
    int silent = monitor_engine != nullptr ? monitor_engine->unanswered_devices() : 0;
    bool unreadable = monitor_engine != nullptr && monitor_engine->credentials_unreadable();
    const tk::Label& label = status_labels_.at("silent");
    if (silent == 0 && !unreadable) {
        label.set_text("");
        // Clearing the text alone would leave the label's 14 pixels of padding on each side as a
        // gap in the bar.
        label.pack_forget();
        return;
    }
    std::string devices = silent > 0 ? fmt::format("{} 台设备无响应", silent) : "";
    // The comma appears only when both parts do. With 3 silent devices and readable credentials
    // the label says "⚠ 3 台设备无响应"; with unreadable ones the credentials message comes first, then
    // "，3 台设备无响应".
    if (unreadable) {
        label.set_text(fmt::format("⚠ {}{}{}", sources::CREDENTIALS_UNREADABLE,
                                   devices.empty() ? "" : "，", devices));
    } else {
        label.set_text("⚠ " + devices);
    }
    // The position is given explicitly because a plain pack would append the label behind the
    // filler instead of next to the monitor status. Packing it again while it is visible just
    // keeps it there.
    label.pack({{"-side", "left"}, {"-padx", 14}, {"-after", status_labels_.at("monitor").path()}});
}

// Reads the clock anew on each run, so small timer delays do not add up. As with the monitor
// status, a missing root window ends the chain, and the id is kept for the destructor.
void MainWindow::_update_statusbar_time() {
    if (!tk::Interp::current().root_exists()) return;
    status_labels_.at("time").set_text(local_time::now_text());
    clock_timer_ = tk::after(1000, [this] { _update_statusbar_time(); });
}

// ---- Close sequence ----------------------------------------------------------------------

void MainWindow::_on_window_close() {
    // A request is ignored once closing has begun, so the services are not stopped a second time.
    if (!tk::Interp::current().root_exists() || closing()) return;
    if (dialog_open()) {
        // Asked from inside a box (Control-q, the close button): the question follows the
        // box, so that the close never runs under a caller still waiting for its answer.
        if (!close_requested_) {
            // Remembers that a close is already waiting. Without the flag, repeated requests
            // during one box would each queue their own question.
            close_requested_ = true;
            when_no_dialog_open([this, alive = std::weak_ptr<int>(alive_)] {
                if (alive.expired()) return;
                // Reset before the retry: if another box is open by then, the request can be
                // queued again instead of being lost.
                close_requested_ = false;
                _on_window_close();
            });
        }
        return;
    }
    const std::string question =
        services_.viewer()
            ? fmt::format("确定要退出 {} 吗？\n\n采集服务继续在后台采集，退出只关闭本窗口。", APP_NAME)
            : fmt::format("确定要退出 {} 吗？", APP_NAME);
    // Nothing has been changed up to this point, so a refusal leaves the window and the services
    // running as before.
    if (!dialogs().ask_ok_cancel("退出", question, root_)) {
        return;
    }
    // From here no box opens: what a task still reports goes to the console.
    set_closing(true);
    // The services stop while the widgets still exist, and the hook registered in
    // _subscribe_to_services cancels the pages' tasks first. The root window is tested again
    // afterwards because it may have gone during the stop.
    services_.stop();
    if (tk::Interp::current().root_exists()) root_.destroy();
}

}  // namespace nimbrel::ui
