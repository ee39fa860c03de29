// "📥 批量导入", "📤 导出设备" and "📄 下载模板" on the device page, and the preview dialog.
#include "ui/windows/import_dialog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/secrets/credential_store.hpp"
#include "core/sources/register_import.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "support/ui_fixture.hpp"
#include "support/workbook.hpp"
#include "ui/pages/device_page.hpp"
#include "utils/sheet_reader.hpp"

namespace nimbrel {
namespace {

// Runs the device register through files in both directions: a CSV goes in by way of a preview,
// and the export and the template come out and are read back. File choosers and yes/no questions
// are answered from queues in the test dialogs, so an answer has to be pushed before the click
// that asks for it. Reading an import file is done in the background, and the open helper waits
// for it before a test looks at the preview. Device counts taken before and after show what was
// really written.
class ImportDialogTest : public testing::UiTest {
  protected:
    ui::DevicePage& page() { return *static_cast<ui::DevicePage*>(window().page("device")); }
    void press(const std::string& text) { invoke(find_by_text(page_frame("device"), text)); }
    std::int64_t device_count() { return get_db().get_table_count("devices"); }

    // Opens the file through "📥 批量导入" and waits for its preview.
    ui::ImportDialog& open(const std::string& path) {
        // Queued first, because the chooser asks for its answer during the press below.
        dialogs().file_answers.push_back(path);
        press("📥 批量导入");
        ui::ImportDialog* dialog = page().get_import();
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns a reference.
        EXPECT_NE(dialog, nullptr);
        EXPECT_TRUE(pump_until([&] { return !dialog->reading(); }));
        // Reading has ended by now; this round of events lets the window catch up before the
        // caller looks at it.
        pump();
        return *dialog;
    }
};

TEST_F(ImportDialogTest, PreviewsFiltersExportsErrorsAndImportsTheRest) {
    std::string path = base_.file("台账.csv");
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the dialog reads it. The last row is wrong because 300 is over the 255 an IPv4 part
    // can hold.
    std::ofstream(path) << "设备名称,设备类型,IP地址,机柜位置\n"
                           "导入服务器-01,服务器,172.30.0.1,C区-01机柜\n"
                           "导入服务器-02,服务器,172.30.0.2,C区-01机柜\n"
                           "坏地址,服务器,172.30.0.300,C区-02机柜\n";
    std::int64_t before = device_count();
    ui::ImportDialog& dialog = open(path);
    ASSERT_TRUE(dialog.is_open());
    ASSERT_TRUE(dialog.preview().ok) << dialog.preview().message;
    // The parts add up to the rows without the heading: 2 + 0 + 0 + 1 = 3.
    EXPECT_EQ(dialog.summary_label().cget("-text"), "共 3 行：新增 2　更新 0　无变化 0　错误 1");
    EXPECT_FALSE(find_all_by_text(dialog.get_dialog(), "按IP地址匹配已有设备（没有IP地址的行按设备名称匹配）").empty());
    EXPECT_EQ(rows(dialog.tree()).size(), 3u);

    choose(dialog.filter_combo(), "错误");
    std::vector<tk::TreeRow> shown = rows(dialog.tree());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].values[0], "4");
    EXPECT_EQ(shown[0].values[1], "错误");
    EXPECT_EQ(shown[0].tags, std::vector<std::string>{"错误"});
    EXPECT_TRUE(shown[0].values[4].starts_with("IP地址：")) << shown[0].values[4];

    // The error rows go to a file in the same layout, with their reasons.
    std::string errors = base_.file("errors.csv");
    dialogs().file_answers.push_back(errors);
    invoke(find_by_text(dialog.get_dialog(), "导出错误行"));
    SheetReadResult mended = read_sheet_file(errors);
    ASSERT_TRUE(mended.ok) << mended.message;
    // The heading and the one bad row. The two good rows are left out.
    ASSERT_EQ(mended.rows.size(), 2u);
    // The reason is the last column, so the original cells keep their places and cells[0] is still
    // the device name.
    EXPECT_EQ(mended.rows[0].cells.back(), "错误原因");
    EXPECT_EQ(mended.rows[1].cells[0], "坏地址");

    // With an error row, "导入" asks first; "否" writes nothing.
    dialogs().answers.push_back(false);
    invoke(find_by_text(dialog.get_dialog(), "导入"));
    // The question came up once. After "否" the dialog stays open with its preview, which the
    // second attempt below relies on.
    EXPECT_EQ(dialogs().count("确认导入"), 1);
    EXPECT_EQ(device_count(), before);
    EXPECT_TRUE(dialog.is_open());

