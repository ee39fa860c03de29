// The device register in and out of a spreadsheet: the rows of an export (the device form's
// captions as headings, one device a row, with its collection method, credential name, port
// and metric template — never a secret), and an import that first previews what every row of a
// file will do (新增 / 更新 / 无变化 / 错误), then writes all the new and changed rows in one
// transaction.
//
// A row matches an existing device by its IP address; a row without an address matches the
// device without an address of the same name. Checks are the device form's: name and type
// required, the type from the vocabulary, an address and a date that read, texts at most 100
// characters, SNMP with an address and a credential, a port 1–65535.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/excel_helper.hpp"
#include "utils/sheet_reader.hpp"

namespace nimbrel {
class DatabaseManager;
class OperationLogger;
}

namespace nimbrel::sources {

// What importing a row does.
enum class ImportOutcome { added, updated, unchanged, error };

// "新增", "更新", "无变化", "错误".
std::string_view outcome_name(ImportOutcome outcome);

// One changed field of an updated device, by its heading.
struct FieldChange {
    std::string column;
    std::string old_value;
    std::string new_value;
};

// One column of the layout: heading, and the field it fills.
struct RegisterColumn {
    std::string_view heading;
    std::string_view key;  // a column of devices, or method / credential_name / port / profile
    bool required = false;
};

// The layout, in export order.
const std::vector<RegisterColumn>& register_columns();

struct PreviewRow {
    std::size_t line = 0;  // the row's number in the file
    ImportOutcome outcome = ImportOutcome::error;
    std::int64_t device_id = 0;              // updated / unchanged: the matched device
    std::vector<std::string> cells;          // the row as read, in the file's heading order
    std::string name;                        // the row's device name and address, trimmed
    std::string ip_address;
    std::vector<FieldChange> changes;        // updated: old → new
    std::string error_column;                // error: the heading of the faulty cell ("" for the row)
    std::string error_message;               // error: why
    // The values to write (devices columns and source fields), filled for added / updated.
    std::vector<std::pair<std::string, std::string>> values;
};

struct ImportPreview {
    bool ok = false;
    std::string message;  // !ok: why the file cannot be imported at all
    std::vector<std::string> headings;         // the file's heading row as read
    std::vector<std::string> unknown_columns;  // headings that are not in the layout (ignored)
    std::vector<PreviewRow> rows;
    std::size_t added = 0, updated = 0, unchanged = 0, errors = 0;
};

// What the checks compare with besides the register: the names of the stored credentials and
// metric templates. Nothing for a list means it is not checked (the credentials file cannot be
// read, say).
struct ImportVocabulary {
    std::optional<std::vector<std::string>> credential_names;
    std::optional<std::vector<std::string>> profile_names;
};

// Reads the cells and compares every row with the register. `cancelled`, when given, is asked
// between rows (a cancelled preview is !ok); `progress`, when given, hears (rows done, rows)
// now and then. Any thread.
ImportPreview preview_import(DatabaseManager& db, const SheetReadResult& sheet,
                             const ImportVocabulary& vocabulary = {},
                             const std::function<bool()>& cancelled = {},
                             const std::function<void(std::size_t, std::size_t)>& progress = {});

// read_sheet_file + preview_import.
ImportPreview preview_import_file(DatabaseManager& db, const std::string& path,
                                  const ImportVocabulary& vocabulary = {},
                                  const SheetLimits& limits = {});

struct ImportResult {
    bool ok = false;
    std::string message;  // for the operator
    std::size_t added = 0;
    std::size_t updated = 0;
};

// Above this many written rows, one summary entry goes to the operation log instead of one per
// device.
inline constexpr std::size_t IMPORT_LOG_EACH_UP_TO = 50;

// Writes the added and updated rows of `preview` (error and unchanged rows are left out) in one
// transaction, with their operation-log entries: all of them or none. Any thread outside a
// transaction.
ImportResult apply_import(DatabaseManager& db, OperationLogger& logger, const ImportPreview& preview);

// The register as export rows in the layout (one device a row, by id); empty on failure.
ExportRows register_export_rows(DatabaseManager& db);

// The template: sheet "设备台账" with the layout's headings and no rows, and sheet "填写说明"
// giving for every column whether it is required, its allowed values (types, warranty
// statuses, methods, the credential names given) or format, and an example value (read down,
// one example row).
std::vector<WorkbookSheet> register_template(const std::vector<std::string>& credential_names);

inline constexpr std::string_view REGISTER_SHEET_NAME = "设备台账";

// The error rows of a preview in the file's own layout with a last column "错误原因", so that the
// operator can mend them and import that file. Empty when there are none.
ExportRows error_export_rows(const ImportPreview& preview);

// A date cell as the register stores it ("%Y-%m-%d"): a serial number of the 1900 date system
// from 1950 on (a time of day is dropped), "YYYY-MM-DD", "YYYY/MM/DD" or "YYYY-M-D"; anything
// else as given.
std::string date_cell(std::string_view cell);

}  // namespace nimbrel::sources
