#include "core/alerting/dependencies.hpp"

#include <algorithm>
#include <set>

#include "core/model/device_parents.hpp"
#include "core/model/device_status.hpp"
#include "database/db_manager.hpp"

namespace nimbrel::alerting {

Dependencies Dependencies::load(DatabaseManager& db) {
    Dependencies tree;
    Rows links = db.query("SELECT device_id, parent_id FROM device_parents");
    if (links.empty()) return tree;
    for (const Row& row : db.query(
             "SELECT id, name, status FROM devices WHERE id IN (SELECT device_id FROM "
             "device_parents UNION SELECT parent_id FROM device_parents)")) {
        Node& node = tree.nodes_[row.get_int("id")];
        node.name = row.get_text("name");
        node.status = row.get_text("status");
    }
    for (const Row& row : links) {
        auto child = tree.nodes_.find(row.get_int("device_id"));
        if (child != tree.nodes_.end()) child->second.parents.push_back(row.get_int("parent_id"));
    }
    // Depths by rounds: a node's depth is final once its parents' are. The links hold no
    // cycle (device_parents refuses one); a round that settles nothing ends it anyway.
    std::set<std::int64_t> open;
    for (const auto& [id, node] : tree.nodes_) open.insert(id);
    while (!open.empty()) {
        std::vector<std::int64_t> settled;
        for (std::int64_t id : open) {
            Node& node = tree.nodes_[id];
            int depth = 0;
            bool ready = true;
            for (std::int64_t parent : node.parents) {
                if (open.contains(parent)) {
                    ready = false;
                    break;
                }
                depth = std::max(depth, tree.nodes_[parent].depth + 1);
            }
            if (!ready) continue;
            node.depth = depth;
            settled.push_back(id);
        }
        if (settled.empty()) break;
        for (std::int64_t id : settled) {
            open.erase(id);
            tree.order_.push_back(id);
        }
    }
    return tree;
}

void Dependencies::add_offline(std::vector<PatrolSample>& samples,
                               const std::vector<std::int64_t>& unanswered) const {
    for (std::int64_t id : unanswered) {
        auto node = nodes_.find(id);
        if (node == nodes_.end() || node->second.status != device_status::OFFLINE) continue;
        PatrolSample sample;
        sample.device_id = id;
        sample.status = node->second.status;
        sample.offline = true;
        samples.push_back(std::move(sample));
    }
}

void Dependencies::hold(std::vector<PatrolSample>& samples,
                        const std::function<bool(std::int64_t)>& offline_raised) const {
    if (nodes_.empty()) return;
    auto down = [&](std::int64_t id) {
        auto node = nodes_.find(id);
        return (node != nodes_.end() && node->second.status == device_status::OFFLINE) ||
               offline_raised(id);
    };
    // Parents first: whom a held device hangs on is known from its parents' answer.
    std::map<std::int64_t, std::vector<std::int64_t>> roots;  // held device → its roots
    std::map<std::int64_t, std::vector<std::int64_t>> behind;  // root → held devices
    for (std::int64_t id : order_) {
        const Node& node = nodes_.at(id);
        if (node.parents.empty() || !std::all_of(node.parents.begin(), node.parents.end(), down)) {
            continue;
        }
        std::vector<std::int64_t>& mine = roots[id];
        for (std::int64_t parent : node.parents) {
            auto held = roots.find(parent);
            if (held == roots.end()) {
                mine.push_back(parent);
            } else {
                mine.insert(mine.end(), held->second.begin(), held->second.end());
            }
        }
        std::sort(mine.begin(), mine.end());
        mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
        for (std::int64_t root : mine) behind[root].push_back(id);
    }
    std::map<std::int64_t, std::string> names;
    for (const auto& [id, node] : nodes_) names[id] = node.name;
    for (PatrolSample& sample : samples) {
        if (roots.contains(sample.device_id) && !sample.hold) {
            const Node& node = nodes_.at(sample.device_id);
            sample.hold = PatrolHold{PatrolHold::Kind::parent,
                                     "上级设备 " + device_parents::names_text(node.parents, names) +
                                         " 离线"};
        }
        if (auto held = behind.find(sample.device_id); held != behind.end()) {
            sample.holds_back.clear();
            for (std::int64_t id : held->second) sample.holds_back.push_back(names[id]);
        }
    }
    auto depth = [&](const PatrolSample& sample) {
        auto node = nodes_.find(sample.device_id);
        return node == nodes_.end() ? 0 : node->second.depth;
    };
    std::stable_sort(samples.begin(), samples.end(),
                     [&](const PatrolSample& a, const PatrolSample& b) { return depth(a) < depth(b); });
}

}  // namespace nimbrel::alerting
