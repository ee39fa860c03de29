/*
 * Checks how a spreadsheet becomes devices in the register. A CSV text or a file is first turned
 * into a preview, which matches its rows against the database and marks them as added, updated,
 * unchanged or faulty; apply_import then writes the added and updated rows together with their log
 * entries. Faulty rows leave through error_export_rows, to be mended and read again. Several tests
 * close the circle by reading an exported or imported file a second time, where every row must
 * come out unchanged.
 */
#include "core/sources/register_import.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/device_manager.hpp"
#include "core/logger.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "support/sheet_files.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"
#include "utils/excel_helper.hpp"

namespace nimbrel::sources {
namespace {

// Gives each test the schema and a device manager, with short ways to add devices, preview CSV
// text and read back what was written.
class RegisterImportTest : public testing::TempBaseTest {
  protected:
    // The order matters: the base class is set up first, then the tables are made, and only then
    // is the manager built. The capture keeps console output of these steps out of the test's own.
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
        console::Capture quiet;
        manager_.emplace();
    }

    // Adds a device through the manager, as the program does. A source, if given, is written by
    // the companion inside the transaction that adds the device; the new id is known only there,
    // so it is put into a copy of the source.
    std::int64_t add(const DeviceData& data, std::optional<DeviceSource> source = std::nullopt) {
        DeviceCompanion companion;
        if (source) {
            companion = [source](Transaction& tx, std::int64_t id) {
                DeviceSource stored = *source;
                stored.device_id = id;
                write_device_source(tx, stored);
            };
        }
        EXPECT_TRUE(manager_->add_device(data, companion));
        return *get_db().get_last_insert_id();
    }

    // Written in binary so that line ends and UTF-8 bytes reach the file exactly as the test
    // spells them.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = base_.file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // With the default vocabulary a credential's name is not checked against a list: later tests
    // import "机房只读" without storing such a credential. A test that wants the check passes the
    // known names.
    static ImportPreview preview_text(const std::string& csv, const ImportVocabulary& vocabulary = {}) {
        return preview_import(get_db(), read_csv_bytes(csv), vocabulary);
    }

    static std::int64_t count(const std::string& table) { return get_db().get_table_count(table); }

    // Joins type and content as "type|content", oldest first, so that back() is the newest entry.
    static std::vector<std::string> log_contents() {
        std::vector<std::string> out;
        for (const Row& r : get_db().query("SELECT operation_type, operation_content FROM operation_logs ORDER BY id")) {
            out.push_back(r.get_text("operation_type") + "|" + r.get_text("operation_content"));
        }
        return out;
    }

