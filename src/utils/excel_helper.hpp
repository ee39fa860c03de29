// Exports a list of rows as an XLSX workbook (styled heading row, fitted column widths) or as
// a CSV file that spreadsheet programs read as UTF-8. Touches neither the database nor the user
// interface: rows and a path in, a result out. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/scalar.hpp"

namespace nimbrel {

// One input row: (heading, value) pairs in column order, each heading once. The headings of
// the file, in order, are those of the first row; other rows are read by heading.
using ExportRow = std::vector<std::pair<std::string, Scalar>>;
using ExportRows = std::vector<ExportRow>;

// One sheet of a workbook with several: its headings given, so that a sheet may have no rows.
struct WorkbookSheet {
    std::string name;
    std::vector<std::string> headings;
    ExportRows rows;  // read by heading, as for export_to_excel
};

struct ExportResult {
    bool success;
    std::string message;  // success: the output path exactly as given; failure: for the operator
};

enum class CsvEncoding {
    utf8_bom,  // UTF-8 beginning with EF BB BF, so spreadsheet programs detect it
    utf8,
};

class ExcelHelper {
  public:
    ExcelHelper() = delete;

    static constexpr std::string_view DEFAULT_SHEET_NAME = "数据导出";

    // True when this build carries the XLSX workbook writer.
    static bool has_workbook_writer();

    // One sheet named `sheet_name` (cut to 31 characters): the headings in bold white on solid
    // 4472C4, centred; data rows aligned left, centred vertically, wrapped; numbers stored as
    // numbers, texts as texts (never formulas); column widths fitted over the first 100 rows.
    // Replaces any file at `filepath`, which is left untouched on failure. No rows:
    // "没有数据可导出"; any other failure: "导出 Excel 失败：{error}". Without the workbook
    // writer, announces it on the console and exports CSV to `filepath` with ".xlsx" → ".csv".
    static ExportResult export_to_excel(const ExportRows& data,
                                        const std::string& filepath = "export.xlsx",
                                        std::string_view sheet_name = DEFAULT_SHEET_NAME);

    // Several sheets in one workbook, each formatted as export_to_excel formats its one.
    // Without the workbook writer it fails ("导出 Excel 失败：…"); the file is left untouched
    // on failure.
    static ExportResult export_workbook(const std::vector<WorkbookSheet>& sheets,
                                        const std::string& filepath);

    // RFC 4180 CSV: fields quoted only when they hold a comma, a double quote, CR or LF (inner
    // quotes doubled), every record ending in CR LF; integers plain, reals in their shortest
    // round-trip form with at least one decimal; nothing written as an empty field. A row with
    // a heading the first row lacks fails before the file is touched. No rows:
    // "没有数据可导出"; any other failure: "导出 CSV 失败：{error}".
    static ExportResult export_to_csv(const ExportRows& data,
                                      const std::string& filepath = "export.csv",
                                      CsvEncoding encoding = CsvEncoding::utf8_bom);

    // export_to_excel on sheet "操作日志"; default path "operation_logs_{%Y%m%d_%H%M%S}.xlsx".
    static ExportResult export_operation_logs(
        const ExportRows& logs, const std::optional<std::string>& filepath = std::nullopt);

    // export_to_excel on sheet "故障记录"; default path "fault_records_{%Y%m%d_%H%M%S}.xlsx".
    static ExportResult export_fault_records(
        const ExportRows& records, const std::optional<std::string>& filepath = std::nullopt);
};

namespace excel_helper {

// ExcelHelper::export_to_excel with the default sheet name.
ExportResult export_to_excel(const ExportRows& data, const std::string& filepath = "export.xlsx");

// ExcelHelper::export_to_csv with the default encoding.
ExportResult export_to_csv(const ExportRows& data, const std::string& filepath = "export.csv");

namespace detail {

// ExcelHelper::export_to_excel as it runs with or without the workbook writer, so that the CSV
// fallback can be exercised in any build. A build without the writer always falls back.
ExportResult export_to_excel(const ExportRows& data, const std::string& filepath,
                             std::string_view sheet_name, bool writer_available);

}  // namespace detail
}  // namespace excel_helper
}  // namespace nimbrel
