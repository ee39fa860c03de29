// Query rows turned into the rows an export writes (the columns, their headings and their
// order are the page's; values are taken whole), and the format a chosen file name asks for.
#pragma once

#include <span>
#include <string>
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

enum class ExportFormat { xlsx, csv };

struct ExportTarget {
    std::string path;
    ExportFormat format;
};

// What to write for the name chosen in a save dialog: the name's extension decides (".csv"
// CSV, ".xlsx" a workbook, in any case); a name without one gets the format of the button
// pressed and its extension; any other extension keeps the name and the button's format.
ExportTarget export_target(const std::string& chosen, ExportFormat button);

}  // namespace nimbrel::ui
