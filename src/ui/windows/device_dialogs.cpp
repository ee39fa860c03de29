/*
 * Holds the add and edit form of a device and the read-only detail view. The form's _on_save()
 * passes through checks that can each stop it (fields, collection source, parents, a question
 * about a shared address) and only then writes device, source and parents in one transaction. The
 * connection test reads its settings through the same _read_source() but works on test_task_,
 * whose worker reaches the widgets only through posted callbacks. The detail view loads its device
 * once, in the constructor, and builds no window when that device does not exist.
 */
#include "ui/windows/device_dialogs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <vector>

#include "config.hpp"
#include "core/collection/source_requests.hpp"
#include "core/device_manager.hpp"
#include "core/model/device_parents.hpp"
#include "core/monitor_engine.hpp"
#include "core/queries/monitor_queries.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/connection_test.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "ui/windows/trend_window.hpp"
#include "utils/common.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"
#include "utils/validators.hpp"

namespace nimbrel::ui {
namespace {

constexpr int kFormWidth = 600;
constexpr int kFormHeight = 680;
constexpr int kDetailWidth = 700;
constexpr int kDetailHeight = 620;
// The form's rows: captions 12 characters wide, 6 pixels above and below each row.
constexpr int kCaptionWidth = 12;
constexpr int kRowPadding = 6;

// How many devices at the same address the question names.
constexpr std::size_t kNamedTwins = 3;

// A value of the detail view wraps at this width and shows at most this many characters,
// so that whatever is stored, the window stays within the screen (an unwrapped label of a few
// thousand characters asks X for a pixmap wider than it can make).
constexpr int kDetailValueWrap = 220;
constexpr std::size_t kDetailValueLength = 100;

// Counts code points, not bytes: 100 Chinese characters are 300 bytes in UTF-8 and are still shown
// whole. With 101 the result is the first 100 followed by the ellipsis.
std::string detail_value(const std::string& value) {
    if (text::decode_utf8(value).size() <= kDetailValueLength) return value;
    return text::take_code_points(value, kDetailValueLength) + "…";
}

// A whole number in [low, high] typed into an entry; nothing otherwise.
std::optional<int> whole_number(std::string_view typed, int low, int high) {
    std::string_view text = text::trim(typed);
    int value = 0;
    // from_chars stops at the first character that is no digit, so the end is compared too: " 161
    // " gives 161 after trimming, "161x" gives nothing, and a number too large for int comes back
    // as an error instead of wrapping round.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
    if (value < low || value > high) return {};
    return value;
}

// A form control fills the rest of its row, 10 pixels right of the label.
const tk::Options kControlPacking{
    {"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-padx", tk::pad(10, 0)}};


// The empty first entry is also what _build_ui() sets for a new device, so the combo starts on one
// of its own values.
std::vector<std::string> device_type_choices() {
    std::vector<std::string> choices{""};  // an empty first choice: nothing chosen yet
    for (auto type : DEVICE_TYPES) choices.emplace_back(type);
    return choices;
}

std::vector<std::string> status_choices() {
    return {DEVICE_STATUS_LIST.begin(), DEVICE_STATUS_LIST.end()};
}

// Makes `dialog` a modal window of at least `width` × `height` (more when its content needs
// it) over `parent`, centred on the screen.
void make_modal(const tk::Toplevel& dialog, const tk::Widget& parent, int width, int height) {
    // Call this after the content is packed, since the fit takes into account what the content
    // asks for. The grab then keeps input away from the application's other windows until this one
    // is destroyed.
    dialog.fit_on_screen(width, height);
    dialog.transient_for(parent.toplevel());
    dialog.grab_set();
    dialog.focus();
}

// The bounds belong to the better colour: 80 is green, 79.9 and 60 are yellow, 59.9 is red.
std::string_view health_colour(double score) {
    if (score >= 80) return THEME.fg_green;
    if (score >= 60) return THEME.fg_yellow;
    return THEME.fg_red;
}

// A labelled section of the view: " {title} " on bg_medium with a thin solid border.
tk::LabelFrame section(const tk::Widget& parent, const std::string& title) {
    return tk::LabelFrame(parent, {{"-text", " " + title + " "},
                                   {"-background", THEME.bg_medium},
                                   {"-foreground", THEME.fg_white},
                                   {"-font", font(10, true)},
                                   {"-relief", "solid"},
                                   {"-borderwidth", 1}});
}

}  // namespace

// ---- DeviceDialog ------------------------------------------------------------------------

const std::array<DeviceFormField, 8> DeviceDialog::FIELDS{{
    {"name", "设备名称*"},
    {"device_type", "设备类型*", true},
    {"ip_address", "IP地址"},
    {"location", "机柜位置"},
    {"serial_number", "序列号"},
    {"manufacturer", "厂商"},
    {"purchase_date", "购入日期"},
    {"warranty_status", "保修状态", true},
}};

// Members are initialised in the order the class declares them, not in the order written here.
// is_edit_ reads device_data_ after the row has moved in, and title_text_ reads is_edit_, so the
// three must stay declared in that order.
DeviceDialog::DeviceDialog(const tk::Widget& parent, DeviceManager& device_manager,
                           std::optional<Row> device_data, SaveCallback on_save)
    : parent_(parent),
      device_manager_(device_manager),
      device_data_(std::move(device_data)),
      on_save_(std::move(on_save)),
      is_edit_(device_data_.has_value()),
      title_text_(is_edit_ ? "编辑设备" : "新增设备") {
    _build_ui();
}

DeviceDialog::~DeviceDialog() {
    // _close() has work to do even when the window has already gone: it gives up a running test
    // and drops the credential form. What it throws must not leave the destructor, which would end
    // the program.
    try {
        _close();
    } catch (const std::exception&) {
        // The interpreter is already gone, and the window with it.
    }
}

bool DeviceDialog::is_open() const {
    // Also asked by the callbacks of a connection test, which can arrive after the user has closed
    // the window.
    return !dialog_.empty() && dialog_.exists();
}

void DeviceDialog::_build_ui() {
    dialog_ = tk::Toplevel(parent_, {{"-background", THEME.bg_dark}});
    dialog_.set_title(title_text_);
    dialog_.set_minsize(540, 600);
    dialog_.set_resizable(true, true);
    dialog_.on_close_request([this] { _close(); });

    tk::Frame body(dialog_, {{"-background", THEME.bg_dark}});
    body.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 20}});
    tk::Label(body, {{"-text", title_text_},
                     {"-font", font(14, true)},
                     {"-foreground", THEME.fg_white},
                     {"-background", THEME.bg_dark},
                     {"-anchor", "w"}})
        .pack({{"-fill", "x"}, {"-pady", tk::pad(0, 15)}});

    // The buttons are packed before the tabs so that a short window shrinks the tabs, not them.
    add_dialog_buttons(body, 15, 15, 5,
                       {{"💾 保存", [this] { _on_save(); }}, {"取消", [this] { _close(); }}});

    // The order of the tabs is relied on elsewhere: _read_source() selects index 1 and
    // _read_parents() index 2 to bring the tab with the rejected input to the front.
    notebook_ = tk::Notebook(body);
    notebook_.pack({{"-fill", "both"}, {"-expand", 1}});
    tk::Frame basic(notebook_, {{"-background", THEME.bg_dark}});
    notebook_.add(basic, "基本信息");
    tk::Frame collection(notebook_, {{"-background", THEME.bg_dark}});
    notebook_.add(collection, "采集设置");
    tk::Frame parents(notebook_, {{"-background", THEME.bg_dark}});
    notebook_.add(parents, "上级设备");

    tk::Frame fields(basic, {{"-background", THEME.bg_dark}});
    fields.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 10}, {"-pady", 10}});
    for (const DeviceFormField& field : FIELDS) {
        tk::Frame row = add_form_row(fields, field.label, kCaptionWidth, kRowPadding);
        // device_data_ is empty for a new device, so it may be dereferenced only when is_edit_ is
        // true; the fields of a new device start empty.
        std::string stored = is_edit_ ? (*device_data_)[field.key].as_text() : "";
        tk::Widget control;
        if (field.choice) {
            tk::Combobox combo(row, {{"-state", "readonly"}, {"-width", 33}});
            // Two of the FIELDS are choices, and whatever is not the device type gets the warranty
            // list. A third choice field needs a case of its own here.
            combo.set_values(field.key == "device_type" ? device_type_choices() : WARRANTY_STATUSES);
            combo.set(stored);
            control = combo;
        } else {
            tk::Entry entry(row, {{"-width", 35}});
            entry.set(stored);
            control = entry;
        }
        control.pack(kControlPacking);
        // Entries and combos are kept alike as plain tk::Widget handles. Both widget kinds answer
        // Tk's "get", which is how _field_text() reads them.
        fields_.emplace(std::string(field.key), control);
    }
    // Only an existing device shows its status. _on_save() reads status_combo_ in its edit branch
    // alone, because the combo is never created for a new device.
    if (is_edit_) {
        tk::Frame row = add_form_row(fields, "设备状态", kCaptionWidth, kRowPadding);
        status_combo_ = tk::Combobox(row, {{"-state", "readonly"}, {"-width", 33}});
        status_combo_.set_values(status_choices());
        std::string status = (*device_data_)["status"].as_text();
        // A device stored without a status is shown as "在线", and saving the form then stores that
        // value.
        status_combo_.set(status.empty() ? "在线" : status);
        status_combo_.pack(kControlPacking);
    }
    _build_source_tab(collection);
    _build_parents_tab(parents);

    make_modal(dialog_, parent_, kFormWidth, kFormHeight);
    fields_.at("name").focus();
}

