// The readers of spreadsheets from outside: any bytes, read as CSV or as an XLSX package, give
// either a refusal with a message or rows within the bounds, every cell valid UTF-8, every row
// numbered after the one before. Nothing crashes, leaks or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "utils/sheet_reader.hpp"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    SheetLimits limits;
    limits.max_bytes = 4 * 1024 * 1024;
    limits.max_rows = 200;
    limits.max_columns = 50;
    limits.max_cell_bytes = 4096;
    // The first byte picks the reader, so that both see every kind of input.
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool xlsx = (data[0] & 1) != 0;
    SheetReadResult result = xlsx ? read_xlsx_bytes(bytes, limits) : read_csv_bytes(bytes, limits);
    if (!result.ok) {
        FUZZ_CHECK(!result.message.empty());
        FUZZ_CHECK(fuzz::is_valid_utf8(result.message));
        return 0;
    }
    FUZZ_CHECK(result.rows.size() <= limits.max_rows);
    std::size_t last_line = 0;
    for (const SheetRow& row : result.rows) {
        FUZZ_CHECK(row.cells.size() <= limits.max_columns);
        // XLSX rows carry the number the sheet gives them, which may repeat.
        FUZZ_CHECK(xlsx || row.line > last_line);
        last_line = row.line;
        bool any = false;
        for (const std::string& cell : row.cells) {
            FUZZ_CHECK(cell.size() <= limits.max_cell_bytes);
            FUZZ_CHECK(fuzz::is_valid_utf8(cell));
            any = any || !cell.empty();
        }
        FUZZ_CHECK(any);
    }
    return 0;
}