    // Optional because it can be built only after SetUp has made the tables.
    std::optional<DeviceManager> manager_;
};

TEST_F(RegisterImportTest, PreviewsEveryRowWithItsOutcomeChangesAndReasons) {
    std::int64_t a = add({{"name", "核心交换机"}, {"device_type", "交换机"}, {"ip_address", "10.0.0.1"},
                          {"location", "A区-01机柜"}});
    std::int64_t b = add({{"name", "数据库服务器"}, {"device_type", "服务器"}, {"ip_address", "10.0.0.2"},
                          {"location", "A区-02机柜"}});
    // Headings in another order, a required one marked as the form marks it, an unknown one.
    ImportPreview preview = preview_text(
        "备注,IP地址,设备类型*,设备名称,机柜位置,购入日期,采集方式,凭据\n"
        "x,10.0.0.1,交换机,核心交换机,A区-01机柜,,,\n"
        ",10.0.0.2,服务器,数据库服务器,B区-07机柜,45292,,\n"
        ",10.0.0.3,路由器,新路由器,,2024/3/5,SNMP,机房只读\n"
        ",10.0.0.256,路由器,坏地址,,,,\n"
        ",10.0.0.4,打印机,坏类型,,,,\n"
        ",10.0.0.3,防火墙,重复地址,,,,\n"
        ",10.0.0.5,防火墙,,,,,\n"
        ",10.0.0.6,防火墙,坏日期,,2024-02-30,,\n"
        ",10.0.0.7,防火墙,没有凭据,,,SNMP,\n"
        ",10.0.0.8,防火墙,凭据不存在,,,SNMP,无此凭据\n"
        ",10.0.0.8,防火墙,同址设备,,,,\n",
        {std::vector<std::string>{"机房只读"}, std::nullopt});
    // Faulty rows do not make the preview fail as a whole: it is ok here with eight of them.
    ASSERT_TRUE(preview.ok) << preview.message;
    EXPECT_EQ(preview.unknown_columns, std::vector<std::string>{"备注"});
    struct Expected {
        std::size_t line;
        ImportOutcome outcome;
        std::string column;
        std::string message_part;
    };
    const std::vector<Expected> expected{
        {2, ImportOutcome::unchanged, "", ""},
        {3, ImportOutcome::updated, "", ""},
        {4, ImportOutcome::added, "", ""},
        {5, ImportOutcome::error, "IP地址", "IP"},
        {6, ImportOutcome::error, "设备类型", "设备类型"},
        {7, ImportOutcome::error, "IP地址", "与第 4 行重复"},
        {8, ImportOutcome::error, "设备名称", "请输入设备名称"},
        {9, ImportOutcome::error, "购入日期", "日期"},
        {10, ImportOutcome::error, "凭据", "请选择凭据"},
        {11, ImportOutcome::error, "凭据", "凭据“无此凭据”不存在"},
        // A faulty row still claims its address: mended, it would meet this one.
        {12, ImportOutcome::error, "IP地址", "IP地址 10.0.0.8 与第 11 行重复"},
    };
    ASSERT_EQ(preview.rows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const PreviewRow& row = preview.rows[i];
        SCOPED_TRACE(expected[i].line);
        EXPECT_EQ(row.line, expected[i].line);
        EXPECT_EQ(outcome_name(row.outcome), outcome_name(expected[i].outcome));
        EXPECT_EQ(row.error_column, expected[i].column);
        // An empty expected part is found in any text, so for the good rows this checks nothing;
        // their error column is compared exactly above.
        EXPECT_NE(row.error_message.find(expected[i].message_part), std::string::npos) << row.error_message;
    }
    // A matched row carries the id of its device, which tells the import what to update.
    EXPECT_EQ(preview.rows[0].device_id, a);
    EXPECT_EQ(preview.rows[1].device_id, b);
    // Only what differs is listed: the location, and the date read from its serial number.
    ASSERT_EQ(preview.rows[1].changes.size(), 2u);
    EXPECT_EQ(preview.rows[1].changes[0].column, "机柜位置");
    EXPECT_EQ(preview.rows[1].changes[0].old_value, "A区-02机柜");
    EXPECT_EQ(preview.rows[1].changes[0].new_value, "B区-07机柜");
    EXPECT_EQ(preview.rows[1].changes[1].column, "购入日期");
    // The cell held 45292, a count of days from 1899-12-30, which gives 2024-01-01.
    EXPECT_EQ(preview.rows[1].changes[1].new_value, "2024-01-01");
    EXPECT_EQ(preview.added, 1u);
    EXPECT_EQ(preview.updated, 1u);
    EXPECT_EQ(preview.unchanged, 1u);
    // 1 added + 1 updated + 1 unchanged + 8 errors make up the 11 rows of the file.
    EXPECT_EQ(preview.errors, 8u);

    // The error rows go out in the file's layout with their reasons, ready to mend.
    ExportRows errors = error_export_rows(preview);
    ASSERT_EQ(errors.size(), 8u);
    // The unknown column keeps its place at the front although the import does not use it, and the
    // reason is appended after the file's own columns.
    EXPECT_EQ(errors[0].front().first, "备注");
    EXPECT_EQ(errors[0].back().first, "错误原因");
    EXPECT_EQ(std::get<std::string>(errors[2].back().second), "IP地址：IP地址 10.0.0.3 与第 4 行重复");
}

// Unknown columns may repeat or lack a heading; the error file still has each heading once.
TEST_F(RegisterImportTest, ExportsErrorRowsOfAFileWithRepeatedUnknownHeadings) {
    // The unknown device type "打印机" makes the only row an error, so that it is exported at all.
    ImportPreview preview = preview_text("备注,设备名称,备注,,设备类型\n甲,坏类型,乙,丙,打印机\n");
    ASSERT_TRUE(preview.ok) << preview.message;
    ExportRows errors = error_export_rows(preview);
    ASSERT_EQ(errors.size(), 1u);
    std::vector<std::string> headings;
    for (const auto& [heading, value] : errors[0]) headings.push_back(heading);
    // The first "备注" keeps its name; the second and the blank heading get their column numbers,
    // counted from 1. Without that two columns would share a heading and one value could take the
    // other's place.
    EXPECT_EQ(headings, (std::vector<std::string>{"备注", "设备名称", "备注（第3列）", "（第4列）",
                                                  "设备类型", "错误原因"}));
    console::Capture quiet;
    ASSERT_TRUE(ExcelHelper::export_to_csv(errors, base_.file("errors.csv")).success);
    SheetReadResult back = read_csv_file(base_.file("errors.csv"));
    ASSERT_TRUE(back.ok);
    // Row 0 holds the headings and row 1 the data. The third cell still has its own "乙", not the
    // "甲" of the first column with that heading.
    EXPECT_EQ(back.rows[1].cells[2], "乙");
}

TEST_F(RegisterImportTest, RefusesAFileWithoutARequiredColumnByItsName) {
    ImportPreview preview = preview_text("设备名称,IP地址\n甲,10.0.0.1\n");
    EXPECT_FALSE(preview.ok);
    EXPECT_EQ(preview.message, "缺少必需的列：设备类型");
    // The import looks at the preview's ok itself, so a refused file writes nothing even if the
    // caller goes on.
    EXPECT_FALSE(apply_import(get_db(), get_logger(), preview).ok);
    EXPECT_EQ(count("devices"), 0);
}

TEST_F(RegisterImportTest, ImportsNewAndChangedRowsWithTheirLogEntriesAndLeavesErrorsOut) {
    std::int64_t a = add({{"name", "核心交换机"}, {"device_type", "交换机"}, {"ip_address", "10.0.0.1"}});
    // Counted after the device above was added, so that its own entry is not taken for one of the
    // import's.
    std::int64_t logged_before = count("operation_logs");
    ImportPreview preview = preview_text(
        "设备名称,设备类型,IP地址,保修状态,采集方式,凭据,端口\n"
        "核心交换机,交换机,10.0.0.1,过保,,,\n"
        "边界路由器,路由器,10.0.0.9,,SNMP,机房只读,1161\n"
        "坏的,路由器,999.0.0.1,,,,\n");
    ASSERT_TRUE(preview.ok) << preview.message;
    // The faulty third row does not hold the others back: one device is updated and one added,
    // which leaves two in the register.
    ImportResult result = apply_import(get_db(), get_logger(), preview);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.added, 1u);
    EXPECT_EQ(result.updated, 1u);
    EXPECT_EQ(count("devices"), 2);
    EXPECT_EQ(manager_->get_device(a)->get_text("warranty_status"), "过保");