void DeviceDialog::_build_source_tab(const tk::Widget& tab) {
    // A new device keeps the initial values of source_, and they fill the controls below. source_
    // also remains the starting point that _read_source() copies.
    if (is_edit_) source_ = sources::read_device_source(get_db(), (*device_data_)["id"].as_int());
    tk::Frame form(tab, {{"-background", THEME.bg_dark}});
    form.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 10}, {"-pady", 10}});
    auto combo = [&form](std::string_view caption) {
        tk::Frame row = add_form_row(form, caption, kCaptionWidth, kRowPadding);
        tk::Combobox control(row, {{"-state", "readonly"}, {"-width", 33}});
        control.pack(kControlPacking);
        return control;
    };
    auto entry = [&form](std::string_view caption, int value) {
        tk::Frame row = add_form_row(form, caption, kCaptionWidth, kRowPadding);
        tk::Entry control(row, {{"-width", 35}});
        control.set(std::to_string(value));
        control.pack(kControlPacking);
        return control;
    };
    method_combo_ = combo("采集方式");
    method_combo_.set_values({"模拟", "SNMP", "本机"});
    method_combo_.set(sources::method_name(source_.method));
    method_combo_.on_selected([this] { _update_source_fields(); });

    credential_combo_ = combo("凭据");
    // Fills the list and selects the stored name; the combo has to exist by now. The same method
    // runs again after a new credential has been saved.
    _load_credentials(source_.credential_name);
    credential_combo_.on_selected([this] { _on_credential_chosen(); });
    port_entry_ = entry("端口", source_.port);
    timeout_entry_ = entry("超时(毫秒)", source_.timeout_ms);
    retries_entry_ = entry("重试次数", source_.retries);

    profile_combo_ = combo("指标模板");
    // "自动" is no stored profile, so it is added by hand in front of those read from the database.
    std::vector<std::string> profiles{"自动"};
    for (const sources::MetricProfile& profile : sources::load_profiles(get_db())) {
        profiles.push_back(profile.name);
    }
    profile_combo_.set_values(profiles);
    profile_combo_.set(source_.profile);

    test_button_ = tk::Button(form, {{"-text", "🔌 测试连接"}, {"-width", 15}});
    test_button_.on_click([this] { _on_test(); });
    test_button_.pack({{"-anchor", "w"}, {"-pady", tk::pad(10, 6)}});
    tk::Frame box(form, {{"-background", THEME.bg_dark}});
    box.pack({{"-fill", "both"}, {"-expand", 1}});
    test_text_ = tk::Text(box, {{"-height", 12},
                                {"-wrap", "word"},
                                {"-font", font(9)},
                                {"-background", THEME.bg_medium},
                                {"-foreground", THEME.fg_white}});
    tk::Scrollbar scroll(box, {{"-orient", "vertical"}});
    scroll.attach(test_text_);
    // Packed before the text: Tk hands out space in packing order, so when the box gets narrow the
    // text shrinks and the scrollbar stays visible.
    scroll.pack({{"-side", "right"}, {"-fill", "y"}});
    test_text_.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}});
    test_text_.set_readonly(true);
    // Comes last because it configures the combos, the three entries and the test button, which
    // must all have been created.
    _update_source_fields();
}

