// "🔍 网络发现": probes a network block for SNMP agents with a stored credential, lists the
// ones that answered with their guessed type and whether the register has their address, and
// registers the chosen ones as SNMP devices.
//
// The probe runs on the dialog's BackgroundTask with a progress bar; "取消" stops it after the
// wave under way, and closing the dialog abandons it (the window closes at once, the probe
// ends after that wave on its own, posting nothing more). Opens in its
// constructor over the given parent and takes the input grab. Tk thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sources/discovery.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/background_task.hpp"

namespace nimbrel {
class DeviceManager;
}

namespace nimbrel::ui {

class DiscoveryDialog {
  public:
    static const std::array<tk::Column, 5> TREE_COLUMNS;

    // `on_added` (may be empty) runs after "添加所选" registered at least one device.
    DiscoveryDialog(const tk::Widget& parent, DeviceManager& device_manager,
                    std::function<void()> on_added);
    // Cancels a probe under way and closes the window.
    ~DiscoveryDialog();
    DiscoveryDialog(const DiscoveryDialog&) = delete;
    DiscoveryDialog& operator=(const DiscoveryDialog&) = delete;

    // "开始": checks the block, the credential and the port (a "校验失败" box names what is
    // wrong), clears the results and starts the probe. Where a collector serves the database
    // and this process cannot use the credential (its credentials file cannot be read or lacks
    // the name), the collector probes and the agents it found are listed when it answers.
    void _on_start();
    // "取消": the probe stops after the wave under way.
    void _on_cancel();
    // "添加所选": registers the selected agents the register does not have yet.
    void _on_add();

    bool is_open() const;
    bool probing() const { return task_.running(); }
    const tk::Toplevel& get_dialog() const { return dialog_; }

  private:
    void _build_ui(const tk::Widget& parent);
    void _show_wave(const sources::DiscoveryProgress& progress);
    // The probe as a request to the collector service, answered on task_.
    void _discover_through_collector(std::string_view network, std::size_t addresses);
    void _show_agent(const sources::FoundAgent& agent);
    void _close();

    DeviceManager& device_manager_;
    std::function<void()> on_added_;

    tk::Toplevel dialog_;
    tk::Entry network_entry_;
    tk::Combobox credential_combo_;
    tk::Entry port_entry_;
    tk::Button start_button_;
    tk::Button cancel_button_;
    tk::Progressbar progress_;
    tk::Label status_label_;
    tk::Treeview tree_;

    std::vector<sources::FoundAgent> found_;  // in the order of the table's rows
    std::vector<std::string> items_;          // the table's item of each found agent
    std::string credential_name_;             // of the probe shown
    std::uint16_t port_ = 161;
    BackgroundTask task_;  // last: its destructor stops the probe before the rest goes
};

}  // namespace nimbrel::ui
