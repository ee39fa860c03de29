/*
 * Shapes query rows into the cells an export writes, and settles the path and format from the name
 * the operator chose.
 */
#include "ui/kit/export_rows.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

namespace nimbrel::ui {

ExportRows to_export_rows(const Rows& rows, std::span<const ExportColumn> columns) {
    ExportRows result;
    result.reserve(rows.size());
    for (const Row& row : rows) {
        ExportRow out;
        out.reserve(columns.size());
        for (const ExportColumn& column : columns) {
            // The key is looked up first, so a missing column becomes an empty string, not a null.
            Scalar value = row.has(column.key) ? row[column.key].storage() : Scalar(std::string());
            out.emplace_back(std::string(column.heading), std::move(value));
        }
        result.push_back(std::move(out));
    }
    return result;
}

ExportTarget export_target(const std::string& chosen, ExportFormat button) {
    std::string extension = std::filesystem::path(chosen).extension().string();
    // Only this copy is lowered: "Report.CSV" matches ".csv" while its path keeps the capitals.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".csv") return {chosen, ExportFormat::csv};
    if (extension == ".xlsx") return {chosen, ExportFormat::xlsx};
    if (extension.empty()) {
        return {chosen + (button == ExportFormat::csv ? ".csv" : ".xlsx"), button};
    }
    // "log.v2" ends up here: its extension is ".v2", so nothing is appended.
    return {chosen, button};
}

}  // namespace nimbrel::ui