void DeviceDialog::_build_parents_tab(const tk::Widget& tab) {
    tk::Frame form(tab, {{"-background", THEME.bg_dark}});
    form.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 10}, {"-pady", 10}});
    tk::Label(form, {{"-text", "本设备依赖的设备（交换机、PDU、UPS、精密空调…）。上级设备全部离线时，"
                               "本设备的告警不再单独通知，由上级设备的告警一并说明。"
                               "按住 Ctrl 点击可选择多台，不选表示没有上级设备。"},
                     {"-wraplength", 500},
                     {"-justify", "left"},
                     {"-font", font(9)},
                     {"-foreground", THEME.fg_gray},
                     {"-background", THEME.bg_dark},
                     {"-anchor", "w"}})
        .pack({{"-fill", "x"}, {"-pady", tk::pad(0, 8)}});
    tk::Frame box(form, {{"-background", THEME.bg_dark}});
    box.pack({{"-fill", "both"}, {"-expand", 1}});
    parents_view_ = tk::Treeview(box, {{"-show", "headings"}, {"-selectmode", "extended"}, {"-height", 14}});
    parents_view_.set_columns({{"name", "设备名称", 170, "w", true},
                               {"type", "设备类型", 80},
                               {"ip", "IP地址", 110},
                               {"location", "机柜位置", 110}});
    tk::Scrollbar scroll(box, {{"-orient", "vertical"}});
    scroll.attach(parents_view_);
    scroll.pack({{"-side", "right"}, {"-fill", "y"}});
    parents_view_.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}});

    // 0 stands for a device that is not stored yet. It has no parents to read, and the comparison
    // in the loop below then excludes nobody.
    const std::int64_t own_id = is_edit_ ? (*device_data_)["id"].as_int() : 0;
    const std::vector<std::int64_t> chosen =
        own_id != 0 ? device_parents::parents_of(get_db(), own_id) : std::vector<std::int64_t>{};
    std::vector<std::string> selected;
    auto dash = [](const std::string& text) { return text.empty() ? std::string("—") : text; };
    for (const Row& device : device_manager_.list_devices()) {
        const std::int64_t id = device["id"].as_int();
        // The device itself is not offered, since depending on itself would be a cycle.
        if (id == own_id) continue;
        std::string item = parents_view_.insert(
            {detail_value(device["name"].as_text()), dash(device["device_type"].as_text()),
             dash(device["ip_address"].as_text()), dash(device["location"].as_text())});
        // The row is tied to the id through its treeview item, not through its text, so devices
        // with equal names, or names cut short for display, stay distinct.
        parent_items_.emplace(item, id);
        if (std::find(chosen.begin(), chosen.end(), id) != chosen.end()) selected.push_back(item);
    }
    // front() on an empty vector is undefined, hence the test. Scrolling to the first chosen
    // parent shows the user that a selection exists further down a long list.
    if (!selected.empty()) {
        parents_view_.selection_set(selected);
        parents_view_.see(selected.front());
    }
}

