#include "core/monitor_queries.hpp"

#include "config.hpp"
#include "database/db_manager.hpp"

namespace nimbrel::monitor_queries {

std::optional<Rows> query_latest_samples(std::string_view device_type) {
    Params params(DEVICE_STATUS_LIST.begin(), DEVICE_STATUS_LIST.end());
    params.push_back(device_type == "全部" ? Value() : Value(device_type));
    return get_db().try_query(LATEST_SAMPLES_SQL, params);
}

}  // namespace nimbrel::monitor_queries
