/*
 * Works out which samples of a patrol cycle are held behind down parents and puts parents before
 * their children. load takes a snapshot of links and offline devices and settles the depths;
 * add_offline and hold then work on the caller's samples from that snapshot. add_offline has to
 * run before hold, because hold marks and sorts just the samples it is given. hold goes back to
 * the database for names alone.
 */
#include "core/alerting/dependencies.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/model/device_parents.hpp"
#include "core/model/device_status.hpp"
#include "database/db_manager.hpp"

namespace nimbrel::alerting {

Dependencies Dependencies::load(DatabaseManager& db) {
    Dependencies tree;
    Rows links = db.query("SELECT device_id, parent_id FROM device_parents");
    if (links.empty()) return tree;
    tree.db_ = &db;
    for (const Row& row : links) {
        tree.nodes_[row.get_int("device_id")].parents.push_back(row.get_int("parent_id"));
        // Creates a node for the parent even when it names no parent itself; without it a root
        // would have no depth and no place in order_.
        tree.nodes_[row.get_int("parent_id")];
    }
    for (const Row& row :
         db.query("SELECT id FROM devices WHERE status = ?", {device_status::OFFLINE})) {
        tree.offline_.insert(row.get_int("id"));
    }
    // Depths by rounds: a node's depth is final once its parents' are. The links hold no
    // cycle (device_parents refuses one); a round that settles nothing ends it anyway.
    std::set<std::int64_t> open;
    for (const auto& [id, node] : tree.nodes_) open.insert(id);
    // With links B to A, C to A and C to B, the first round settles A at 0, the second B at 1, and
    // C waits for the third, where it gets max(0 + 1, 1 + 1) = 2.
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
        // Settled nodes leave the set after the round, as erasing inside the loop over it would
        // invalidate its iterator. Appending round by round makes order_ run by rising depth.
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
        if (!nodes_.contains(id) || !offline_.contains(id)) continue;
        PatrolSample sample;
        sample.device_id = id;
        sample.status = std::string(device_status::OFFLINE);
        sample.offline = true;
        samples.push_back(std::move(sample));
    }
}

void Dependencies::hold(std::vector<PatrolSample>& samples,
                        const std::function<bool(std::int64_t)>& offline_raised) const {
    if (nodes_.empty()) return;
    // A device still raised as offline counts as down even when the snapshot no longer lists it,
    // so its children stay held until that raise clears.
    auto down = [&](std::int64_t id) { return offline_.contains(id) || offline_raised(id); };
    // Parents first: whom a held device hangs on is known from its parents' answer.
    std::map<std::int64_t, std::vector<std::int64_t>> roots;  // held device → its roots
    std::map<std::int64_t, std::vector<std::int64_t>> behind;  // root → held devices
    for (std::int64_t id : order_) {
        const Node& node = nodes_.at(id);
        // all_of is true for an empty list, so without the first test each root would count as
        // held. One parent that is up is enough to keep a device from being held.
        if (node.parents.empty() || !std::all_of(node.parents.begin(), node.parents.end(), down)) {
            continue;
        }
        std::vector<std::int64_t>& mine = roots[id];
        for (std::int64_t parent : node.parents) {
            // A held parent passes on its own roots instead of itself. With A, B and C in a chain
            // and A and B down, B gets {A}, C gets {A} through B, and A ends up holding back both.
            auto held = roots.find(parent);
            if (held == roots.end()) {
                mine.push_back(parent);
            } else {
                mine.insert(mine.end(), held->second.begin(), held->second.end());
            }
        }
        // Two held parents behind the same root would add it twice, and the device would then be
        // listed twice in that root's holds_back.
        std::sort(mine.begin(), mine.end());
        mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
        for (std::int64_t root : mine) behind[root].push_back(id);
    }
    // The names the holds and their roots' messages use, read in one query, only when
    // something is held.
    std::map<std::int64_t, std::string> names;
    if (!roots.empty() && db_ != nullptr) {
        std::set<std::int64_t> wanted;
        for (const PatrolSample& sample : samples) {
            if (roots.contains(sample.device_id) && !sample.hold) {
                const auto& parents = nodes_.at(sample.device_id).parents;
                wanted.insert(parents.begin(), parents.end());
            }
            if (auto held = behind.find(sample.device_id); held != behind.end()) {
                wanted.insert(held->second.begin(), held->second.end());
            }
        }
        std::string marks;
        Params ids;
        for (std::int64_t id : wanted) {
            marks += marks.empty() ? "?" : ", ?";
            ids.emplace_back(id);
        }
        // Nothing is wanted when neither the held devices nor their roots have a sample in this
        // cycle.
        if (!ids.empty()) {
            for (const Row& row :
                 db_->query("SELECT id, name FROM devices WHERE id IN (" + marks + ")", ids)) {
                names[row.get_int("id")] = row.get_text("name");
            }
        }
    }
    // Each sample's depth looked up once; the order is by depth, then as the cycle gave them.
    std::vector<std::pair<int, std::size_t>> order;
    order.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        PatrolSample& sample = samples[i];
        auto node = nodes_.find(sample.device_id);
        // A device outside the tree sorts with the roots at depth 0 and gets no parent hold.
        order.emplace_back(node == nodes_.end() ? 0 : node->second.depth, i);
        if (node == nodes_.end()) continue;
        if (roots.contains(sample.device_id) && !sample.hold) {
            // The reason names the direct parents, not the roots: in the chain above C's hold
            // names B, while A's sample lists C.
            sample.hold = PatrolHold{
                PatrolHold::Kind::parent,
                "上级设备 " + device_parents::names_text(node->second.parents, names) + " 离线"};
        }
        if (auto held = behind.find(sample.device_id); held != behind.end()) {
            sample.holds_back.clear();
            for (std::int64_t id : held->second) {
                auto name = names.find(id);
                sample.holds_back.push_back(name != names.end() ? name->second
                                                                 : fmt::format("设备 {}", id));
            }
        }
    }
    // The index breaks ties, so equal depths keep their input order. Depths 1, 0, 1 sort to
    // indexes 1, 0, 2, which do not rise, so the samples are rebuilt.
    std::sort(order.begin(), order.end());
    if (std::is_sorted(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; })) {
        return;  // already parents first
    }
    std::vector<PatrolSample> sorted;
    sorted.reserve(samples.size());
    for (const auto& [depth, index] : order) sorted.push_back(std::move(samples[index]));
    samples = std::move(sorted);
}

}  // namespace nimbrel::alerting