std::int64_t DeviceDialog::parent_of_item(const std::string& item) const {
    auto found = parent_items_.find(item);
    // 0 means that the item is unknown; _read_parents() relies on that and skips such an item.
    return found == parent_items_.end() ? 0 : found->second;
}

// An empty list and no list are different answers. An empty list is a valid choice, a device
// without parents, while std::nullopt means that the choice was refused and the user has been
// told, so the caller just returns.
std::optional<std::vector<std::int64_t>> DeviceDialog::_read_parents() {
    std::vector<std::int64_t> parents;
    for (const std::string& item : parents_view_.selection()) {
        if (std::int64_t id = parent_of_item(item)) parents.push_back(id);
    }
    const std::int64_t own_id = is_edit_ ? (*device_data_)["id"].as_int() : 0;
    // If device 7 already depends on device 4, choosing 7 as a parent of 4 would close the loop 4,
    // 7, 4. A new device is passed as 0, as it has no id yet.
    if (std::optional<std::string> problem = device_parents::cycle_problem(get_db(), own_id, parents)) {
        notebook_.select(2);  // the list is on this tab
        dialogs().show_warning("校验失败", *problem, dialog_);
        return std::nullopt;
    }
    return parents;
}

void DeviceDialog::_load_credentials(const std::string& chosen) {
    secrets::CredentialStore store(secrets::default_credentials_file());
    // Reads the names afresh on each call, so a credential saved a moment ago is in the list.
    std::vector<std::string> names = store.names();
    // A viewer that cannot read the collector service's file: the names its devices use.
    if (names.empty() && collection_served_elsewhere()) {
        names = sources::credential_names_in_use(get_db());
    }
    // Always the last entry, and no credential name: _read_source() refuses it as a choice.
    names.emplace_back(NEW_CREDENTIAL);
    credential_combo_.set_values(names);
    credential_combo_.set(chosen);
    // Remembered because picking the last entry overwrites the combo's text, and
    // _on_credential_chosen() has to put the former choice back.
    chosen_credential_ = chosen;
}

void DeviceDialog::_on_credential_chosen() {
    // A real name is just remembered. The entry for a new credential only opens the form, and the
    // combo goes back to the old name at once, so cancelling the form leaves the choice as it was.
    if (credential_combo_.get() != NEW_CREDENTIAL) {
        chosen_credential_ = credential_combo_.get();
        return;
    }
    credential_combo_.set(chosen_credential_);  // until a new one is saved
    // The form object is kept after its window has closed, because both callbacks run from inside
    // its own methods and must not destroy it. The next form replaces it, or _close() drops it.
    credential_form_ = std::make_unique<CredentialDialog>(
        dialog_, std::nullopt, [this](const std::string& name) { _load_credentials(name); });
    credential_form_->set_on_closed([this] {
        if (is_open()) dialog_.grab_set();  // the credential form had the grab
    });
}

void DeviceDialog::_update_source_fields() {
    std::optional<sources::Method> method = sources::method_from_name(method_combo_.get());
    // Comparing an empty optional with a value gives false, so an unknown method text disables the
    // SNMP fields.
    bool snmp = method == sources::Method::snmp;
    credential_combo_.configure({{"-state", snmp ? "readonly" : "disabled"}});
    profile_combo_.configure({{"-state", snmp ? "readonly" : "disabled"}});
    for (const tk::Entry& entry : {port_entry_, timeout_entry_, retries_entry_}) {
        entry.configure({{"-state", snmp ? "normal" : "disabled"}});
    }
    // The test needs something to ask: "本机" enables the button although the SNMP fields stay
    // disabled, while simulated values leave it off.
    bool real = method && method != sources::Method::simulated;
    // The state depends on the running test as well as on the method. Both ways of testing
    // therefore call this method right after start() and again when the task ends.
    test_button_.configure({{"-state", real && !test_task_.running() ? "normal" : "disabled"}});
}

