// Reads the cells of a spreadsheet someone else wrote: the first sheet of an XLSX workbook
// (through libzip and expat) or a CSV file (RFC 4180; UTF-8 with or without a byte-order mark,
// or GB18030/GBK, told apart by whether the bytes are valid UTF-8). Every cell comes back as
// text: shared and inline strings as written, numbers as stored (dates are serial numbers),
// booleans as "TRUE"/"FALSE", formulas as their cached value (never evaluated).
//
// Files come from outside: every reader is bounded (bytes, rows, columns, cell length) and a
// file past a bound is refused with a Chinese message for the operator, read only as far as the
// bound. XML with a document type declaration (where entities live) is refused, so no entity is
// ever expanded. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

struct SheetLimits {
    // Bytes of a CSV file, and of all XML read out of a workbook (uncompressed).
    std::uint64_t max_bytes = 128ull * 1024 * 1024;
    std::size_t max_rows = 100'000;
    std::size_t max_columns = 1'000;
    // Bytes of one cell (a spreadsheet program's own cell holds at most 32,767 characters).
    std::size_t max_cell_bytes = 128 * 1024;
};

struct SheetRow {
    std::size_t line = 0;            // the row's number in the sheet (XLSX) or record (CSV), from 1
    std::vector<std::string> cells;  // UTF-8, column A first; trailing empty cells may be absent
};

struct SheetReadResult {
    bool ok = false;
    std::string message;  // failure: what is wrong with the file, for the operator
    std::vector<SheetRow> rows;  // rows without any value are left out
};

// By the file's first bytes: a zip package is read as XLSX, anything else as CSV.
SheetReadResult read_sheet_file(const std::string& path, const SheetLimits& limits = {});

// The CSV file at `path` / CSV bytes already in memory.
SheetReadResult read_csv_file(const std::string& path, const SheetLimits& limits = {});
SheetReadResult read_csv_bytes(std::string_view bytes, const SheetLimits& limits = {});

// The XLSX file at `path` / a workbook already in memory (the fuzz target's door).
SheetReadResult read_xlsx_file(const std::string& path, const SheetLimits& limits = {});
SheetReadResult read_xlsx_bytes(std::string_view bytes, const SheetLimits& limits = {});

}  // namespace nimbrel
