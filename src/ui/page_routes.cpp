// The eight pages of the main window, in sidebar order. To register a page, include its header
// here and put make_page<ItsClass> in its row.
#include "ui/pages/alarm_page.hpp"
#include "ui/pages/device_page.hpp"
#include "ui/pages/diagnosis_page.hpp"
#include "ui/pages/heal_page.hpp"
#include "ui/pages/log_page.hpp"
#include "ui/main_window.hpp"
#include "ui/pages/monitor_page.hpp"
#include "ui/pages/settings_page.hpp"
#include "ui/pages/stats_page.hpp"

namespace nimbrel::ui {

const std::array<PageRoute, 8> MainWindow::PAGE_ROUTES{{
    {"device", "device_page", "DevicePage", "设备管理", "▣", make_page<DevicePage>},
    {"monitor", "monitor_page", "MonitorPage", "实时监控", "◈", make_page<MonitorPage>},
    {"diagnosis", "diagnosis_page", "DiagnosisPage", "AI诊断", "✦", make_page<DiagnosisPage>},
    {"heal", "heal_page", "HealPage", "自愈中心", "✚", make_page<HealPage>},
    {"alarm", "alarm_page", "AlarmPage", "告警管理", "⚠", make_page<AlarmPage>},
    {"stats", "stats_page", "StatsPage", "数据统计", "▦", make_page<StatsPage>},
    {"log", "log_page", "LogPage", "日志查询", "≡", make_page<LogPage>},
    {"settings", "settings_page", "SettingsPage", "系统设置", "⚙", make_page<SettingsPage>},
}};

}  // namespace nimbrel::ui
