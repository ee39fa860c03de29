/*
 * Flattens query rows into heading and value pairs, so every output row has the same width and
 * order whatever keys its source row holds.
 */
#include "ui/export_rows.hpp"

#include <string>

namespace nimbrel::ui {

ExportRows to_export_rows(const Rows& rows, std::span<const ExportColumn> columns) {
    ExportRows result;
    result.reserve(rows.size());
    for (const Row& row : rows) {
        ExportRow out;
        out.reserve(columns.size());
        for (const ExportColumn& column : columns) {
            // A row holding only a=1, under columns a and b, gives 1 and an empty string.
            Scalar value = row.has(column.key) ? row[column.key].storage() : Scalar(std::string());
            out.emplace_back(std::string(column.heading), std::move(value));
        }
        result.push_back(std::move(out));
    }
    return result;
}

}  // namespace nimbrel::ui