    Rows added = manager_->list_devices(std::string("边界路由器"));
    ASSERT_EQ(added.size(), 1u);
    // The file has no status column, so the new device gets "在线".
    EXPECT_EQ(added[0].get_text("status"), "在线");
    // A blank warranty cell is stored as empty text; no default replaces it.
    EXPECT_EQ(added[0].get_text("warranty_status"), "");
    DeviceSource source = read_device_source(get_db(), added[0].get_int("id"));
    EXPECT_EQ(source.method, Method::snmp);
    EXPECT_EQ(source.credential_name, "机房只读");
    EXPECT_EQ(source.port, 1161);
    // The entries adding and editing a device write.
    std::vector<std::string> logs = log_contents();
    ASSERT_EQ(static_cast<std::int64_t>(logs.size()), logged_before + 2);
    EXPECT_EQ(logs[logs.size() - 2], "修改|修改设备信息：核心交换机，更新字段：['warranty_status']");
    EXPECT_EQ(logs.back(), "新增|新增设备：边界路由器（路由器）");

    // The same file again changes nothing.
    ImportPreview again = preview_text(
        "设备名称,设备类型,IP地址,保修状态,采集方式,凭据,端口\n"
        "核心交换机,交换机,10.0.0.1,过保,,,\n"
        "边界路由器,路由器,10.0.0.9,,SNMP,机房只读,1161\n");
    // The blank cells of both rows count as no difference, and the stored source compares equal to
    // the cells it was read from.
    EXPECT_EQ(again.unchanged, 2u);
}

