/*
 * Exports small sets of rows to XLSX and CSV in a temporary directory and checks what landed on
 * disk: workbooks are reopened through Workbook, CSV files are compared byte for byte. The
 * fixture's tests need the workbook writer and are skipped in a build without it. The CSV fallback
 * is reached either through the detail function with false as its last argument, or through the
 * public call when the writer is not built in. On success the result's message is the path
 * written, on failure the reason, so the tests check it both ways.
 */
#include "utils/excel_helper.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "support/temp_base.hpp"
#include "support/workbook.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::attr;
using testing::Workbook;

// Binary mode lets CR LF pairs and the byte order mark reach the comparison unchanged. A file that
// cannot be opened gives an empty string, not an error.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The stored width holds the character width plus less than one character of padding.
void expect_widths(const Workbook& book, const std::vector<int>& expected) {
    std::vector<double> stored = book.widths();
    // A fatal assertion returns from this helper only, not from the calling test. It has to come
    // before the loop, which would otherwise index past the end of expected when the workbook has
    // more columns.
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // The floor drops the padding: a stored 14.71 passes as 14, while a column one character
        // wider would give 15.
        EXPECT_EQ(std::floor(stored[i]), expected[i]) << "column " << i + 1 << ": " << stored[i];
    }
}

class ExcelHelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests below need no check of
        // their own.
        if (!ExcelHelper::has_workbook_writer()) GTEST_SKIP() << "built without the writer";
    }
    // GoogleTest builds a new fixture object for each test, so the tests can reuse file names
    // without meeting each other's files.
    testing::TempDir dir_;
};