std::optional<sources::DeviceSource> DeviceDialog::_read_source() {
    auto warn = [this](const std::string& message) -> std::optional<sources::DeviceSource> {
        notebook_.select(1);  // the field named is on this tab
        dialogs().show_warning("校验失败", message, dialog_);
        return std::nullopt;
    };
    // Starts from the stored settings, so whatever has no control on the tab is carried over
    // unchanged. With a method other than SNMP the early return also keeps the stored port,
    // timeout, retries, credential and profile, and ignores what stands in the disabled fields.
    sources::DeviceSource source = source_;
    source.method = sources::method_from_name(method_combo_.get()).value_or(sources::Method::simulated);
    if (source.method != sources::Method::snmp) return source;

    if (_field_text("ip_address").empty()) return warn("SNMP 采集需要填写IP地址");
    std::string credential = credential_combo_.get();
    // The placeholder entry counts as no choice, just like an empty combo.
    if (credential.empty() || credential == NEW_CREDENTIAL) return warn("请选择凭据");
    std::optional<int> port = whole_number(port_entry_.get(), 1, 65535);
    if (!port) return warn("端口必须是 1–65535 之间的整数");
    std::optional<int> timeout = whole_number(timeout_entry_.get(), 100, 10000);
    if (!timeout) return warn("超时(毫秒)必须是 100–10000 之间的整数");
    // Retries are tries after the first one, so 0 is valid and means a single request.
    std::optional<int> retries = whole_number(retries_entry_.get(), 0, 5);
    if (!retries) return warn("重试次数必须是 0–5 之间的整数");
    // Every try must fit in one collection cycle: a test would wait for an answer that the
    // collection, which ends its wait with the cycle, never sees.
    double interval = collection_interval();
    // With an interval of 5 seconds, 2000 ms and 1 retry make 2000 × 2 / 1000 = 4 seconds and
    // pass, while 2 retries make 6 seconds and are refused. A total equal to the interval passes.
    // The largest product, 10000 × 6, fits an int.
    double waiting = *timeout * (*retries + 1) / 1000.0;
    if (waiting > interval) {
        return warn(fmt::format("超时 × (重试次数 + 1) 共 {} 秒，超过采集间隔 {} 秒：采集等不到应答。"
                                "请减小超时或重试次数，或加大采集间隔",
                                text::format_whole(waiting), text::format_whole(interval)));
    }
    source.credential_name = credential;
    source.port = *port;
    source.timeout_ms = *timeout;
    source.retries = *retries;
    source.profile = profile_combo_.get().empty() ? "自动" : profile_combo_.get();
    return source;
}

void DeviceDialog::_on_test() {
    // Starting and finishing a test switch the button, but this check also covers a call that does
    // not come through it.
    if (test_task_.running()) return;  // one test at a time
    std::string ip = _field_text("ip_address");
    // _read_source() only asks that the address is not empty, so its form is checked here. An
    // empty one goes on: reading the local machine needs none, and for SNMP _read_source() refuses
    // it.
    if (!ip.empty()) {
        ValidationResult result = Validators::validate_ip(ip);
        if (!result.ok) {
            dialogs().show_warning("校验失败", result.message, dialog_);
            return;
        }
    }
    std::optional<sources::DeviceSource> source = _read_source();
    // _read_source() has already shown its own warning when it returns nothing, and simulated
    // values have no connection to test.
    if (!source || source->method == sources::Method::simulated) return;

    sources::ConnectionRequest request;
    request.method = source->method;
    request.ip_address = ip;
    request.settings = *source;
    // Decided before the credentials file is opened: when the collector is to be asked, the
    // request leaves without the credential itself, carrying only its name in the settings.
    if (source->method == sources::Method::snmp &&
        collection::ask_collector_for(source->credential_name)) {
        _test_through_collector(request);
        return;
    }
    if (source->method == sources::Method::snmp) {
        secrets::CredentialStore store(secrets::default_credentials_file());
        if (!store.ok()) {
            // Not "凭据不存在": the credential may well be in the file that cannot be read.
            dialogs().show_warning("测试连接", store.error(), dialog_);
            return;
        }
        request.credential = store.find(source->credential_name);
    }
    // Request and profiles are gathered on the Tk thread and copied into the task, so the worker
    // reads no widget.
    std::vector<sources::MetricProfile> profiles = sources::load_profiles(get_db());
    test_text_.set_text(request.method == sources::Method::snmp
                            ? fmt::format("正在测试连接 {}:{} …", ip, source->port)
                            : std::string("正在读取本机指标 …"));
    // The worker runs the test, turns the report into text and posts it; the posted callback does
    // the writing to the widget. It checks is_open() again, because the window can close between
    // the posting and the running. Capturing this depends on _close() abandoning the task before
    // the dialog goes.
    test_task_.start(
        [this, request, profiles](const BackgroundTask::Run& run) {
            sources::ConnectionReport report =
                sources::test_connection(request, profiles, [&run] { return run.cancelled(); });
            // A cancelled test has nobody waiting for its report, so it ends without posting.
            if (run.cancelled()) return;
            std::string text = sources::format_report(request, report);
            run.post([this, text] {
                if (is_open()) test_text_.set_text(text);
            });
        },
        [this](const BackgroundTask::Outcome& outcome) {
            if (!is_open()) return;
            // Replaces the progress line, which would otherwise stay on show as if the test were
            // still running.
            if (outcome.error) test_text_.set_text("测试失败: " + *outcome.error);
            _update_source_fields();
        });
    _update_source_fields();
}

