// Spreadsheet files written by another program at test time: python3-openpyxl for real
// workbooks, Python's zipfile for packages laid out by hand (formulas with cached values,
// inline strings, hostile packages).
#pragma once

#include <string>

namespace nimbrel::testing {

// Runs `script` with python3; the script finds the output path in OUT. Fails the test (and
// returns false) when Python exits with an error.
bool run_python(const std::string& script, const std::string& out_path);

// Writes a workbook with openpyxl: `body` runs with `wb` (a new Workbook) and `ws` (its active
// sheet) and may add sheets; the book is then saved to `path`.
bool write_openpyxl(const std::string& path, const std::string& body);

// Writes a zip package at `path` whose members are given as a Python dict literal of name →
// bytes/str expression, e.g. {'xl/workbook.xml': WB, ...}; MINIMAL_PARTS (content types,
// workbook, relations pointing at xl/worksheets/sheet1.xml) is available to merge with.
bool write_package(const std::string& path, const std::string& members_expression);

}  // namespace nimbrel::testing