TEST_F(RegisterImportTest, WritesNothingWhenOneRowCannotBeWritten) {
    std::int64_t a = add({{"name", "核心交换机"}, {"device_type", "交换机"}, {"ip_address", "10.0.0.1"}});
    // The row that will fail stands between two good ones, so that one write has already been made
    // when it fails and another would follow.
    ImportPreview preview = preview_text(
        "设备名称,设备类型,IP地址\n新设备甲,服务器,10.0.0.5\n核心交换机,交换机,10.0.0.1\n"
        "新设备乙,服务器,10.0.0.6\n");
    ASSERT_TRUE(preview.ok);
    ASSERT_EQ(preview.rows[1].outcome, ImportOutcome::unchanged);
    // The matched device is gone by the time of the import, with a change to write.
    PreviewRow& row = preview.rows[1];
    // The preview is changed by hand into one that wants an update; the counter is raised as well,
    // so that it agrees with the rows.
    row.outcome = ImportOutcome::updated;
    row.values = {{"location", "B区"}};
    ++preview.updated;
    console::Capture quiet;
    // With the device deleted, the update finds no row to change, and that must fail the whole
    // import.
    ASSERT_TRUE(manager_->delete_device(a));
    // Counted only after the deletion, so that whatever it logs is left out of the comparison
    // below.
    std::int64_t logged = count("operation_logs");

    ImportResult result = apply_import(get_db(), get_logger(), preview);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "导入失败，没有写入任何设备（详见控制台）");
    // Zero means that the first new device, good in itself, was taken back too. The same holds for
    // its log entry below.
    EXPECT_EQ(count("devices"), 0);
    EXPECT_EQ(count("device_sources"), 0);
    EXPECT_EQ(count("operation_logs"), logged);
}

TEST_F(RegisterImportTest, LogsOneSummaryEntryForMoreThanFiftyRows) {
    std::string csv = "设备名称,设备类型,IP地址\n";
    for (int i = 1; i <= 51; ++i) csv += fmt::format("服务器-{:02},服务器,10.1.0.{}\n", i, i);
    ImportPreview preview = preview_text(csv);
    ASSERT_EQ(preview.added, 51u);
    std::int64_t logged = count("operation_logs");
    ASSERT_TRUE(apply_import(get_db(), get_logger(), preview).ok);
    EXPECT_EQ(count("devices"), 51);
    // One entry in place of 51.
    EXPECT_EQ(count("operation_logs"), logged + 1);
    EXPECT_EQ(log_contents().back(), "新增|批量导入设备：新增 51 台，更新 0 台");
}

