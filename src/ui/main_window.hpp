// The main window: menu bar, navigation sidebar, content area with the pages, status bar,
// what it shows of the services that run by themselves (app/services.hpp) and the confirmed
// close sequence.
//
// Tk thread only, except the services' listeners, which only post. See ui/page.hpp for the page
// contract and for registering a page.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tk/widgets.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/kit/database_job.hpp"
#include "ui/kit/database_restore.hpp"
#include "ui/kit/page.hpp"
#include "ui/alarm_bell.hpp"

namespace nimbrel {
class MonitorEngine;
}
namespace nimbrel::app {
class AppServices;
}

namespace nimbrel::ui {

// The widgets of one sidebar entry.
struct NavWidgets {
    tk::Frame frame;
    tk::Frame indicator;
    tk::Frame inner;
    tk::Label icon;
    tk::Label label;
};

class MainWindow {
  public:
    // The eight pages, in sidebar order (page_routes.cpp).
    static const std::array<PageRoute, 8> PAGE_ROUTES;

    // Builds the window on `root` (title, size, centring, styles, menu bar, sidebar, content
    // area, status bar), subscribes to what `services` report (cycles, the patrol's raises for
    // the bell, the history's progress), has their stop end every background task first, shows
    // the page "device" and starts the clock. The caller starts the services afterwards; they
    // outlive the window. `routes` replaces PAGE_ROUTES (tests). Throws TclError when Tk
    // refuses.
    MainWindow(tk::Window root_, app::AppServices& services,
               std::span<const PageRoute> routes = std::span(PAGE_ROUTES));
    // Cancels the window's timers, destroys the pages (which join their workers) and the
    // window's own widgets, and gives the root window's close button back to Tk. Leaves the
    // services and the database alone; start-up stops them.
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Shows the page `page_name` (building it on its first visit); see the page contract.
    // Unknown keys print a line and change nothing; the shown page chosen again does nothing.
    void show_page(const std::string& page_name);

    tk::Window get_root() const { return root_; }

    // ---- Read access for tests and menu commands ----
    // The page object of `key`, or nullptr when it was never built successfully.
    Page* page(const std::string& key) const;
    const std::optional<std::string>& get_current_page() const { return current_page_; }
    const tk::Frame& get_current_page_frame() const { return current_page_frame_; }
    const tk::Frame& get_content_frame() const { return content_frame_; }
    const tk::Frame& get_sidebar_frame() const { return sidebar_frame_; }
    const tk::Frame& get_statusbar_frame() const { return statusbar_frame_; }
    // Keys "db", "monitor", "history" (the roll-ups' fill and the automatic purge; empty when
    // idle), "time".
    const std::map<std::string, tk::Label>& get_status_labels() const { return status_labels_; }
    const std::map<std::string, NavWidgets>& get_nav_items_widgets() const {
        return nav_items_widgets_;
    }
    const tk::Menu& get_menu_bar() const { return menu_bar_; }
    AlarmBell& get_alarm_bell() const { return *alarm_bell_; }
    // The menu's backup or restore under way (tests).
    const DatabaseJob& get_db_job() const { return db_job_; }

    // The close sequence: asks "退出" (once the box open now, if any, has closed); on OK no
    // box opens any more, and it stops the services (every background task cancelled and
    // joined, the engine stopped, the database closed) and destroys the root window.
    void _on_window_close();

    // The engine listener: hands the monitor page's refresh to the Tk thread. Any thread;
    // touches no widget and no field except the window's lifetime token.
    void _on_monitor_data_update();

  private:
    void _center_window();
    void _setup_ttk_styles();
    void _build_menu_bar();
    void _build_main_layout();
    void _build_nav_items(const tk::Frame& nav_list);
    void _set_nav_hover(const std::string& key, bool hover);
    void _apply_nav_look(const std::string& key, std::string_view look);
    void _build_statusbar();
    void _add_status_separator();
    tk::Frame _get_or_create_page(const std::string& page_name);
    tk::Frame _build_failure_frame(const std::string& page_name);
    void _update_navigation_highlight();
    // The services' reports, handed to the Tk thread; nothing once the window is gone.
    void _subscribe_to_services();
    // The roll-ups' fill and the automatic purge ("" when idle).
    void _show_history_status(const std::string& text);
    void _update_monitor_status();
    // "⚠ {n} 台设备无响应" (fg_red) while real devices did not answer the last cycle, led by
    // "凭据文件无法读取" while the collection cannot read the credentials file; hidden otherwise.
    // A viewer: the collector service's state from its heartbeat row.
    void _update_collector_status();
    void _update_silent_devices();
    void _update_statusbar_time();
    void _relay_monitor_refresh();
    // Queues _relay_monitor_refresh for the Tk thread; nothing once the window is gone.
    static void _post_monitor_refresh(MainWindow* window, const std::weak_ptr<int>& alive);

    // Menu commands.
    void _on_export_logs();
    void _on_export_faults();
    void _on_full_diagnosis();
    void _on_scan_alarms();
    void _on_db_backup();
    void _on_db_restore();
    void _on_about();

    const PageRoute* _find_route(const std::string& key) const;

    // All fields belong to the Tk thread.
    tk::Window root_;
    std::span<const PageRoute> routes_;
    tk::Menu menu_bar_;
    tk::Menu file_menu_;
    tk::Frame sidebar_frame_;
    tk::Frame content_frame_;
    tk::Frame statusbar_frame_;
    std::map<std::string, tk::Label> status_labels_;
    std::unique_ptr<AlarmBell> alarm_bell_;  // the patrol's raises since the alarm page was opened
    std::map<std::string, std::unique_ptr<Page>> page_instances_;
    std::optional<std::string> current_page_;
    tk::Frame current_page_frame_;
    bool current_frame_is_failure_ = false;
    std::map<std::string, NavWidgets> nav_items_widgets_;
    // Outlive the window; their engine is null until they have started.
    app::AppServices& services_;

    tk::TimerId clock_timer_ = 0;
    tk::TimerId status_timer_ = 0;
    // Expires with the window; engine notifications queued before that find it gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool close_requested_ = false;  // a close asked for inside a box waits for it

    // The menu's backup or restore; the watch keeps its entries disabled during any job.
    DatabaseJob db_job_;
    DatabaseJob::Watch db_job_watch_;
};

}  // namespace nimbrel::ui