TEST_F(ExcelHelperTest, HeadingStyleDataAlignmentAndCellTypes) {
    // Each row brings its own irregularity: a text that starts with "=", a null Scalar, keys in
    // another order with one missing, and a row of XML special characters with a text in the
    // number column and an empty string. The headings take sheet row 1, so the first of these rows
    // is read back from row 2.
    const ExportRows rows = {
        {{"ID", 1}, {"设备名称", "核心交换机"}, {"CPU温度", 85.12}, {"备注", "=1+2"}},
        {{"ID", 2}, {"设备名称", "存储-01"}, {"CPU温度", 70.0}, {"备注", Scalar{}}},
        {{"设备名称", "边缘路由器"}, {"ID", 3}, {"CPU温度", std::int64_t{64}}},  // no 备注
        {{"ID", 4}, {"设备名称", "<&>\"'"}, {"CPU温度", "—"}, {"备注", ""}},
    };
    const std::string path = dir_.file("设备.xlsx");
    ExportResult result = ExcelHelper::export_to_excel(rows, path);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, path);

    Workbook book(path);
    // No sheet name was passed, so this is the default one.
    EXPECT_EQ(book.sheet_name, "数据导出");

    // Heading row: the keys of the first row, bold white on solid 4472C4, centred.
    EXPECT_EQ(book.cell_value("A1"), "ID");
    EXPECT_EQ(book.cell_value("B1"), "设备名称");
    EXPECT_EQ(book.cell_value("C1"), "CPU温度");
    EXPECT_EQ(book.cell_value("D1"), "备注");
    // For a cell that is not in the sheet, cell() gives an empty string, which shows that the
    // headings stop after four columns. The check of the empty cells further down relies on the
    // same distinction.
    EXPECT_EQ(book.cell("E1"), "");
    // The first and the last heading stand for the whole row.
    for (const char* ref : {"A1", "D1"}) {
        std::string font = book.font(ref);
        EXPECT_NE(font.find("<b/>"), std::string::npos) << font;
        EXPECT_NE(font.find("<color rgb=\"FFFFFFFF\"/>"), std::string::npos) << font;
        EXPECT_NE(book.fill(ref).find("<patternFill patternType=\"solid\"><fgColor "
                                      "rgb=\"FF4472C4\"/><bgColor rgb=\"FF4472C4\"/>"),
                  std::string::npos)
            << book.fill(ref);
        EXPECT_NE(book.xf(ref).find("<alignment horizontal=\"center\" vertical=\"center\"/>"),
                  std::string::npos)
            << book.xf(ref);
    }

    // Data cells: left, centred vertically, wrapped; no font or fill of their own.
    for (const char* ref : {"A2", "B3", "D3", "D4"}) {
        std::string xf = book.xf(ref);
        EXPECT_NE(xf.find("<alignment horizontal=\"left\" vertical=\"center\" wrapText=\"1\"/>"),
                  std::string::npos)
            << ref << ": " << xf;
        // Index 0 is the workbook's default font and fill, so a data cell that picked up the
        // heading's style would show another index here.
        EXPECT_EQ(attr(xf, "fontId"), "0") << ref;
        EXPECT_EQ(attr(xf, "fillId"), "0") << ref;
    }

    // Numbers as numbers, texts as shared strings, "=" never a formula, nothing as empty cells.
    EXPECT_EQ(attr(book.cell("A2"), "t"), "");
    EXPECT_EQ(book.cell_value("A2"), "1");
    EXPECT_EQ(book.cell_value("C2"), "85.12");
    // A whole real loses its fraction here: 70.0 is stored as 70. The CSV export differs and
    // writes 85.0 as "85.0".
    EXPECT_EQ(book.cell_value("C3"), "70");
    EXPECT_EQ(book.cell_value("C4"), "64");
    // The type is chosen cell by cell: one text in this column leaves the numbers above it
    // numeric.
    EXPECT_EQ(attr(book.cell("C5"), "t"), "s");
    EXPECT_EQ(book.cell_value("C5"), "—");
    EXPECT_EQ(attr(book.cell("D2"), "t"), "s");
    EXPECT_EQ(book.cell_value("D2"), "=1+2");
    // Searches the whole sheet, so no cell may hold a formula element, not just D2.
    EXPECT_EQ(book.sheet.find("<f>"), std::string::npos);
    EXPECT_EQ(book.cell_value("B3"), "存储-01");
    EXPECT_EQ(book.cell_value("B4"), "边缘路由器");  // read by heading, not by position
    EXPECT_EQ(book.cell_value("A4"), "3");
    // The characters < and & cannot stand bare in XML text, so reading back the same five
    // characters shows that escaping and unescaping cancel out.
    EXPECT_EQ(book.cell_value("B5"), "<&>\"'");
    // Three kinds of nothing must look alike: D3 comes from a null Scalar, D4 from a key the row
    // lacks, D5 from an empty string.
    for (const char* ref : {"D3", "D4", "D5"}) {
        EXPECT_NE(book.cell(ref), "") << ref;  // present, styled, and empty
        EXPECT_EQ(book.cell_value(ref), "") << ref;
    }
}

TEST_F(ExcelHelperTest, ColumnWidthsFollowTheFirstHundredRows) {
    const std::string thirty_cjk = text::repeat("运", 30);
    ExportRows rows;
    // The long text sits in the middle, at i = 50, so a measurement that looked at just the first
    // or last rows would miss it. The IDs run to 100, which makes three digits the longest.
    for (int i = 0; i < 100; ++i) {
        rows.push_back({{"ID", i + 1},
                        {"操作内容", i == 50 ? thirty_cjk : "重启"},
                        {"设备名称", "核心交换机-01"},
                        {"an unusually long heading", "x"},
                        {"code", "ABCDEFGHIJ"},
                        {"温度", 85.125}});
    }
    // Row 101 would widen "code" to 44 and "ID" to 14: it is not measured.
    rows.push_back(
        {{"ID", std::int64_t{1234567890}}, {"code", std::string(40, 'Z')}, {"温度", Scalar{}}});

    const std::string path = dir_.file("widths.xlsx");
    ASSERT_TRUE(ExcelHelper::export_to_excel(rows, path).success);
    Workbook book(path);
    // Each width is the longest text among the heading and the first hundred values, plus 4, held
    // between 10 and 50. An ideograph counts as two characters, an ASCII character as one.
    expect_widths(book, {
                            10,  // "ID", up to 3 digits: 3 + 4 = 7, raised to 10
                            50,  // 30 ideographs count 60: 64, capped at 50
                            17,  // 5 ideographs (10) and 3 ASCII: 13 + 4
                            29,  // the heading's 25 characters, 1 each: 25 + 4
                            14,  // 10 + 4; row 101's 40 characters are not measured
                            10,  // "85.125" is 6: 10
                        });
    // "code" is the fifth key, hence column E, and the heading row shifts data row 101 to sheet
    // row 102.
    EXPECT_EQ(book.cell_value("E102"), std::string(40, 'Z'));  // row 101 is still written
}

