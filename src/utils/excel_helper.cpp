/*
 * Exports rows of headed values as an XLSX workbook or a CSV file and reports the outcome in an
 * ExportResult: the path on success, a message for the operator on failure. A workbook is built
 * sheet by sheet in a scratch file and then copied, while CSV text is built completely in memory;
 * both reach the destination through write_file. When the build has no workbook writer, the
 * single-sheet export falls back to CSV and export_workbook reports a failure. Cells are looked up
 * by heading, so rows may hold their values in any order.
 */
#include "utils/excel_helper.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#ifdef NIMBREL_WITH_XLSX
#include <xlsxwriter.h>
#endif

#include "utils/common.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel {

namespace {

// Returned without the "导出 … 失败" prefix that the two functions below put before other errors.
constexpr const char* kNoData = "没有数据可导出";

ExportResult excel_failure(std::string_view error) {
    return {false, fmt::format("导出 Excel 失败：{}", error)};
}

ExportResult csv_failure(std::string_view error) {
    return {false, fmt::format("导出 CSV 失败：{}", error)};
}

// "目录不存在: '/x/y.csv'" for the current errno: the operator reads it.
std::string errno_message(const std::string& path) {
    // Read errno before anything else: the formatting below may allocate memory or make calls that
    // change it.
    std::error_code error(errno, std::generic_category());
    return fmt::format("{}: {}", common::describe_file_error(error), text::quote(path));
}

// The first row fixes the columns and their order for the whole export. Callers must refuse empty
// data before they take front() for this.
std::vector<std::string> headings_of(const ExportRow& first) {
    std::vector<std::string> headings;
    headings.reserve(first.size());
    for (const auto& [heading, value] : first) headings.push_back(heading);
    return headings;
}

// The value a row holds under `heading`; nothing when the row lacks it.
const Scalar& value_of(const ExportRow& row, const std::string& heading) {
    // Static, because the function returns a reference that must stay valid after the call. A
    // reference to a found value lives only as long as its row. If a heading occurs twice in a
    // row, the first value is used.
    static const Scalar kNothing;
    for (const auto& [key, value] : row) {
        if (key == heading) return value;
    }
    return kNothing;
}

// Writes `bytes` to `path`, replacing what was there. The error, or nothing on success.
std::optional<std::string> write_file(const std::string& path, std::string_view bytes) {
    // Opening for writing empties an existing file at once, which is why callers hand over
    // complete bytes and make their checks before this call.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return errno_message(path);
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose may overwrite errno, so the code of a failed write is saved here and restored below.
    // A failed close counts as a failure too: buffered bytes may reach the disk only then, for
    // example when it is full.
    int write_errno = errno;
    bool closed = std::fclose(file) == 0;
    if (!written) errno = write_errno;
    if (!written || !closed) return errno_message(path);
    return std::nullopt;
}

// ---- CSV -----------------------------------------------------------------------------------

void append_field(std::string& out, const std::string& field, bool lone) {
    // A comma, quote or line break inside a field would otherwise be read as the end of the field
    // or record.
    bool needs_quotes = field.find_first_of(",\"\r\n") != std::string::npos;
    // A record of one empty field would read back as a blank line, which readers skip.
    if (!needs_quotes && !(lone && field.empty())) {
        out += field;
        return;
    }
    out += '"';
    // A quote inside a quoted field is doubled, so a"b is written as "a""b".
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_record(std::string& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        append_field(out, fields[i], fields.size() == 1);
    }
    out += "\r\n";
}

// ---- XLSX ----------------------------------------------------------------------------------

#ifdef NIMBREL_WITH_XLSX

// What a cell may hold whatever was stored (an agent's bytes, a damaged row): valid UTF-8
// without the code points XML refuses, which would leave the package unreadable.
std::string xml_text(std::string_view stored) {
    // Sheet names, headings and text cells all pass through here before they reach the writer.
    return text::valid_utf8_without(stored, text::is_xml_illegal);
}

// Column width in character units: the heading counts one per character; the first 100 values
// count two per character above U+007F; plus 4, between 10 and 50.
std::vector<double> column_widths(const ExportRows& data,
                                  const std::vector<std::string>& headings) {
    constexpr std::size_t kMeasuredRows = 100;
    std::vector<double> widths;
    widths.reserve(headings.size());
    for (const std::string& heading : headings) {
        std::size_t longest = text::code_point_length(heading);
        // Later rows do not affect the width, so the cost of measuring stays bounded for large
        // exports; a longer value further down does not widen its column.
        std::size_t rows = std::min(data.size(), kMeasuredRows);
        for (std::size_t r = 0; r < rows; ++r) {
            std::size_t measure = 0;
            for (char32_t c : text::decode_utf8(scalar_text(value_of(data[r], heading)))) {
                measure += c > 127 ? 2 : 1;
            }
            longest = std::max(longest, measure);
        }
        // A heading of 4 characters over a value of 5 Chinese characters measures max(4, 10) = 10
        // and gives a width of 14. A longest value of 2 gives 6, raised to 10; one of 60 gives 64,
        // lowered to 50.
        widths.push_back(static_cast<double>(std::clamp<std::size_t>(longest + 4, 10, 50)));
    }
    return widths;
}

// A scratch file that is removed when it goes out of scope.
class ScratchFile {
  public:
    ScratchFile() = default;
    ~ScratchFile() {
        // The path stays empty until create succeeds, so an object that never made a file removes
        // nothing.
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // Two copies would own the same path, and the first one destroyed would delete the file under
    // the other.
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Creates the file in the temporary directory; the error, or nothing on success.
    std::optional<std::string> create() {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        // Without a usable temporary directory from the environment, the file goes to /tmp.
        if (ec) dir = "/tmp";
        std::string pattern = (dir / "nimbrel-export-XXXXXX").string();
        // mkstemp creates the file under a unique name and writes that name over the X characters,
        // so `pattern` has to be a modifiable string. The descriptor is closed straight away
        // because the workbook writer and the later read both open the file by its path.
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) return errno_message(pattern);
        ::close(fd);
        path_ = pattern;
        return std::nullopt;
    }

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Serves the early returns of write_workbook; on the normal way out the pointer is released before
// the workbook is closed.
struct WorkbookFree {
    void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};

// Writes one sheet: the headings in the heading format, then the rows read by heading.
std::optional<std::string> write_sheet(lxw_workbook* workbook, const WorkbookSheet& data,
                                       lxw_format* heading_format, lxw_format* data_format) {
    const std::vector<std::string>& headings = data.headings;
    // Excel limits sheet names to 31 characters, so the name is cut first. Removing illegal code
    // points afterwards can leave nothing, which the next line refuses.
    const std::string name = xml_text(text::take_code_points(data.name, 31));
    if (name.empty()) return "工作表名称不能为空";
    // Validation comes before the sheet is added and gives a specific reason, such as a forbidden
    // character or a name already used in this workbook.
    if (lxw_error error = workbook_validate_sheet_name(workbook, name.c_str())) {
        return lxw_strerror(error);
    }
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, name.c_str());
    if (sheet == nullptr) return "无法创建工作表";

