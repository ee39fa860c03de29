/*
 * Reads and writes the links from a device to the devices it depends on, and refuses a link that
 * would close a loop. Both transaction-level writers end in add_parents, which loads the links
 * once, checks each device with cycle_problem and rewrites its rows, all in the caller's
 * transaction. Its CycleError travels up through that transaction to undo the whole batch;
 * set_in_bulk turns it into a message for the operator and logs a batch that was committed.
 */
#include "core/model/device_parents.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "database/db_manager.hpp"

namespace nimbrel::device_parents {
namespace {

// The order by parent_id is what makes each list in Links ascending, since links_of appends rows
// as they come.
constexpr const char* kLinks =
    "SELECT device_id, parent_id FROM device_parents ORDER BY device_id, parent_id";

Links links_of(const Rows& rows) {
    Links links;
    for (const Row& row : rows) links[row.get_int("device_id")].push_back(row.get_int("parent_id"));
    return links;
}

std::vector<std::int64_t> ids_of(const Rows& rows, const char* column) {
    std::vector<std::int64_t> ids;
    for (const Row& row : rows) ids.push_back(row.get_int(column));
    return ids;
}

// unique drops only neighbouring repeats, so the sort must come first; {5, 3, 5} becomes {3, 5}.
std::vector<std::int64_t> distinct(std::vector<std::int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::string name_in(const std::map<std::int64_t, std::string>& name_of, std::int64_t id) {
    auto found = name_of.find(id);
    return found != name_of.end() ? found->second : fmt::format("设备 {}", id);
}

std::map<std::int64_t, std::string> names(Transaction& tx) {
    std::map<std::int64_t, std::string> out;
    for (const Row& row : tx.query("SELECT id, name FROM devices")) {
        out[row.get_int("id")] = row.get_text("name");
    }
    return out;
}

}  // namespace

Links load(DatabaseManager& db) {
    return links_of(db.query(kLinks));
}

Links load(Transaction& tx) {
    return links_of(tx.query(kLinks));
}

std::vector<std::int64_t> parents_of(DatabaseManager& db, std::int64_t device_id) {
    return ids_of(db.query("SELECT parent_id FROM device_parents WHERE device_id = ? "
                           "ORDER BY parent_id",
                           {device_id}),
                  "parent_id");
}

std::vector<std::int64_t> children_of(DatabaseManager& db, std::int64_t device_id) {
    return ids_of(db.query("SELECT device_id FROM device_parents WHERE parent_id = ? "
                           "ORDER BY device_id",
                           {device_id}),
                  "device_id");
}

std::optional<std::string> cycle_problem(const Links& links, std::int64_t device_id,
                                         const std::vector<std::int64_t>& parents,
                                         const std::map<std::int64_t, std::string>& name_of) {
    if (std::find(parents.begin(), parents.end(), device_id) != parents.end()) {
        return "设备不能把自己设为上级设备";
    }
    // With no parents, or no stored device, no loop can close, so the walk is skipped.
    if (device_id == 0 || parents.empty()) return std::nullopt;
    // The device's dependents, through any number of links: none of them may be its parent.
    std::map<std::int64_t, std::vector<std::int64_t>> children;
    // Links runs from child to parents; the walk below needs the other direction.
    for (const auto& [child, its_parents] : links) {
        for (std::int64_t parent : its_parents) children[parent].push_back(child);
    }
    std::set<std::int64_t> below;
    std::deque<std::int64_t> next{device_id};
    while (!next.empty()) {
        auto found = children.find(next.front());
        next.pop_front();
        if (found == children.end()) continue;
        for (std::int64_t child : found->second) {
            // insert reports false for a device already seen, so one reached by two paths is
            // queued once and the walk ends even if the links held a loop.
            if (below.insert(child).second) next.push_back(child);
        }
    }
    // With 2 under 1 and 3 under 2, asking for 3 as parent of 1 gives below = {2, 3}, so 3 is
    // refused.
    for (std::int64_t parent : parents) {
        if (!below.contains(parent)) continue;
        return fmt::format("不能将 {0} 设为 {1} 的上级设备：{0} 是 {1} 的下级设备，会形成循环依赖",
                           name_in(name_of, parent), name_in(name_of, device_id));
    }
    return std::nullopt;
}

std::optional<std::string> cycle_problem(DatabaseManager& db, std::int64_t device_id,
                                         const std::vector<std::int64_t>& parents) {
    std::optional<std::string> problem;
    // Links and names are read in one transaction, so the message names the devices as they stood
    // when checked.
    db.transaction([&](Transaction& tx) {
        problem = cycle_problem(load(tx), device_id, parents, names(tx));
    });
    return problem;
}

void set_parents(Transaction& tx, std::int64_t device_id, std::vector<std::int64_t> parents) {
    // An empty list is allowed and leaves the device without parents.
    add_parents(tx, {device_id}, parents, true);
}

void add_parents(Transaction& tx, const std::vector<std::int64_t>& device_ids,
                 const std::vector<std::int64_t>& parents, bool replace) {
    Links links = load(tx);
    std::optional<std::map<std::int64_t, std::string>> name_of;
    for (std::int64_t device : device_ids) {
        std::vector<std::int64_t> wanted = parents;
        if (!replace) {
            auto held = links.find(device);
            if (held != links.end()) wanted.insert(wanted.end(), held->second.begin(), held->second.end());
        }
        // A parent both held and asked for would otherwise be inserted twice.
        wanted = distinct(std::move(wanted));
        // Names are read only for the message, when there is one.
        if (cycle_problem(links, device, wanted, {})) {
            if (!name_of) name_of = names(tx);
            throw CycleError(*cycle_problem(links, device, wanted, *name_of));
        }
        // The whole set is rewritten in both modes; when adding, wanted already contains the held
        // parents.
        tx.execute("DELETE FROM device_parents WHERE device_id = ?", {device});
        for (std::int64_t parent : wanted) {
            tx.execute("INSERT INTO device_parents (device_id, parent_id) VALUES (?, ?)",
                       {device, parent});
        }
        if (wanted.empty()) {
            // Links holds no entry for a device without parents. Keeping the map in step with the
            // table lets the next device be checked against what this call has written.
            links.erase(device);
        } else {
            links[device] = std::move(wanted);
        }
    }
}

bool set_in_bulk(DatabaseManager& db, const std::vector<std::int64_t>& device_ids,
                 const std::vector<std::int64_t>& parents, bool replace, std::string& error) {
    if (device_ids.empty()) return false;
    std::string refused;
    std::map<std::int64_t, std::string> name_of;
    const bool committed = db.transaction([&](Transaction& tx) {
        try {
            add_parents(tx, device_ids, parents, replace);
        } catch (const CycleError& e) {
            // transaction gives back only success or failure, so the text is kept here; the
            // rethrow is what makes it roll back.
            refused = e.what();
            throw;
        }
        name_of = names(tx);
    });
    if (!committed) {
        error = refused.empty() ? "批量设置上级设备失败（数据库写入失败）" : refused;
        return false;
    }
    const std::string whom = parents.empty() ? "无" : names_text(parents, name_of);
    get_logger().log_operation(
        "修改",
        fmt::format("批量设置上级设备：{} 台设备，上级设备 {}（{}）", device_ids.size(), whom,
                    replace ? "替换" : "追加"),
        "管理员");
    return true;
}

std::string names_text(const std::vector<std::int64_t>& ids,
                       const std::map<std::int64_t, std::string>& name_of) {
    std::string text;
    // With only 3 named, as "A", ids {3, 9} give "A、设备 9".
    for (std::int64_t id : ids) text += (text.empty() ? "" : "、") + name_in(name_of, id);
    return text;
}

}  // namespace nimbrel::device_parents
