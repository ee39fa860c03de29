/*
 * Runs a modal window that scans a network block for SNMP agents and registers the ones picked. A
 * start checks the inputs, resets the results and runs on task_, either probing from this process
 * or asking the collector service; both routes feed their agents through _show_wave into the
 * table. found_ and items_ grow together, so one index names an agent and its row, and adding
 * relies on that. The credential and port are remembered at the start of a scan, because the
 * agents are registered later with the values that found them.
 */
#include "ui/windows/discovery_dialog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "config.hpp"
#include "core/collection/source_requests.hpp"
#include "core/device_manager.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

constexpr int kWidth = 960;
constexpr int kHeight = 600;
// Written by both _show_agent and _on_add, so a row reads the same whether the agent was
// registered before the scan or from this window.
constexpr std::string_view kRegistered = "✓ 已登记";
constexpr std::string_view kNetworkHint = "如 192.168.1.0/24";

}  // namespace

// _show_agent fills its cells in this order, and _on_add overwrites the last cell, so "registered"
// has to stay the final column.
const std::array<tk::Column, 5> DiscoveryDialog::TREE_COLUMNS{{
    {"ip", "IP地址", 120},
    {"sys_name", "sysName", 160, "w"},
    {"device_type", "推测类型", 90},
    {"sys_descr", "sysDescr", 420, "w", true},
    {"registered", "已登记", 80},
}};

DiscoveryDialog::DiscoveryDialog(const tk::Widget& parent, DeviceManager& device_manager,
                                 std::function<void()> on_added)
    : device_manager_(device_manager), on_added_(std::move(on_added)) {
    _build_ui(parent);
}

// Goes through _close so that the task is abandoned before any member is destroyed. If the user
// closed the window earlier, is_open() is false and the window is not destroyed a second time.
// Exceptions are swallowed because one leaving a destructor would terminate the program.
DiscoveryDialog::~DiscoveryDialog() {
    try {
        _close();
    } catch (const std::exception&) {
        // The interpreter is already gone, and the window with it.
    }
}

// The empty check comes first: a handle that was never given a window has nothing to ask about.
// exists() then covers a window that has been destroyed while the handle is still held.
bool DiscoveryDialog::is_open() const {
    return !dialog_.empty() && dialog_.exists();
}

void DiscoveryDialog::_close() {
    // The probe's posts touch the window's widgets: none may run once it is gone. Not joined:
    // the wave under way waits for its silent addresses, and the window must not.
    task_.abandon();
    if (is_open()) dialog_.destroy();
}