// Exported as XLSX and as CSV and read back, the register is unchanged on every row.
TEST_F(RegisterImportTest, AnExportImportsAsNoChangeOnEveryRow) {
    // The serial number begins with zeros, so it has to travel through the files as text: read as
    // a number it would come back as 12345 and the row would count as changed.
    add({{"name", "核心交换机"}, {"device_type", "交换机"}, {"ip_address", "10.0.0.1"},
         {"location", "A区-01机柜-U12"}, {"serial_number", "0012345"}, {"manufacturer", "华为"},
         {"purchase_date", "2023-06-01"}, {"warranty_status", "延保"}});
    DeviceSource snmp;
    // Method, credential, port and profile all differ from a plain device's, so a column lost on
    // the way out or in shows up as a change.
    snmp.method = Method::snmp;
    snmp.credential_name = "机房只读";
    snmp.port = 1161;
    snmp.profile = "通用主机 (HOST-RESOURCES)";
    add({{"name", "边界路由器"}, {"device_type", "路由器"}, {"ip_address", "10.0.0.2"}}, snmp);
    // Empty address and warranty must read back as empty, neither as an error nor as a change.
    add({{"name", "UPS-1"}, {"device_type", "UPS电源"}, {"ip_address", ""}, {"warranty_status", ""}});
    ExportRows rows = register_export_rows(get_db());
    ASSERT_EQ(rows.size(), 3u);
    // The second row is the SNMP device, the one with a credential.
    for (const auto& [heading, value] : rows[1]) {
        EXPECT_NE(heading, "团体名");  // only the credential's name leaves the program
    }
    console::Capture quiet;
    std::vector<std::string> files{base_.file("register.csv")};
    ASSERT_TRUE(ExcelHelper::export_to_csv(rows, files[0]).success);
    // Where no workbook can be written, the round trip is still checked with the CSV file alone.
    if (ExcelHelper::has_workbook_writer()) {
        files.push_back(base_.file("register.xlsx"));
        ASSERT_TRUE(ExcelHelper::export_to_excel(rows, files[1], "设备台账").success);
    }
    for (const std::string& file : files) {
        ImportPreview preview = preview_import_file(get_db(), file);
        ASSERT_TRUE(preview.ok) << file << ": " << preview.message;
        // Every heading the export writes has to be one the import knows, or its column would be
        // passed over unnoticed.
        EXPECT_TRUE(preview.unknown_columns.empty()) << file;
        EXPECT_EQ(preview.unchanged, 3u) << file;
        for (const PreviewRow& row : preview.rows) {
            EXPECT_EQ(row.outcome, ImportOutcome::unchanged)
                << file << " line " << row.line << ": " << row.error_message;
        }
    }
}

TEST_F(RegisterImportTest, ReadsAWorkbookFromOpenpyxlWithDatesAsSerialsAndText) {
    std::string path = base_.file("ledger.xlsx");
    ASSERT_TRUE(testing::write_openpyxl(path, R"PY(
ws.append(['设备类型', '设备名称', 'IP地址', '购入日期', '端口'])
ws.append(['服务器', '应用服务器-01', '10.2.0.1', datetime.date(2022, 12, 31), 161])
ws.append([])
ws.append(['服务器', '应用服务器-02', '10.2.0.2', '2021/1/9', None])
)PY"));
    ImportPreview preview = preview_import_file(get_db(), path);
    ASSERT_TRUE(preview.ok) << preview.message;
    // The empty row between the two devices is not taken for a third one.
    ASSERT_EQ(preview.added, 2u);
    ASSERT_TRUE(apply_import(get_db(), get_logger(), preview).ok);
    Rows devices = manager_->list_devices();
    ASSERT_EQ(devices.size(), 2u);
    // The first date was a real date cell, the second text without leading zeros ("2021/1/9");
    // both are stored in the same form.
    EXPECT_EQ(devices[0].get_text("purchase_date"), "2022-12-31");
    EXPECT_EQ(devices[1].get_text("purchase_date"), "2021-01-09");
}

// A register saved by a desktop spreadsheet program (LibreOffice Calc 7.4, from the .fods beside
// it): styles, a date cell and the dates and ports of formulas (their cached values), a rack's
// location merged over two rows, an empty row and a date typed as text.
TEST_F(RegisterImportTest, ReadsAWorkbookSavedByADesktopSpreadsheetProgram) {
    ImportPreview preview =
        preview_import_file(get_db(), std::string(NIMBREL_TEST_FIXTURES) + "/ledger_libreoffice.xlsx");
    ASSERT_TRUE(preview.ok) << preview.message;
    EXPECT_EQ(preview.added, 3u);
    // The empty row is passed over: it counts neither as a device nor as an error.
    EXPECT_EQ(preview.errors, 0u);
    ASSERT_TRUE(apply_import(get_db(), get_logger(), preview).ok);
    Rows devices = manager_->list_devices();
    ASSERT_EQ(devices.size(), 3u);
    struct Expected {
        const char* name;
        const char* location;
        const char* purchase_date;
    };
    const Expected expected[] = {
        {"核心交换机-A1", "A区-01机柜-U10", "2023-03-15"},
        {"核心交换机-A2", "A区-01机柜-U10", "2023-03-16"},  // merged location, formula date
        {"存储阵列-B1", "B区-02机柜-U20", "2021-01-09"},
    };
    // Compared by position, so this relies on the manager listing the devices in the order of the
    // file.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(devices[i].get_text("name"), expected[i].name);
        EXPECT_EQ(devices[i].get_text("location"), expected[i].location) << expected[i].name;
        EXPECT_EQ(devices[i].get_text("purchase_date"), expected[i].purchase_date) << expected[i].name;
    }
}

