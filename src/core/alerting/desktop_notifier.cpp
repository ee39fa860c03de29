// The only file that sees libnotify and GLib: their include paths stay out of the rest.
#include <libnotify/notify.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/alerting/channels.hpp"

namespace nimbrel::alerting {
namespace {

// True when a session bus can be reached without starting one. Where none is named, GDBus
// would "autolaunch" one through dbus-launch: a bus daemon that outlives the program and that
// no notification service listens on. So the address must be given (and not be "autolaunch:"),
// or be the user's bus socket in XDG_RUNTIME_DIR, which GDBus takes before autolaunching.
bool session_bus_named() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') {
        return std::string(address).find("autolaunch:") == std::string::npos;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0') return false;
    struct stat socket_stat {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &socket_stat) == 0 &&
           S_ISSOCK(socket_stat.st_mode);
}

}  // namespace

DesktopNotifier::DesktopNotifier() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    context_ = context;
}

DesktopNotifier::~DesktopNotifier() {
    if (initialised_) notify_uninit();
    auto* context = static_cast<GMainContext*>(context_);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

SendOutcome DesktopNotifier::send(const Message& message) {
    if (!initialised_) {
        if (!session_bus_named()) return {false, "无法连接桌面通知服务: 无会话总线"};
        // A session bus that goes away must not end the program (GDBus's default for it).
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            std::string text = error != nullptr ? error->message : "无会话总线";
            g_clear_error(&error);
            return {false, fmt::format("无法连接桌面通知服务: {}", text)};
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
        if (!notify_init("Nimbrel")) return {false, "无法连接桌面通知服务"};
        initialised_ = true;
    }
    std::string body;
    for (const std::string& line : message.lines) body += (body.empty() ? "" : "\n") + line;
    // The body may be read as markup: text from devices must not be taken for it.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    NotifyNotification* notice =
        notify_notification_new(message.subject.c_str(), escaped, "dialog-warning");
    g_free(escaped);
    NotifyUrgency urgency = message.level == "紧急"   ? NOTIFY_URGENCY_CRITICAL
                            : message.level == "严重" ? NOTIFY_URGENCY_NORMAL
                                                      : NOTIFY_URGENCY_LOW;
    if (message.test) urgency = NOTIFY_URGENCY_NORMAL;
    notify_notification_set_urgency(notice, urgency);
    notify_notification_set_app_name(notice, "Nimbrel");
    GError* error = nullptr;
    gboolean shown = notify_notification_show(notice, &error);
    g_object_unref(notice);
    while (g_main_context_iteration(static_cast<GMainContext*>(context_), FALSE)) {
    }
    if (!shown) {
        std::string text = error != nullptr ? error->message : "未知错误";
        g_clear_error(&error);
        // The service or the bus may come back: connect afresh next time.
        notify_uninit();
        initialised_ = false;
        return {false, fmt::format("桌面通知服务不可用: {}", text)};
    }
    return {true, ""};
}

}  // namespace nimbrel::alerting