void DiscoveryDialog::_build_ui(const tk::Widget& parent) {
    dialog_ = tk::Toplevel(parent, {{"-background", THEME.bg_dark}});
    dialog_.set_title("网络发现");
    // Closing from the title bar takes the same path as the close button, so the task is abandoned
    // before the widgets disappear.
    dialog_.on_close_request([this] { _close(); });

    tk::Frame body(dialog_, {{"-background", THEME.bg_dark}});
    body.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", 15}});

    tk::Frame inputs(body, {{"-background", THEME.bg_dark}});
    inputs.pack({{"-fill", "x"}});
    auto caption = [&inputs](std::string_view text) {
        tk::Label(inputs, {{"-text", text},
                           {"-font", font(10)},
                           {"-foreground", THEME.fg_gray},
                           {"-background", THEME.bg_dark}})
            .pack({{"-side", "left"}, {"-padx", tk::pad(10, 4)}});
    };
    caption("网段(CIDR):");
    // Empty: a block filled in for the operator would be scanned by one click, whoever's
    // network it is.
    network_entry_ = tk::Entry(inputs, {{"-width", 20}});
    network_entry_.pack({{"-side", "left"}});
    tk::Label(inputs, {{"-text", std::string(kNetworkHint)},
                       {"-font", font(9)},
                       {"-foreground", THEME.fg_gray},
                       {"-background", THEME.bg_dark}})
        .pack({{"-side", "left"}, {"-padx", tk::pad(4, 0)}});
    caption("凭据:");
    // Read-only, so the value is one of the listed names, or empty when there are none; _on_start
    // rejects the empty case.
    credential_combo_ = tk::Combobox(inputs, {{"-state", "readonly"}, {"-width", 16}});
    std::vector<std::string> names;
    for (const auto& credential : secrets::CredentialStore(secrets::default_credentials_file()).list()) {
        names.push_back(credential.name);
    }
    // A viewer that cannot read the collector service's file: the names its devices use.
    if (names.empty() && collection_served_elsewhere()) {
        names = sources::credential_names_in_use(get_db());
    }
    credential_combo_.set_values(names);
    if (!names.empty()) credential_combo_.set(names.front());
    credential_combo_.pack({{"-side", "left"}});
    caption("端口:");
    port_entry_ = tk::Entry(inputs, {{"-width", 6}});
    port_entry_.set("161");
    port_entry_.pack({{"-side", "left"}});
    start_button_ = tk::Button(inputs, {{"-text", "开始"}, {"-width", 8}});
    start_button_.on_click([this] { _on_start(); });
    start_button_.pack({{"-side", "left"}, {"-padx", tk::pad(15, 5)}});
    cancel_button_ = tk::Button(inputs, {{"-text", "取消"}, {"-width", 8}});
    cancel_button_.on_click([this] { _on_cancel(); });
    // Start and cancel are enabled in opposition: _on_start swaps them, and the handler that ends
    // either kind of scan swaps them back.
    cancel_button_.set_enabled(false);
    cancel_button_.pack({{"-side", "left"}});

    tk::Frame progress_row(body, {{"-background", THEME.bg_dark}});
    progress_row.pack({{"-fill", "x"}, {"-pady", 10}});
    progress_ = tk::Progressbar(progress_row, {{"-length", 320}, {"-mode", "determinate"}});
    progress_.pack({{"-side", "left"}, {"-padx", tk::pad(10, 10)}});
    status_label_ = tk::Label(progress_row, {{"-text", fmt::format(
                                                  "每次最多 {} 个地址同时探测，每秒至多 {} 个",
                                                  sources::PROBES_IN_FLIGHT,
                                                  sources::PROBES_PER_SECOND)},
                                             {"-font", font(10)},
                                             {"-foreground", THEME.fg_gray},
                                             {"-background", THEME.bg_dark}});
    status_label_.pack({{"-side", "left"}});

    add_dialog_buttons(body, 10, 10, 10,
                       {{"关闭", [this] { _close(); }}, {"添加所选", [this] { _on_add(); }}});

    // Extended selection lets several rows be picked at once, which _on_add handles in one pass.
    ScrolledTree::Options table = ScrolledTree::Options::in_panel();
    table.selectmode = "extended";
    tree_ = ScrolledTree(body, TREE_COLUMNS, table).tree();
    tree_.tag_configure("registered", {{"-foreground", THEME.fg_gray}});

    dialog_.fit_on_screen(kWidth, kHeight);
    dialog_.transient_for(parent.toplevel());
    dialog_.grab_set();
    dialog_.focus();
}