void DeviceDialog::_test_through_collector(const sources::ConnectionRequest& request) {
    // The service answers at its next look after what it is doing (a collection waits at most
    // an interval), then waits for the agent as a test here would.
    const double waiting = request.settings.timeout_ms * (request.settings.retries + 1) / 1000.0;
    // Two intervals for the service to get round to the request, the wait for the agent, and 10
    // seconds on top. With an interval of 5 seconds, 2000 ms and 1 retry that is 1000 × (2 × 5 + 4
    // + 10) = 24000 ms.
    const auto deadline = std::chrono::milliseconds(
        static_cast<std::int64_t>(1000 * (2 * collection_interval() + waiting + 10)));
    test_text_.set_text(fmt::format("正在由采集服务测试连接 {}:{} …", request.ip_address,
                                    request.settings.port));
    // Built before the task starts, so the worker holds finished values and needs neither the
    // request nor a widget.
    const std::string params = collection::test_params(request);
    test_task_.start(
        [this, params, deadline](const BackgroundTask::Run& run) {
            std::optional<collection::Request> answered = collection::ask_collector(
                get_db(), collection::RequestKind::test, params, deadline,
                [&run] { return run.cancelled(); });
            // Tested before the answer is looked at: without it, a wait ended by cancelling would
            // be taken for a service that did not answer.
            if (run.cancelled()) return;
            std::string text = answered ? collection::test_report_text(*answered)
                                        : std::string("测试失败: 采集服务未应答");
            run.post([this, text] {
                if (is_open()) test_text_.set_text(text);
            });
        },
        [this](const BackgroundTask::Outcome& outcome) {
            if (!is_open()) return;
            if (outcome.error) test_text_.set_text("测试失败: " + *outcome.error);
            _update_source_fields();
        });
    _update_source_fields();
}

std::string DeviceDialog::_field_text(std::string_view key) const {
    // The key must be one of FIELDS, for which _build_ui() has stored a control; the result of the
    // lookup is used without a test. The text is read from the live widget, so the window must
    // still exist.
    auto found = fields_.find(key);
    return std::string(text::trim(found->second.call({"get"})));
}

bool DeviceDialog::_validate() {
    auto warn = [this](const std::string& message) {
        dialogs().show_warning("校验失败", message, dialog_);
        return false;
    };
    std::map<std::string, std::string, std::less<>> fields;
    // Collects the trimmed texts under the same keys that are stored later. The rules themselves
    // are applied by check_device_fields, and the one fault it returns is shown.
    for (const DeviceFormField& field : FIELDS) fields.emplace(field.key, _field_text(field.key));
    if (std::optional<DeviceFieldFault> fault = check_device_fields(fields)) {
        return warn(fault->message);
    }
    return true;
}

bool DeviceDialog::_confirm_address(const sources::DeviceSource& source) {
    std::string ip = _field_text("ip_address");
    // On an edit the device's own id goes along, so that it does not count as its own twin; 0
    // excludes nobody.
    std::int64_t own_id = is_edit_ ? (*device_data_)["id"].as_int() : 0;
    std::vector<std::string> others = device_manager_.devices_at_address(ip, source.port, own_id);
    if (others.empty()) return true;
    std::string names;
    for (std::size_t i = 0; i < others.size() && i < kNamedTwins; ++i) {
        names += fmt::format("{}“{}”", i == 0 ? "" : "、", others[i]);
    }
    // The number is the total, not the remainder: five devices A to E give “A”、“B”、“C” 等 5 台.
    if (others.size() > kNamedTwins) names += fmt::format(" 等 {} 台", others.size());
    // The port is named for SNMP only, as the other methods do not use it.
    std::string where = source.method == sources::Method::snmp
                            ? fmt::format("IP地址 {}、端口 {}", ip, source.port)
                            : fmt::format("IP地址 {}", ip);
    return dialogs().ask_yes_no(
        "地址重复", fmt::format("{} 已存在设备 {}，两条记录会采集同一台设备。\n\n仍要保存吗？", where, names),
        dialog_);
}

void DeviceDialog::_on_save() {
    // Each check shows its own message and ends the save with the form still open and nothing
    // written. The question about the address comes last, so the user is not asked to confirm a
    // form that would then be refused.
    if (!_validate()) return;
    std::optional<sources::DeviceSource> source = _read_source();
    if (!source) return;
    std::optional<std::vector<std::int64_t>> parents = _read_parents();
    if (!parents) return;
    if (!_confirm_address(*source)) return;
    try {
        // The device, where its samples come from and what it depends on are stored together
        // or not at all (a cycle made meanwhile by another window is refused there too).
        DeviceCompanion with_source = [source, parents](Transaction& tx, std::int64_t device_id) {
            // The id of a new device exists only once its row has been inserted, so it is filled
            // in here, inside the transaction. A copy is needed because the captured source is
            // const in this lambda.
            sources::DeviceSource stored = *source;
            stored.device_id = device_id;
            sources::write_device_source(tx, stored);
            device_parents::set_parents(tx, device_id, *parents);
        };
        DeviceData data;
        for (const DeviceFormField& field : FIELDS) {
            data.emplace_back(std::string(field.key), _field_text(field.key));
        }
        bool saved = false;
        std::string message;
        if (is_edit_) {
            // Added only here because a new device has no status control to read.
            data.emplace_back("status", status_combo_.get());
            saved = device_manager_.update_device((*device_data_)["id"].as_int(), data, with_source);
            message = saved ? "更新设备成功" : "更新设备失败";
        } else {
            saved = device_manager_.add_device(data, with_source);
            message = saved ? "新增设备成功" : "新增设备失败";
        }
        // The window stays open with everything typed, so the user can correct the input and try
        // again.
        if (!saved) {
            dialogs().show_error("失败", message, dialog_);
            return;
        }
        // Shown while the window still exists, since the box uses it as parent. on_save_ runs
        // after the closing, when the opener can use its own window again.
        dialogs().show_info("成功", message, dialog_);
        _close();
        if (on_save_) on_save_();
    } catch (const std::exception& e) {
        // The exception may also come from on_save_, after the window has closed; the box is then
        // shown without a parent.
        dialogs().show_error("错误", fmt::format("保存过程中发生错误：{}", e.what()),
                             is_open() ? tk::Widget(dialog_) : tk::Widget());
    }
}