    dialogs().answers.push_back(true);
    invoke(find_by_text(dialog.get_dialog(), "导入"));
    EXPECT_TRUE(dialogs().saw("导入完成", "导入完成：新增 2 台，更新 0 台\n新设备从下一个采集周期开始采集"));
    // Two more and not three: agreeing to the import skips the error row instead of forcing it in.
    EXPECT_EQ(device_count(), before + 2);
    EXPECT_FALSE(page().get_import()->is_open());
    bool listed = false;
    for (const tk::TreeRow& row : rows(find_tree(page_frame("device")))) {
        listed = listed || row.values[1] == "导入服务器-02";
    }
    EXPECT_TRUE(listed);  // the page lists them again
}

TEST_F(ImportDialogTest, AFileThatCannotBeImportedIsRefusedWithItsReason) {
    std::string path = base_.file("bad.csv");
    // The row itself has a name and a well-formed address; it is the missing 设备类型 column that
    // turns the whole file away.
    std::ofstream(path) << "设备名称,IP地址\n甲,10.0.0.1\n";
    std::int64_t before = device_count();
    ui::ImportDialog& dialog = open(path);
    EXPECT_TRUE(dialogs().saw("无法导入", "缺少必需的列：设备类型"));
    // open() returns the dialog for a refused file too, so the caller has to ask whether it is
    // still open.
    EXPECT_FALSE(dialog.is_open());
    EXPECT_EQ(device_count(), before);
}

TEST_F(ImportDialogTest, ExportsTheRegisterAndWritesTheTemplate) {
    // A device that collects with a stored credential: its name goes out, its secret never.
    const std::string secret = "Zq9-community-secret";
    secrets::CredentialStore store(secrets::default_credentials_file());
    snmp::Credential community;
    community.community = secret;
    std::string error;
    ASSERT_TRUE(store.save("机房只读", community, error)) << error;
    sources::DeviceSource snmp_source;
    // Ties the credential to a device that exists, so the export has a credential name to write.
    snmp_source.device_id = get_db().query_one("SELECT MIN(id) AS id FROM devices")->get_int("id");
    snmp_source.method = sources::Method::snmp;
    snmp_source.credential_name = "机房只读";
    ASSERT_TRUE(sources::write_device_source(get_db(), snmp_source));
    // Reads the raw bytes without the sheet reader, so a search covers everything in the file and
    // not just the parsed cells.
    auto bytes_of = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string exported_csv = base_.file("devices.csv");
    dialogs().file_answers.push_back(exported_csv);
    press("📤 导出设备");
    ASSERT_TRUE(dialogs().saw("导出成功")) << dialogs().last()->text;
    // Finding the name shows that the device's source was exported. Without it, the missing secret
    // on the next line would prove little.
    EXPECT_NE(bytes_of(exported_csv).find("机房只读"), std::string::npos);
    EXPECT_EQ(bytes_of(exported_csv).find(secret), std::string::npos);

    std::string exported = base_.file("devices.xlsx");
    dialogs().file_answers.push_back(exported);
    press("📤 导出设备");
    ASSERT_TRUE(dialogs().saw("导出成功")) << dialogs().last()->text;
    // An .xlsx is a zip whose parts are usually compressed, so a plain byte search as for the CSV
    // would tell nothing; it is read back as a sheet.
    SheetReadResult read = read_sheet_file(exported);
    ASSERT_TRUE(read.ok) << read.message;
    // One row for each device and one for the headings.
    EXPECT_EQ(static_cast<std::int64_t>(read.rows.size()), device_count() + 1);
    std::vector<std::string> headings;
    // The headings come from the column table itself, so a column added there is expected in both
    // files without a change here.
    for (const auto& column : sources::register_columns()) headings.emplace_back(column.heading);
    EXPECT_EQ(read.rows[0].cells, headings);

    std::string template_path = base_.file("template.xlsx");
    dialogs().file_answers.push_back(template_path);
    press("📄 下载模板");
    ASSERT_TRUE(dialogs().saw("下载成功")) << dialogs().last()->text;
    read = read_sheet_file(template_path);
    ASSERT_TRUE(read.ok) << read.message;
    ASSERT_EQ(read.rows.size(), 1u);  // the layout, empty
    EXPECT_EQ(read.rows[0].cells, headings);
    // In an .xlsx the sheet names stand in xl/workbook.xml, so this finds the sheet with the
    // instructions without reading its cells.
    std::string book = testing::zip_member(template_path, "xl/workbook.xml");
    EXPECT_NE(book.find("填写说明"), std::string::npos);
    // Shared strings serve the cells of the whole workbook, so the two checks below reach past the
    // sheet that was read above.
    std::string strings = testing::zip_member(template_path, "xl/sharedStrings.xml");
    EXPECT_EQ(strings.find(secret), std::string::npos);
    // The last entry is the credential saved in this test, so the template has to take its list of
    // names from the store.
    for (const char* allowed : {"服务器、交换机", "在保、过保、延保", "模拟、SNMP、本机", "机房只读"}) {
        EXPECT_NE(strings.find(allowed), std::string::npos) << allowed;
    }
}

}  // namespace
}  // namespace nimbrel