// All checks come before the first change to the window, so a rejected input leaves the previous
// results, and the credential and port they belong to, as they were.
void DiscoveryDialog::_on_start() {
    // A second start would clear the rows while the first scan is still posting into them. The
    // disabled button covers clicks, and this covers direct calls, as the method is public.
    if (task_.running()) return;
    if (text::trim(network_entry_.get()).empty()) {
        dialogs().show_warning("校验失败", "请输入要扫描的网段（CIDR），如 192.168.1.0/24", dialog_);
        return;
    }
    sources::ParsedNetwork network = sources::parse_network(network_entry_.get());
    if (!network.error.empty()) {
        dialogs().show_warning("校验失败", network.error, dialog_);
        return;
    }
    std::string credential_name = credential_combo_.get();
    if (credential_name.empty()) {
        dialogs().show_warning("校验失败", "请选择采集凭据（可在系统设置的“采集凭据”中新增）",
                               dialog_);
        return;
    }
    // The collector probes where it alone holds the credential.
    const bool through_collector = collection::ask_collector_for(credential_name);
    std::optional<snmp::Credential> credential;
    // The credential is looked up here only when this process does the probing. On the collector
    // route its absence is expected, so it must not count as an error.
    if (!through_collector) {
        credential =
            secrets::CredentialStore(secrets::default_credentials_file()).find(credential_name);
    }
    if (!through_collector && !credential) {
        dialogs().show_warning("校验失败", fmt::format("凭据“{}”不存在", credential_name), dialog_);
        return;
    }
    // The range is checked on the wide integer, before the cast to 16 bits below: 70000 would
    // otherwise wrap to 4464 and be probed as if it had been asked for.
    std::optional<std::int64_t> port = text::parse_integer(text::trim(port_entry_.get()));
    if (!port || *port < 1 || *port > 65535) {
        dialogs().show_warning("校验失败", "端口必须是 1–65535 之间的整数", dialog_);
        return;
    }

    // The three are cleared together, since items_ holds ids of table rows and shares its indexes
    // with found_.
    tree_.clear();
    found_.clear();
    items_.clear();
    // Kept apart from the input fields, which stay editable after the scan: _on_add must register
    // agents with the credential and port that reached them, not with what is typed by then.
    credential_name_ = credential_name;
    port_ = static_cast<std::uint16_t>(*port);
    // The bar counts addresses, not agents, so a block where nothing answers still fills it. The
    // size is read before the addresses are moved into the task.
    progress_.set_maximum(static_cast<double>(network.addresses.size()));
    progress_.set_value(0);
    status_label_.set_text(fmt::format("正在扫描 {} 个地址…", network.addresses.size()));
    start_button_.set_enabled(false);
    cancel_button_.set_enabled(true);

    if (through_collector) {
        _discover_through_collector(text::trim(network_entry_.get()), network.addresses.size());
        return;
    }
    sources::DiscoveryOptions options;
    options.credential = std::move(*credential);
    options.port = port_;
    task_.start(
        [this, addresses = std::move(network.addresses),
         options = std::move(options)](const BackgroundTask::Run& run) {
            sources::discover(
                get_db(), addresses, options, [&run] { return run.cancelled(); },
                [this, &run](const sources::DiscoveryProgress& progress) {
                    // The progress is copied into the post, because the post runs later on the Tk
                    // thread, when the reference handed to this callback may no longer be valid.
                    run.post([this, progress] { _show_wave(progress); });
                });
        },
        [this](const BackgroundTask::Outcome& outcome) {
            // Runs for success, cancellation and error alike, so the buttons are restored each
            // way. An error takes precedence over a cancellation, and the count includes agents
            // from waves shown before the scan stopped.
            start_button_.set_enabled(true);
            cancel_button_.set_enabled(false);
            std::string end = outcome.error     ? fmt::format("扫描出错: {}", *outcome.error)
                              : outcome.cancelled ? std::string("已取消")
                                                  : std::string("扫描完成");
            status_label_.set_text(fmt::format("{}，发现 {} 台", end, found_.size()));
        });
}

// Sends the scan to the collector and waits for its reply on task_. No partial waves arrive on
// this route: the bar stays at zero until the single answer fills it. The network view is copied
// into the request text before the task starts, so it only has to live for this call.
void DiscoveryDialog::_discover_through_collector(std::string_view network,
                                                  std::size_t addresses) {
    status_label_.set_text(fmt::format("正在由采集服务扫描 {} 个地址…", addresses));
    // The service answers at its next look after what it is doing (a collection waits at most
    // an interval), then probes wave by wave as a run here would, each wave waiting at most a
    // timeout and its pace.
    const std::size_t waves = (addresses + sources::PROBES_IN_FLIGHT - 1) / sources::PROBES_IN_FLIGHT;
    // The request carries only the network, credential name and port, so the default timeout and
    // retries are used for the estimate. Dividing by 1000.0 keeps fractions of a second.
    const sources::DiscoveryOptions defaults;
    const double probing = static_cast<double>(waves) *
                           (defaults.timeout_ms * (defaults.retries + 1) / 1000.0 + 1.0);
    // Two intervals, the probing time and ten spare seconds, converted to milliseconds. An
    // interval of 60 s and 30 s of probing would give 2 * 60 + 30 + 10 = 160 s, or 160000 ms.
    const auto deadline = std::chrono::milliseconds(
        static_cast<std::int64_t>(1000 * (2 * collection_interval() + probing + 10)));
    const std::string params =
        collection::discover_params(std::string(network), credential_name_, port_);
    // Carries a failure text from the worker to the final handler. It is shared because both
    // closures need it and this function returns before either is done; it stays empty on success.
    auto end = std::make_shared<std::string>();
    task_.start(
        [this, params, deadline, addresses, end](const BackgroundTask::Run& run) {
            std::optional<collection::Request> answered = collection::ask_collector(
                get_db(), collection::RequestKind::discover, params, deadline,
                [&run] { return run.cancelled(); });
            // Tested before the answer, so that a wait the user broke off is not taken for a
            // collector that did not reply.
            if (run.cancelled()) return;
            if (!answered) {
                *end = "扫描出错: 采集服务未应答";
                return;
            }
            if (answered->state == collection::RequestState::refused) {
                *end = "扫描出错: " + answered->answer;
                return;
            }
            sources::DiscoveryProgress progress;
            // Both are set to the full count, which takes the bar to its end and shows all
            // addresses as scanned in the one wave posted.
            progress.probed = progress.total = addresses;
            progress.found = collection::found_agents(*answered);
            run.post([this, progress] { _show_wave(progress); });
        },
        [this, end](const BackgroundTask::Outcome& outcome) {
            start_button_.set_enabled(true);
            cancel_button_.set_enabled(false);
            // The text in end is consulted after error and cancellation, so a refusal or a missing
            // reply is shown only when the task itself ended normally.
            std::string said = outcome.error     ? fmt::format("扫描出错: {}", *outcome.error)
                               : outcome.cancelled ? std::string("已取消")
                               : !end->empty()     ? *end
                                                   : std::string("扫描完成");
            status_label_.set_text(fmt::format("{}，发现 {} 台", said, found_.size()));
        });
}