    for (std::size_t c = 0; c < headings.size(); ++c) {
        auto col = static_cast<lxw_col_t>(c);
        if (lxw_error error = worksheet_write_string(sheet, 0, col, xml_text(headings[c]).c_str(),
                                                     heading_format)) {
            return lxw_strerror(error);
        }
    }

    for (std::size_t r = 0; r < data.rows.size(); ++r) {
        // Row 0 holds the headings, so data row 0 goes to sheet row 1.
        auto row = static_cast<lxw_row_t>(r + 1);
        for (std::size_t c = 0; c < headings.size(); ++c) {
            auto col = static_cast<lxw_col_t>(c);
            const Scalar& value = value_of(data.rows[r], headings[c]);
            lxw_error error = LXW_NO_ERROR;
            if (const auto* whole = std::get_if<std::int64_t>(&value)) {
                error = worksheet_write_number(sheet, row, col, static_cast<double>(*whole),
                                               data_format);
            } else if (const auto* real = std::get_if<double>(&value);
                       real != nullptr && std::isfinite(*real)) {
                error = worksheet_write_number(sheet, row, col, *real, data_format);
            } else if (std::holds_alternative<std::monostate>(value)) {
                // A blank cell keeps the data format while holding no value, so a missing value
                // does not turn into an empty text.
                error = worksheet_write_blank(sheet, row, col, data_format);
            } else {
                // Texts (and the reals a cell cannot hold: inf, nan) as strings: a text that
                // begins with "=" stays a text, never a formula.
                error = worksheet_write_string(sheet, row, col,
                                               xml_text(scalar_text(value)).c_str(), data_format);
            }
            // The first refused cell ends the whole export, for example a text longer than the
            // 32,767 characters a cell may hold. The destination has not been opened at this
            // point.
            if (error != LXW_NO_ERROR) return lxw_strerror(error);
        }
    }

