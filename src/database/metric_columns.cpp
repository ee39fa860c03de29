/*
 * Builds SQL text from METRIC_COLUMNS on first use and keeps it in function-local statics, so
 * later calls return the same string.
 */
#include "database/metric_columns.hpp"

namespace nimbrel {

const std::string& metric_column_list() {
    static const std::string list = [] {
        std::string text;
        for (std::string_view column : METRIC_COLUMNS) {
            if (!text.empty()) text += ", ";
            text += column;
        }
        return text;
    }();
    return list;
}

const std::string& insert_sample_statement() {
    static const std::string statement = [] {
        std::string marks;
        // Seven marks, plus one each for device id and timestamp, match the nine columns named.
        for (std::size_t i = 0; i < METRIC_COUNT; ++i) marks += ", ?";
        return "INSERT INTO monitor_data (device_id, " + metric_column_list() +
               ", timestamp) VALUES (?" + marks + ", ?)";
    }();
    return statement;
}

}  // namespace nimbrel