// Asks for a stop without abandoning the task, unlike _close: the final handler still has to run
// to restore the buttons and show the cancelled state.
void DiscoveryDialog::_on_cancel() {
    task_.request_cancel();
}

// Appends what it is given without looking for duplicates, so each call must bring only agents not
// shown yet, while probed is a running total.
void DiscoveryDialog::_show_wave(const sources::DiscoveryProgress& progress) {
    progress_.set_value(static_cast<double>(progress.probed));
    for (const sources::FoundAgent& agent : progress.found) _show_agent(agent);
    status_label_.set_text(fmt::format("已扫描 {}/{}，发现 {} 台", progress.probed, progress.total,
                                       found_.size()));
}

// The placeholders for a missing name or type go into the table only. found_ keeps the agent as it
// was reported, and that is what _on_add registers.
void DiscoveryDialog::_show_agent(const sources::FoundAgent& agent) {
    std::string type = agent.device_type.empty()
                           ? fmt::format("{}(未识别)", sources::UNKNOWN_KIND_TYPE)
                           : agent.device_type;
    std::vector<std::string> cells{agent.ip, agent.sys_name.empty() ? "—" : agent.sys_name, type,
                                   agent.sys_descr, agent.registered ? std::string(kRegistered) : ""};
    items_.push_back(tree_.insert(cells, agent.registered ? std::vector<std::string>{"registered"}
                                                          : std::vector<std::string>{}));
    found_.push_back(agent);
}

// Matches the selected row ids against items_ to get indexes into found_. Rows already registered
// are dropped silently, so a mixed selection adds just the new ones, and a selection with none of
// them gets the warning.
void DiscoveryDialog::_on_add() {
    std::vector<std::string> selected = tree_.selection();
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (std::find(selected.begin(), selected.end(), items_[i]) != selected.end() &&
            !found_[i].registered) {
            chosen.push_back(i);
        }
    }
    if (chosen.empty()) {
        dialogs().show_warning("提示", "请先选择未登记的设备", dialog_);
        return;
    }
    int added = 0;
    for (std::size_t i : chosen) {
        // A failure does not stop the loop. The row keeps its unregistered state, so it can be
        // selected and tried again.
        if (!sources::register_found(device_manager_, found_[i], credential_name_, port_)) continue;
        ++added;
        // The flag makes the next press skip this agent; the cell and tag below only bring the
        // table into line with it.
        found_[i].registered = true;
        std::vector<std::string> cells = tree_.item_values(items_[i]);
        cells.back() = kRegistered;
        tree_.set_item(items_[i], cells, {"registered"});
    }
    // Called once for the whole batch, and also when some of it failed, since the register has
    // changed by then.
    if (added > 0 && on_added_) on_added_();
    if (added == static_cast<int>(chosen.size())) {
        dialogs().show_info("添加成功", fmt::format("已添加 {} 台设备", added), dialog_);
    } else {
        // With three chosen and two registered, this reports 2 added and 3 - 2 = 1 failed.
        dialogs().show_error("添加失败",
                             fmt::format("已添加 {} 台设备，{} 台添加失败", added,
                                         chosen.size() - static_cast<std::size_t>(added)),
                             dialog_);
    }
}

}  // namespace nimbrel::ui