// What is stored may be anything an agent sent (a sysName of stray bytes and controls): the
// workbook holds it as valid UTF-8 without what XML refuses, and stays readable.
TEST_F(ExcelHelperTest, StoredBytesNeverBreakTheWorkbook) {
    struct Case {
        std::string stored;
        std::string cell;
    };
    // Two repairs are at work. A byte that is not valid UTF-8 becomes U+FFFD, so FF FE gives two
    // of them, and so do the two bytes of the character cut short. A well-formed character that
    // XML refuses is dropped without a mark: 01, 08, 1B and U+FFFF vanish, while tab and line feed
    // stay.
    const Case cases[] = {
        {"core\xFF\xFE-sw\n01", "core\xEF\xBF\xBD\xEF\xBF\xBD-sw\n01"},
        {"设备\x01\x08\x1B名", "设备名"},
        {"tab\tand\xEF\xBF\xBF!", "tab\tand!"},    // U+FFFF
        {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
    };
    ExportRows rows;
    // The heading carries a control character too, and so does the sheet name below, because each
    // of them goes through its own place in the package.
    for (const Case& c : cases) rows.push_back({{"内容\x02", c.stored}});
    const std::string path = dir_.file("agents.xlsx");
    ExportResult result = ExcelHelper::export_to_excel(rows, path, "日志\x03");
    ASSERT_TRUE(result.success) << result.message;
    for (const char* part :
         {"xl/sharedStrings.xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml"}) {
        // An empty string means that no fault was found. Checking the raw parts first tells a
        // malformed package apart from a wrong cell value.
        EXPECT_EQ(testing::xml_fault(testing::zip_member(path, part)), "") << part;
    }
    Workbook book(path);
    EXPECT_EQ(book.sheet_name, "日志");
    EXPECT_EQ(book.cell_value("A1"), "内容");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The first case is in A2, below the heading, hence i + 2.
        EXPECT_EQ(book.cell_value("A" + std::to_string(i + 2)), cases[i].cell) << i;
    }
}

TEST_F(ExcelHelperTest, SheetNameCutTo31Characters) {
    // The limit counts characters, not bytes: 31 of these ideographs take 93 bytes. A cut after 31
    // bytes would keep ten of them and split the eleventh.
    const std::string long_name = text::repeat("故", 40);
    const std::string path = dir_.file("long.xlsx");
    ASSERT_TRUE(ExcelHelper::export_to_excel({{{"a", 1}}}, path, long_name).success);
    EXPECT_EQ(Workbook(path).sheet_name, text::repeat("故", 31));
}