    std::vector<double> widths = column_widths(data.rows, headings);
    for (std::size_t c = 0; c < widths.size(); ++c) {
        auto col = static_cast<lxw_col_t>(c);
        // First and last column are the same because each width applies to one column. The null
        // format leaves the formats set on the cells in force.
        if (lxw_error error = worksheet_set_column(sheet, col, col, widths[c], nullptr)) {
            return lxw_strerror(error);
        }
    }
    return std::nullopt;
}

// Builds the workbook in a scratch file (the writer reports its own failures on standard
// error, and the destination must stay untouched until the workbook is complete), then copies
// it to `path`. The error, or nothing on success.
std::optional<std::string> write_workbook(const std::vector<WorkbookSheet>& sheets,
                                          const std::string& path) {
    // Declared before the workbook so that it is destroyed after it: on an early return the
    // workbook is freed first and the file removed last.
    ScratchFile scratch;
    if (auto error = scratch.create()) return error;

    std::unique_ptr<lxw_workbook, WorkbookFree> workbook(workbook_new(scratch.path().c_str()));
    if (!workbook) return "无法创建工作簿";

    // The formats belong to the workbook and are freed with it. One pair serves all sheets, so a
    // change here shows in each of them.
    lxw_format* heading_format = workbook_add_format(workbook.get());
    format_set_bold(heading_format);
    format_set_font_color(heading_format, 0xFFFFFF);
    format_set_pattern(heading_format, LXW_PATTERN_SOLID);
    format_set_fg_color(heading_format, 0x4472C4);
    format_set_bg_color(heading_format, 0x4472C4);
    // Horizontal and vertical alignment are separate properties, so the second call does not undo
    // the first.
    format_set_align(heading_format, LXW_ALIGN_CENTER);
    format_set_align(heading_format, LXW_ALIGN_VERTICAL_CENTER);

    lxw_format* data_format = workbook_add_format(workbook.get());
    format_set_align(data_format, LXW_ALIGN_LEFT);
    format_set_align(data_format, LXW_ALIGN_VERTICAL_CENTER);
    format_set_text_wrap(data_format);

    for (const WorkbookSheet& sheet : sheets) {
        if (auto error = write_sheet(workbook.get(), sheet, heading_format, data_format)) {
            return error;
        }
    }

    // workbook_close frees the workbook whatever it returns.
    if (lxw_error error = workbook_close(workbook.release())) return lxw_strerror(error);

    // The writer puts the package together when it is closed, so reading has to wait until
    // workbook_close has succeeded.
    std::ifstream in(scratch.path(), std::ios::binary);
    std::ostringstream bytes;
    // Inserting no characters sets the fail bit on `bytes`, so the test below catches an empty
    // scratch file as well as one that did not open.
    bytes << in.rdbuf();
    if (!in || !bytes) return fmt::format("无法读取临时文件 {}", text::quote(scratch.path()));
    // The destination is opened only here, after each step that builds the workbook has succeeded.
    return write_file(path, bytes.view());
}

#endif  // NIMBREL_WITH_XLSX

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty: an empty text is found at every position and the
    // loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string default_path(std::string_view prefix) {
    return fmt::format("{}_{}.xlsx", prefix,
                       local_time::format(local_time::Clock::now(), "%Y%m%d_%H%M%S"));
}

}  // namespace

// The answer is fixed when the program is built and does not change while it runs.
bool ExcelHelper::has_workbook_writer() {
#ifdef NIMBREL_WITH_XLSX
    return true;
#else
    return false;
#endif
}

ExportResult excel_helper::detail::export_to_excel(const ExportRows& data,
                                                   const std::string& filepath,
                                                   std::string_view sheet_name,
                                                   bool writer_available) {
    if (data.empty()) return {false, kNoData};
    // Both conditions must hold: passing false forces the CSV path in a build that has the writer,
    // but passing true cannot supply a writer that was not built in.
    if (!writer_available || !ExcelHelper::has_workbook_writer()) {
        console::print("[ExcelHelper] 缺少 XLSX 工作簿写入组件，改为导出 CSV 文件");
        // The result carries the path actually written: "report.xlsx" comes back as "report.csv",
        // so callers should use the returned path and not the one they passed.
        return ExcelHelper::export_to_csv(data, replace_all(filepath, ".xlsx", ".csv"));
    }
#ifdef NIMBREL_WITH_XLSX
    try {
        WorkbookSheet sheet{std::string(sheet_name), headings_of(data.front()), data};
        if (auto error = write_workbook({sheet}, filepath)) return excel_failure(*error);
    } catch (const std::exception& e) {
        // Exceptions, such as a failed allocation, become an ordinary failure result; the scratch
        // file and the workbook are released as the stack unwinds.
        return excel_failure(e.what());
    }
    return {true, filepath};
#else
    (void)sheet_name;
    return excel_failure("no workbook writer");  // not reached: the fallback above runs
#endif
}

