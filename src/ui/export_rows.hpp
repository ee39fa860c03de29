// Query rows turned into the rows an export writes: the columns, their headings and their
// order are the page's; values are taken whole.
#pragma once

#include <span>
#include <string_view>

#include "database/row.hpp"
#include "utils/excel_helper.hpp"

namespace nimbrel::ui {

// One column of an export: its heading in the file and the query column it shows.
struct ExportColumn {
    std::string_view heading;
    std::string_view key;
};

// One export row per query row, with the columns in the order given. A key the row lacks
// gives an empty value; a null stays null (the writers leave the cell blank).
ExportRows to_export_rows(const Rows& rows, std::span<const ExportColumn> columns);

}  // namespace nimbrel::ui