TEST_F(ExcelHelperTest, FailuresLeaveTheDestinationUntouched) {
    // Collects console output for the whole test, so that the check further down covers all four
    // failures at once.
    console::Capture quiet;
    const ExportRows rows = {{{"ID", 1}}};

    ExportResult empty = ExcelHelper::export_to_excel({}, dir_.file("none.xlsx"));
    EXPECT_FALSE(empty.success);
    // Without a first row there are no headings to take, so empty input gets a fixed message
    // without the failure prefix that the other refusals carry.
    EXPECT_EQ(empty.message, "没有数据可导出");
    EXPECT_FALSE(fs::exists(dir_.file("none.xlsx")));

    ExportResult missing_dir = ExcelHelper::export_to_excel(rows, dir_.file("no/such/dir.xlsx"));
    EXPECT_FALSE(missing_dir.success);
    EXPECT_EQ(missing_dir.message.rfind("导出 Excel 失败：", 0), 0u) << missing_dir.message;
    EXPECT_NE(missing_dir.message.find("目录不存在"), std::string::npos) << missing_dir.message;

    // The temporary stream is closed at the end of this statement, so "old" is on disk before the
    // export starts.
    std::ofstream(dir_.file("keep.xlsx")) << "old";
    // A slash is not allowed in a sheet name. The refusal must come before the existing file is
    // opened for writing, or "old" would be lost.
    ExportResult bad_name = ExcelHelper::export_to_excel(rows, dir_.file("keep.xlsx"), "a/b");
    EXPECT_FALSE(bad_name.success);
    EXPECT_EQ(bad_name.message.rfind("导出 Excel 失败：", 0), 0u) << bad_name.message;
    EXPECT_EQ(read_bytes(dir_.file("keep.xlsx")), "old");

    // An XLSX cell holds at most 32,767 characters, so 40,000 are refused as a whole, not cut.
    // This fault lies in the data, not in the name or path, and still must not cost the old file.
    ExportResult too_long =
        ExcelHelper::export_to_excel({{{"t", std::string(40000, 'x')}}}, dir_.file("keep.xlsx"));
    EXPECT_FALSE(too_long.success);
    EXPECT_EQ(read_bytes(dir_.file("keep.xlsx")), "old");
    // Failures are reported through the result alone; nothing goes to the console.
    EXPECT_TRUE(quiet.lines().empty());

    // A good export replaces the old file.
    ASSERT_TRUE(ExcelHelper::export_to_excel(rows, dir_.file("keep.xlsx")).success);
    // An XLSX file is a ZIP package, and those begin with the letters PK.
    EXPECT_EQ(read_bytes(dir_.file("keep.xlsx")).substr(0, 2), "PK");
}

TEST_F(ExcelHelperTest, RealsACellCannotHoldAreWrittenAsText) {
    const std::string path = dir_.file("inf.xlsx");
    // A numeric cell has no form for infinity, so the value falls back to a shared string while
    // the export as a whole still succeeds.
    ASSERT_TRUE(
        ExcelHelper::export_to_excel({{{"v", std::numeric_limits<double>::infinity()}}}, path)
            .success);
    Workbook book(path);
    EXPECT_EQ(attr(book.cell("A2"), "t"), "s");
    EXPECT_EQ(book.cell_value("A2"), "inf");
}

// Runs in the directory of the test, restoring the working directory afterwards.
class WorkingDirectory {
  public:
    // The member is initialised before the body runs, so it records the old directory and not the
    // new one.
    explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    // The working directory belongs to the whole process. Restoring it in the destructor also
    // covers a failed ASSERT, which returns early from the test.
    ~WorkingDirectory() { fs::current_path(previous_); }

  private:
    fs::path previous_;
};