ExportResult ExcelHelper::export_workbook(const std::vector<WorkbookSheet>& sheets,
                                          const std::string& filepath) {
    if (sheets.empty()) return {false, kNoData};
#ifdef NIMBREL_WITH_XLSX
    try {
        // Each sheet brings its own headings instead of taking them from a first row, so a sheet
        // without rows still gets its heading line.
        if (auto error = write_workbook(sheets, filepath)) return excel_failure(*error);
    } catch (const std::exception& e) {
        return excel_failure(e.what());
    }
    return {true, filepath};
#else
    (void)filepath;
    return excel_failure("缺少 XLSX 工作簿写入组件");
#endif
}

ExportResult ExcelHelper::export_to_excel(const ExportRows& data, const std::string& filepath,
                                          std::string_view sheet_name) {
    return excel_helper::detail::export_to_excel(data, filepath, sheet_name, has_workbook_writer());
}

ExportResult ExcelHelper::export_to_csv(const ExportRows& data, const std::string& filepath,
                                        CsvEncoding encoding) {
    if (data.empty()) return {false, kNoData};
    try {
        const std::vector<std::string> headings = headings_of(data.front());
        // All rows are checked before any output, so a refused export leaves an existing file as
        // it was. A row that lacks a column passes and gets an empty field there. The reported
        // number counts data rows from 1, without the heading line.
        for (std::size_t r = 0; r < data.size(); ++r) {
            for (const auto& [key, value] : data[r]) {
                if (std::find(headings.begin(), headings.end(), key) == headings.end()) {
                    return csv_failure(
                        fmt::format("第 {} 行含有标题行没有的列 {}", r + 1, text::quote(key)));
                }
            }
        }

        std::string out;
        // The byte order mark stands once, ahead of the headings; spreadsheet programs such as
        // Excel use it to recognise the text as UTF-8.
        if (encoding == CsvEncoding::utf8_bom) out = "\xEF\xBB\xBF";
        // Valid UTF-8 whatever was stored: a reader that checks the encoding refuses the file.
        std::vector<std::string> fields(headings.size());
        for (std::size_t c = 0; c < headings.size(); ++c) fields[c] = text::valid_utf8(headings[c]);
        append_record(out, fields);
        for (const ExportRow& row : data) {
            for (std::size_t c = 0; c < headings.size(); ++c) {
                // The same vector serves every record. Each slot is assigned again for each row,
                // so no value carries over from the row before.
                fields[c] = text::valid_utf8(scalar_text(value_of(row, headings[c])));
            }
            append_record(out, fields);
        }
        // The file is opened only now, with the text complete, so an exception while building it
        // leaves the destination alone.
        if (auto error = write_file(filepath, out)) return csv_failure(*error);
    } catch (const std::exception& e) {
        return csv_failure(e.what());
    }
    return {true, filepath};
}

ExportResult ExcelHelper::export_operation_logs(const ExportRows& logs,
                                                const std::optional<std::string>& filepath) {
    // Without a path the name is relative, so the file lands in the current directory, with the
    // local date and time after the prefix. In a build without the writer the ending becomes .csv.
    return export_to_excel(logs, filepath.value_or(default_path("operation_logs")), "操作日志");
}

ExportResult ExcelHelper::export_fault_records(const ExportRows& records,
                                               const std::optional<std::string>& filepath) {
    return export_to_excel(records, filepath.value_or(default_path("fault_records")), "故障记录");
}

ExportResult excel_helper::export_to_excel(const ExportRows& data, const std::string& filepath) {
    // The sheet name is left to the default argument of the class method.
    return ExcelHelper::export_to_excel(data, filepath);
}

ExportResult excel_helper::export_to_csv(const ExportRows& data, const std::string& filepath) {
    // The encoding is likewise left to the default of the class method.
    return ExcelHelper::export_to_csv(data, filepath);
}

}  // namespace nimbrel