void DeviceDialog::_close() {
    // Not joined: an agent that never answers would hold the window for its timeouts. The
    // test gives up its request within moments and posts nothing more.
    test_task_.abandon();
    // Goes before the window it was opened over. The form's destructor clears its closing
    // callback, so this dialog is not asked to take the grab back while it is closing.
    credential_form_.reset();
    if (is_open()) dialog_.destroy();  // releases the grab with the window
}

// ---- DeviceDetailDialog ------------------------------------------------------------------

DeviceDetailDialog::DeviceDetailDialog(const tk::Widget& parent, DeviceManager& device_manager,
                                       std::int64_t device_id)
    : device_manager_(device_manager), device_(device_manager.get_device(device_id)) {
    // dialog_ stays an empty handle in this case, so is_open() is false and the destructor has
    // nothing to destroy.
    if (!device_) {
        dialogs().show_error("错误", "设备不存在");
        return;
    }
    _build_ui(parent);
}

DeviceDetailDialog::~DeviceDetailDialog() {
    try {
        if (is_open()) dialog_.destroy();
    } catch (const std::exception&) {
        // The interpreter is already gone, and the window with it.
    }
}

bool DeviceDetailDialog::is_open() const {
    return !dialog_.empty() && dialog_.exists();
}

void DeviceDetailDialog::_build_ui(const tk::Widget& parent) {
    dialog_ = tk::Toplevel(parent, {{"-background", THEME.bg_dark}});
    // The name is shortened as in the view itself, so a very long one cannot stretch the title.
    dialog_.set_title("设备详情 - " + detail_value((*device_)["name"].as_text()));
    dialog_.set_minsize(600, 450);

    // The buttons are packed first so that a short window shrinks the fault table, not them.
    tk::Frame buttons(dialog_, {{"-background", THEME.bg_dark}});
    buttons.pack({{"-side", "bottom"}, {"-pady", 15}});
    // The trend window is not modal: the view, which holds the grab, gives way to it.
    tk::Button trend(buttons, {{"-text", "📈 历史趋势"}, {"-width", 12}});
    trend.on_click([this, id = (*device_)["id"].as_int()] {
        TrendWindow::open(dialog_, id);
        dialog_.destroy();
    });
    trend.pack({{"-side", "left"}, {"-padx", 5}});
    tk::Button close(buttons, {{"-text", "关闭"}, {"-width", 12}});
    close.on_click([this] { dialog_.destroy(); });
    close.pack({{"-side", "left"}, {"-padx", 5}});

    // The facts take the height they need, and the fault table, packed after them with expand,
    // gets what is left.
    _build_basic_info(dialog_);
    _build_fault_history(dialog_);
    make_modal(dialog_, parent, kDetailWidth, kDetailHeight);
}