TEST_F(ExcelHelperTest, CannedExportsNameTheSheetAndTheDefaultFile) {
    const ExportRows rows = {{{"ID", 1}, {"内容", "添加设备"}}};
    {
        // The default file name is relative, so without this the exports would land wherever the
        // tests were started. The inner block ends the change before the checks with explicit
        // paths.
        WorkingDirectory here(dir_.path());
        ExportResult logs = ExcelHelper::export_operation_logs(rows);
        ASSERT_TRUE(logs.success) << logs.message;
        EXPECT_EQ(logs.message.rfind("operation_logs_", 0), 0u) << logs.message;
        // The name carries the time of the export, so just its prefix and length can be checked:
        // 15 characters of prefix, 15 of date and time and 5 of extension make 35.
        EXPECT_EQ(logs.message.size(), std::string("operation_logs_20260905_143000.xlsx").size());
        EXPECT_EQ(Workbook(dir_.file(logs.message)).sheet_name, "操作日志");

        ExportResult faults = ExcelHelper::export_fault_records(rows);
        ASSERT_TRUE(faults.success) << faults.message;
        EXPECT_EQ(faults.message.rfind("fault_records_", 0), 0u) << faults.message;
        EXPECT_EQ(Workbook(dir_.file(faults.message)).sheet_name, "故障记录");
    }
    const std::string path = dir_.file("chosen.xlsx");
    // A chosen path replaces the generated name but not the canned sheet name.
    EXPECT_EQ(ExcelHelper::export_fault_records(rows, path).message, path);
    EXPECT_EQ(Workbook(path).sheet_name, "故障记录");
    // The free function of the same name must share the defaults of the class.
    ASSERT_TRUE(excel_helper::export_to_excel(rows, dir_.file("module.xlsx")).success);
    EXPECT_EQ(Workbook(dir_.file("module.xlsx")).sheet_name, "数据导出");
}

// ---- Without the workbook writer -----------------------------------------------------------

TEST(ExcelHelperFallback, WithoutTheWriterExportsCsvBesideTheRequestedPath) {
    testing::TempDir dir;
    const ExportRows rows = {{{"ID", 1}, {"内容", "a,b"}}};
    console::Capture capture;
    // The last argument says whether the writer is available. Passing false takes the fallback
    // even in a build that has it, so this test needs no skip.
    ExportResult result =
        excel_helper::detail::export_to_excel(rows, dir.file("out.xlsx"), "数据导出", false);
    ASSERT_TRUE(result.success) << result.message;
    // The extension is replaced, not appended, and callers learn the real path from the message.
    EXPECT_EQ(result.message, dir.file("out.csv"));
    EXPECT_FALSE(fs::exists(dir.file("out.xlsx")));
    EXPECT_EQ(read_bytes(dir.file("out.csv")), "\xEF\xBB\xBFID,内容\r\n1,\"a,b\"\r\n");
    // The switch of format is announced in a single console line, since the result itself reports
    // plain success.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].rfind("[ExcelHelper] ", 0), 0u);
    EXPECT_NE(capture.lines()[0].find("CSV"), std::string::npos);

    // Empty input is refused before the fallback, quietly.
    capture.clear();
    EXPECT_EQ(excel_helper::detail::export_to_excel({}, dir.file("e.xlsx"), "x", false).message,
              "没有数据可导出");
    EXPECT_TRUE(capture.lines().empty());
}

// Only in a build configured with NIMBREL_WITH_XLSX=OFF: the public call takes the fallback.
TEST(ExcelHelperFallback, BuildWithoutTheWriterFallsBackThroughThePublicCall) {
    // The reverse of the fixture's condition: in a given build either this test or the workbook
    // tests run.
    if (ExcelHelper::has_workbook_writer()) GTEST_SKIP() << "built with the writer";
    testing::TempDir dir;
    console::Capture capture;
    ExportResult result = ExcelHelper::export_to_excel({{{"ID", 1}}}, dir.file("a.xlsx"));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, dir.file("a.csv"));
    EXPECT_EQ(read_bytes(dir.file("a.csv")), "\xEF\xBB\xBFID\r\n1\r\n");
    EXPECT_TRUE(capture.contains("[ExcelHelper] "));
}

// ---- CSV -----------------------------------------------------------------------------------