TEST_F(RegisterImportTest, ImportsTenThousandRowsFromAWorkbook) {
    ExportRows rows;
    for (int i = 0; i < 10'000; ++i) {
        // The address is spread over two bytes to stay unique: 9,999 / 256 = 39 with 15 left over,
        // so the last one is 10.9.39.15.
        rows.push_back({{"设备名称", fmt::format("服务器-{:05}", i)},
                        {"设备类型", std::string("服务器")},
                        {"IP地址", fmt::format("10.9.{}.{}", i / 256, i % 256)}});
    }
    std::string path = base_.file("big.xlsx");
    {
        console::Capture quiet;
        ASSERT_TRUE(ExcelHelper::export_to_excel(rows, path, "设备台账").success);
    }
    ImportPreview preview = preview_import_file(get_db(), path);
    ASSERT_TRUE(preview.ok) << preview.message;
    EXPECT_EQ(preview.added, 10'000u);
    std::int64_t logged = count("operation_logs");
    ASSERT_TRUE(apply_import(get_db(), get_logger(), preview).ok);
    EXPECT_EQ(count("devices"), 10'000);
    // Ten thousand rows are above the limit too, so they add a single summary entry.
    EXPECT_EQ(count("operation_logs"), logged + 1);
    // Reading the file again has to match each row to the device just made from it.
    EXPECT_EQ(preview_import_file(get_db(), path).unchanged, 10'000u);
}

// The centre's 300-row register with three faulty rows: 297 go in, the three come back in the
// error file, are mended there and go in too.
TEST_F(RegisterImportTest, ImportsTheRestThenTheMendedErrorFile) {
    ExportRows ledger;
    for (int i = 1; i <= 300; ++i) {
        std::string ip = fmt::format("10.20.{}.{}", i / 200, i % 200 + 1);
        std::string type = "服务器";
        // Three different faults: a byte above 255, a device type that does not exist, and an
        // address already claimed by row 1. Row 1 itself stays good, which leaves 300 - 3 = 297.
        if (i == 50) ip = "10.20.0.256";
        if (i == 150) type = "打印机";
        if (i == 250) ip = "10.20.0.2";  // the address of the first device again
        ledger.push_back({{"设备名称", fmt::format("机房设备-{:03}", i)},
                          {"设备类型", type},
                          {"IP地址", ip},
                          {"机柜位置", fmt::format("A区-{:02}机柜", i % 40 + 1)}});
    }
    std::string path = base_.file("centre.xlsx");
    console::Capture quiet;
    ASSERT_TRUE(ExcelHelper::export_to_excel(ledger, path, "设备台账").success);
    ImportPreview preview = preview_import_file(get_db(), path);
    ASSERT_TRUE(preview.ok) << preview.message;
    EXPECT_EQ(preview.added, 297u);
    EXPECT_EQ(preview.errors, 3u);
    ASSERT_TRUE(apply_import(get_db(), get_logger(), preview).ok);
    EXPECT_EQ(count("devices"), 297);

    std::string errors_path = base_.file("errors.xlsx");
    ASSERT_TRUE(ExcelHelper::export_to_excel(error_export_rows(preview), errors_path, "设备台账").success);
    SheetReadResult errors = read_sheet_file(errors_path);
    ASSERT_TRUE(errors.ok) << errors.message;
    // The headings and the three faulty rows.
    ASSERT_EQ(errors.rows.size(), 4u);
    ExportRows mended;
    for (std::size_t r = 1; r < errors.rows.size(); ++r) {
        ExportRow row;
        for (std::size_t c = 0; c < errors.rows[0].cells.size(); ++c) {
            // A row may come back with fewer cells than there are headings; the missing ones are
            // taken as empty, so that each value stays under its own heading.
            std::string value = c < errors.rows[r].cells.size() ? errors.rows[r].cells[c] : "";
            const std::string& heading = errors.rows[0].cells[c];
            // Address and type are set on all three rows, whatever their fault was. The row
            // numbers 1 to 3 give three new addresses, none of which is in the register.
            if (heading == "IP地址") value = fmt::format("10.30.0.{}", r);
            if (heading == "设备类型") value = "服务器";
            row.emplace_back(heading, value);
        }
        mended.push_back(std::move(row));
    }
    ASSERT_TRUE(ExcelHelper::export_to_excel(mended, errors_path, "设备台账").success);
    ImportPreview again = preview_import_file(get_db(), errors_path);
    ASSERT_TRUE(again.ok) << again.message;
    // The reason column is still in the mended file; it is reported as unknown and does not stand
    // in the way of the import.
    EXPECT_EQ(again.unknown_columns, std::vector<std::string>{"错误原因"});
    EXPECT_EQ(again.added, 3u);
    ASSERT_TRUE(apply_import(get_db(), get_logger(), again).ok);
    EXPECT_EQ(count("devices"), 300);
}

TEST(RegisterDateCell, ReadsSerialsAndTextDates) {
    // Whole and fractional serials give the day, without the time: 45292.75 is still 2024-01-01.
    // "2024" stays text, though as a serial it would be a day in 1905, and so does "20240105".
    // What cannot be read as a date is returned unchanged, such as "2024-13-45".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"45292", "2024-01-01"},  {"45292.75", "2024-01-01"}, {"18264", "1950-01-01"},
        {"2024", "2024"},        {"20240105", "20240105"},
        {"2024/3/5", "2024-03-05"}, {"2024-03-05 00:00:00", "2024-03-05"},
        {"2024-3-5", "2024-03-05"}, {"明年", "明年"},             {"", ""},
        {"2024-13-45", "2024-13-45"}};
    for (const auto& [cell, date] : cases) EXPECT_EQ(date_cell(cell), date) << cell;
}

TEST_F(RegisterImportTest, AHostileFileWritesNothing) {
    add({{"name", "核心交换机"}, {"device_type", "交换机"}, {"ip_address", "10.0.0.1"}});
    // One cell of 1,048,576 characters in an otherwise proper row. The file is refused as a whole,
    // not reported as one faulty row.
    std::string path = write("cell.csv", "设备名称,设备类型\n" + std::string(1024 * 1024, 'x') + ",服务器\n");
    ImportPreview preview = preview_import_file(get_db(), path);
    EXPECT_FALSE(preview.ok);
    EXPECT_NE(preview.message.find("超过"), std::string::npos);
    EXPECT_FALSE(apply_import(get_db(), get_logger(), preview).ok);
    // Only the device added at the start is left.
    EXPECT_EQ(count("devices"), 1);
}

}  // namespace
}  // namespace nimbrel::sources