void DeviceDetailDialog::_build_basic_info(const tk::Widget& body) {
    tk::LabelFrame info = section(body, "基本信息");
    info.pack({{"-fill", "x"}, {"-padx", 15}, {"-pady", tk::pad(15, 10)}});

    const Row& d = *device_;
    // A missing score counts as 0 both for the colour here and for the text below, so the two
    // agree.
    double health = d["health_score"].as_real(0.0);
    std::string health_text = d["health_score"].is_null() ? "0" : d["health_score"].as_text();
    // Without a single sample the stored score (100 by default) measures nothing.
    const bool sampled = device_manager_.has_samples(d["id"].as_int());
    struct Item {
        std::string label;
        std::string value;
        std::string_view colour;
    };
    std::vector<Item> items{
        {"设备名称", d["name"].as_text(), THEME.fg_white},
        {"设备类型", d["device_type"].as_text(), THEME.fg_white},
        {"IP地址", d["ip_address"].as_text(), THEME.fg_white},
        {"机柜位置", d["location"].as_text(), THEME.fg_white},
        {"序列号", d["serial_number"].as_text(), THEME.fg_white},
        {"厂商", d["manufacturer"].as_text(), THEME.fg_white},
        {"购入日期", d["purchase_date"].as_text(), THEME.fg_white},
        {"保修状态", d["warranty_status"].as_text(), THEME.fg_white},
        {"设备状态", d["status"].as_text(), common::get_status_color(d["status"].as_text())},
        sampled ? Item{"健康度", health_text + " 分", health_colour(health)}
                : Item{"健康度", "暂无数据（从未应答）", THEME.fg_gray},
        {"更新时间", common::format_time(d["updated_at"].storage()), THEME.fg_white},
    };
    // What it depends on, and how many depend on it.
    {
        const std::int64_t id = d["id"].as_int();
        std::vector<std::int64_t> parents = device_parents::parents_of(get_db(), id);
        std::map<std::int64_t, std::string> names;
        // A parent may have been removed since its id was read; it then simply gets no entry in
        // names.
        for (std::int64_t parent : parents) {
            if (std::optional<Row> row = device_manager_.get_device(parent)) {
                names[parent] = row->get_text("name");
            }
        }
        items.push_back({"上级设备",
                         parents.empty() ? "—" : device_parents::names_text(parents, names),
                         THEME.fg_white});
        const std::size_t children = device_parents::children_of(get_db(), id).size();
        items.push_back({"下级设备", children == 0 ? "—" : fmt::format("{} 台", children),
                         THEME.fg_white});
    }
    // Where the samples come from, and what the collection last heard (the secret never).
    sources::DeviceSource source = sources::read_device_source(get_db(), d["id"].as_int());
    items.push_back({"采集方式", std::string(sources::method_name(source.method)), THEME.fg_white});
    // A simulated device asks nobody, so the lines on credential, last answer and last error are
    // left out. The local method has them too, with a dash for the credential.
    if (source.method != sources::Method::simulated) {
        std::string credential = source.method == sources::Method::snmp
                                     ? (source.credential_name.empty() ? "—" : source.credential_name)
                                     : "—";
        items.push_back({"凭据", credential, THEME.fg_white});
        // Stays as constructed when the engine has no entry for the device, for example before it
        // has first been tried; the two lines then show "尚无应答" and a dash.
        SourceState state;
        if (collection_served_elsewhere()) {
            // The collector service keeps what it last heard in its own memory (its log says
            // the errors): its latest stored sample is what this window knows.
            state.last_answer = monitor_queries::latest_sample_time(d["id"].as_int());
        } else if (auto found = get_monitor_engine().source_states();
                   found.contains(d["id"].as_int())) {
            state = found.at(d["id"].as_int());
        }
        items.push_back({"最后应答", state.last_answer.value_or("尚无应答"), THEME.fg_white});
        items.push_back({"最后错误", state.last_error.empty() ? "—" : state.last_error,
                         state.last_error.empty() ? THEME.fg_white : THEME.fg_red});
    }
    // Two items share a row, each taking a caption column and a value column. Item 5 lands in row
    // 5 / 2 = 2 with its caption in column 2 and its value in column 3; adding an item needs no
    // change here.
    for (std::size_t i = 0; i < items.size(); ++i) {
        int line = static_cast<int>(i / 2);
        int column = static_cast<int>(2 * (i % 2));
        tk::Label(info, {{"-text", items[i].label + ":"},
                         {"-font", font(9)},
                         {"-foreground", THEME.fg_gray},
                         {"-background", THEME.bg_medium},
                         {"-anchor", "e"}})
            .grid({{"-row", line},
                   {"-column", column},
                   {"-sticky", "e"},
                   {"-padx", tk::pad(15, 5)},
                   {"-pady", 5}});
        tk::Label(info, {{"-text", detail_value(items[i].value)},
                         {"-wraplength", kDetailValueWrap},
                         {"-justify", "left"},
                         {"-font", font(9, true)},
                         {"-foreground", items[i].colour},
                         {"-background", THEME.bg_medium},
                         {"-anchor", "w"}})
            .grid({{"-row", line},
                   {"-column", column + 1},
                   {"-sticky", "w"},
                   {"-padx", tk::pad(0, 15)},
                   {"-pady", 5}});
    }
}

void DeviceDetailDialog::_build_fault_history(const tk::Widget& body) {
    tk::LabelFrame history = section(body, "历史故障记录");
    history.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", 10}});

    Rows faults = _get_device_faults();
    if (faults.empty()) {
        tk::Label(history, {{"-text", "  该设备暂无历史故障记录  ✓"},
                            {"-font", font(11)},
                            {"-foreground", THEME.fg_green},
                            {"-background", THEME.bg_medium}})
            .pack({{"-pady", 30}});
        return;
    }
    // A local handle is enough: the widget belongs to its parent in Tk and stays when the C++
    // object goes out of scope, as with the labels.
    tk::Treeview tree(history, {{"-show", "headings"}, {"-height", 10}});
    tree.set_columns({{"type", "故障类型", 100},
                      {"level", "等级", 60},
                      {"desc", "故障描述", 250, "w"},
                      {"status", "状态", 70},
                      {"time", "发生时间", 130}});
    tk::Scrollbar scroll(history, {{"-orient", "vertical"}});
    scroll.attach(tree);
    scroll.pack({{"-side", "right"}, {"-fill", "y"}, {"-padx", 5}, {"-pady", 5}});
    tree.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}, {"-padx", 5}, {"-pady", 5}});

    for (const Row& fault : faults) {
        // Cut by code points, so a multi-byte character is never split in the middle.
        std::string desc = text::take_code_points(fault["fault_desc"].as_text(), DESC_LENGTH);
        tree.insert({fault["fault_type"].as_text(), fault["fault_level"].as_text(),
                     desc.empty() ? "—" : desc, fault["status"].as_text(),
                     common::format_time(fault["created_at"].storage())});
    }
}

Rows DeviceDetailDialog::_get_device_faults() {
    // The view is still useful without its history: a failed query is printed to the console and
    // gives an empty list, so the constructor goes on and the window opens.
    try {
        return device_manager_.get_device_faults((*device_)["id"].as_int(), MAX_FAULTS);
    } catch (const std::exception& e) {
        console::print("[设备详情] 查询故障记录失败: {}", e.what());
        return {};
    }
}

}  // namespace nimbrel::ui