TEST(ExcelHelperCsv, BytesBomQuotingAndLineEnds) {
    testing::TempDir dir;
    const ExportRows rows = {
        {{"ID", 1}, {"内容", "a,b"}, {"操作人", "say \"hi\""}, {"值", 85.0}},
        {{"ID", 2}, {"内容", "line1\nline2"}, {"操作人", Scalar{}}, {"值", 85.12}},
        {{"ID", std::int64_t{-3}}, {"内容", "cr\rhere"}, {"值", 1e20}},  // no 操作人
        {{"ID", 4}, {"内容", "=SUM(A1)"}, {"操作人", ""}, {"值", "plain text"}},
    };
    const std::string path = dir.file("logs.csv");
    ExportResult result = excel_helper::export_to_csv(rows, path);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, path);
    // A comma, a quote, a line feed or a carriage return causes quoting, and inner quotes are
    // doubled. Null, missing and empty values all leave nothing between the commas. Reals keep a
    // sign of being real: 85.0 stays "85.0" and 1e20 becomes "1e+20".
    EXPECT_EQ(read_bytes(path),
              "\xEF\xBB\xBF"
              "ID,内容,操作人,值\r\n"
              "1,\"a,b\",\"say \"\"hi\"\"\",85.0\r\n"
              "2,\"line1\nline2\",,85.12\r\n"
              "-3,\"cr\rhere\",,1e+20\r\n"
              "4,=SUM(A1),,plain text\r\n");
}

TEST(ExcelHelperCsv, StoredBytesAreWrittenAsValidUtf8) {
    testing::TempDir dir;
    const std::string path = dir.file("agents.csv");
    // The bytes C0 and FF do not occur in UTF-8, and ED A0 80 would encode a surrogate, which
    // UTF-8 excludes. Each of these bytes becomes one U+FFFD, so the last field turns into three.
    // The key is repaired in the heading as well.
    ASSERT_TRUE(
        ExcelHelper::export_to_csv({{{"名\xC0", "core\xFF-sw\n01"}}, {{"名\xC0", "\xED\xA0\x80"}}},
                                   path, CsvEncoding::utf8)
            .success);
    const std::string X = "\xEF\xBF\xBD";
    EXPECT_EQ(read_bytes(path), "名" + X + "\r\n\"core" + X + "-sw\n01\"\r\n" + X + X + X + "\r\n");
}

TEST(ExcelHelperCsv, EncodingWithoutMarkAndLoneEmptyFields) {
    testing::TempDir dir;
    const std::string path = dir.file("plain.csv");
    // With several columns the commas already mark the record, so empty fields stay bare there; a
    // single column has no comma to do so.
    ASSERT_TRUE(ExcelHelper::export_to_csv({{{"备注", "x"}}, {{"备注", ""}}, {{"备注", Scalar{}}}},
                                           path, CsvEncoding::utf8)
                    .success);
    // A record of one empty field is quoted, so that it does not read back as a blank line.
    EXPECT_EQ(read_bytes(path), "备注\r\nx\r\n\"\"\r\n\"\"\r\n");
}

TEST(ExcelHelperCsv, Failures) {
    testing::TempDir dir;
    ExportResult empty = ExcelHelper::export_to_csv({}, dir.file("none.csv"));
    EXPECT_FALSE(empty.success);
    EXPECT_EQ(empty.message, "没有数据可导出");
    EXPECT_FALSE(fs::exists(dir.file("none.csv")));

    // A heading the first row lacks: refused before the file is created.
    ExportResult extra =
        ExcelHelper::export_to_csv({{{"ID", 1}}, {{"ID", 2}, {"多余", "x"}}}, dir.file("x.csv"));
    EXPECT_FALSE(extra.success);
    EXPECT_EQ(extra.message.rfind("导出 CSV 失败：", 0), 0u) << extra.message;
    EXPECT_NE(extra.message.find("'多余'"), std::string::npos) << extra.message;
    EXPECT_FALSE(fs::exists(dir.file("x.csv")));

    // The path names an existing directory, which cannot be opened as a file for writing.
    ExportResult unwritable = ExcelHelper::export_to_csv({{{"ID", 1}}}, dir.path().string());
    EXPECT_FALSE(unwritable.success);
    EXPECT_EQ(unwritable.message.rfind("导出 CSV 失败：", 0), 0u) << unwritable.message;
    EXPECT_NE(unwritable.message.find(text::quote(dir.path().string())), std::string::npos);
}

}  // namespace
}  // namespace nimbrel
