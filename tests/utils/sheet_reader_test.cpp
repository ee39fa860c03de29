/*
 * Writes spreadsheet and CSV files, by Python scripts or as raw bytes, and reads them back as rows
 * of text cells. read_sheet_file takes both kinds, and the narrower functions take one kind or
 * bytes in memory. A result is either ok with rows, each carrying its line number, or not ok with
 * a message and no rows. The refusal tests cover damaged or oversized packages, faulty CSV and
 * bounds set through SheetLimits.
 */
#include "utils/sheet_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/sheet_files.hpp"
#include "support/temp_base.hpp"

namespace nimbrel {
namespace {

using Cells = std::vector<std::string>;

void write_bytes(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are on disk when
    // the reader opens the file. Binary mode keeps the line ends as given.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Leaves out the line numbers, which the tests check separately where they matter.
std::vector<Cells> cells_of(const SheetReadResult& result) {
    std::vector<Cells> out;
    for (const SheetRow& row : result.rows) out.push_back(row.cells);
    return out;
}

class SheetReaderTest : public ::testing::Test {
  protected:
    testing::TempDir dir_;
};

TEST_F(SheetReaderTest, ReadsTheFirstSheetOfAWorkbookWrittenByOpenpyxl) {
    std::string path = dir_.file("register.xlsx");
    // The script uses wb, ws and datetime without defining them and does not save: write_openpyxl
    // has to supply all of that.
    ASSERT_TRUE(testing::write_openpyxl(path, R"PY(
ws.title = '设备台账'
ws.append(['设备名称', '数量', '比例', '购入日期', '在用'])
ws.append(['核心交换机-01', 12, 0.5, datetime.datetime(2024, 1, 1), True])
ws.append([])
ws.append(['存储 "A"', None, -3, '2024/3/5', False])
ws.merge_cells('A6:C6')
ws['A6'] = '合并的单元格'
other = wb.create_sheet('第二页')
other.append(['不应读到'])
)PY"));
    SheetReadResult result = read_sheet_file(path);
    ASSERT_TRUE(result.ok) << result.message;
    // Every value arrives as text. The date cell comes as its serial day number, 45292 for 1
    // January 2024, because the reader does not apply number formats, while "2024/3/5" was stored
    // as text and stays as it is. None becomes an empty cell, and the merged range gives just its
    // first cell. Equality of the whole list also shows that the second sheet was not read.
    EXPECT_EQ(cells_of(result),
              (std::vector<Cells>{{"设备名称", "数量", "比例", "购入日期", "在用"},
                                  {"核心交换机-01", "12", "0.5", "45292", "TRUE"},
                                  {"存储 \"A\"", "", "-3", "2024/3/5", "FALSE"},
                                  {"合并的单元格"}}));
    // The empty row is left out, the rows keep their numbers in the sheet.
    EXPECT_EQ(result.rows[2].line, 4u);
    // Row 3 was appended empty and row 5 was not written at all; neither gap may shift the numbers
    // after it.
    EXPECT_EQ(result.rows[3].line, 6u);
}

TEST_F(SheetReaderTest, ReadsCachedFormulaValuesInlineStringsAndRichText) {
    std::string path = dir_.file("hand.xlsx");
    // The relationship points to first.xml by an absolute path, so the reader must follow it and
    // not assume a file name. In row 1, C1 is stored before A1, so cells must be placed by their
    // reference and not by their order.
    ASSERT_TRUE(testing::write_package(path, R"PY(dict(MINIMAL_PARTS, **{
'xl/_rels/workbook.xml.rels': RELS.replace('worksheets/sheet1.xml', '/xl/worksheets/first.xml'),
'xl/sharedStrings.xml': '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>甲</t></si><si><r><t>机</t></r><r><t>柜</t></r><rPh><t>ジ</t></rPh></si></sst>',
'xl/worksheets/first.xml': sheet('<row r="1"><c r="C1" t="s"><v>1</v></c><c r="A1" t="s"><v>0</v></c></row>'
    '<row r="2"><c r="A2"><f>1+1</f><v>2</v></c><c r="B2" t="str"><f>A1&amp;"x"</f><v>甲x</v></c><c r="C2" t="inlineStr"><is><t>行内</t></is></c></row>'
    '<row r="3"><c r="B3" t="e"><v>#DIV/0!</v></c><c r="C3" t="b"><v>1</v></c></row>'),
}))PY"));
    SheetReadResult result = read_xlsx_file(path);
    ASSERT_TRUE(result.ok) << result.message;
    // B1 and A3 are not in the file and are filled with empty text to keep the columns aligned.
    // Formula cells give their stored result, 2 and not 1+1. The runs of a rich text are joined to
    // 机柜, without the phonetic reading ジ. An error value is kept as its text.
    EXPECT_EQ(cells_of(result), (std::vector<Cells>{{"甲", "", "机柜"},
                                                    {"2", "甲x", "行内"},
                                                    {"", "#DIV/0!", "TRUE"}}));
}

TEST_F(SheetReaderTest, ReadsCsvInUtf8WithAndWithoutBomAndInGbk) {
    // Covers a comma, doubled quotes and a line feed inside quoted fields, a blank line, and a
    // last record that ends in a bare line feed.
    const std::string utf8 = "名称,位置\r\n\"交换机,01\",\"A区 \"\"一\"\"\n二层\"\r\n\r\n路由器,B区\n";
    const std::vector<Cells> expected{
        {"名称", "位置"}, {"交换机,01", "A区 \"一\"\n二层"}, {"路由器", "B区"}};
    write_bytes(dir_.file("plain.csv"), utf8);
    write_bytes(dir_.file("bom.csv"), "\xEF\xBB\xBF" + utf8);
    // Python encodes the same text as GBK. The reader is not told the encoding, so it must work it
    // out from the bytes.
    ASSERT_TRUE(testing::run_python(
        "open(OUT, 'wb').write('名称,位置\\r\\n\"交换机,01\",\"A区 \"\"一\"\"\\n二层\"\\r\\n\\r\\n路由器,B区\\n'"
        ".encode('gbk'))\n",
        dir_.file("gbk.csv")));
    for (const char* name : {"plain.csv", "bom.csv", "gbk.csv"}) {
        SheetReadResult result = read_sheet_file(dir_.file(name));
        ASSERT_TRUE(result.ok) << name << ": " << result.message;
        EXPECT_EQ(cells_of(result), expected) << name;
        EXPECT_EQ(result.rows[2].line, 4u) << name;
    }
}

// Each hostile or broken file is refused with a message that says what is wrong.
TEST_F(SheetReaderTest, RefusesHostileAndBrokenFilesWithAMessage) {
    struct Case {
        std::string name;
        std::string script;  // writes OUT
        // A fragment of the expected message, specific enough to show that the file was refused
        // for the intended reason.
        std::string message;
    };
    // The two bombs hold 130 MiB of blanks, which deflate to very little, so the size must be
    // judged after unpacking. The entities expand to just 300 characters, so that file is refused
    // for declaring a document type and not for its size. Cutting a ZIP package in half loses the
    // directory at its end. The file latin1.csv begins with FF FE, the UTF-16 byte order mark.
    const std::vector<Case> cases{
        {"bomb.xlsx",
         "import zipfile\nwith zipfile.ZipFile(OUT, 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    for n, d in MINIMAL_PARTS.items(): z.writestr(n, d)\n"
         "    z.writestr('xl/worksheets/sheet1.xml', sheet('') + ' ' * (130 * 1024 * 1024))\n",
         "解压后过大"},
        // The same, its sizes in the package claiming 1,000 bytes: the bytes read are counted.
        {"lying_bomb.xlsx",
         "import zipfile, struct\nwith zipfile.ZipFile(OUT, 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    for n, d in MINIMAL_PARTS.items(): z.writestr(n, d)\n"
         "    z.writestr('xl/worksheets/sheet1.xml', sheet('') + ' ' * (130 * 1024 * 1024))\n"
         "data = bytearray(open(OUT, 'rb').read())\nname = b'xl/worksheets/sheet1.xml'\n"
         "for sig, size_at, name_len_at, name_at in ((b'PK\\x03\\x04', 22, 26, 30), (b'PK\\x01\\x02', 24, 28, 46)):\n"
         "    j = data.find(sig)\n"
         "    while j >= 0:\n"
         "        n = struct.unpack('<H', data[j + name_len_at:j + name_len_at + 2])[0]\n"
         "        if data[j + name_at:j + name_at + n] == name: data[j + size_at:j + size_at + 4] = struct.pack('<I', 1000)\n"
         "        j = data.find(sig, j + 4)\n"
         "open(OUT, 'wb').write(data)\n",
         "解压后过大"},
        {"entities.xlsx",
         "import zipfile\nlol = '<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
         "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
         "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
         "<sst><si><t>&lol3;</t></si></sst>'\n"
         "with zipfile.ZipFile(OUT, 'w') as z:\n"
         "    for n, d in MINIMAL_PARTS.items(): z.writestr(n, d)\n"
         "    z.writestr('xl/sharedStrings.xml', lol)\n"
         "    z.writestr('xl/worksheets/sheet1.xml', sheet('<row><c t=\"s\"><v>0</v></c></row>'))\n",
         "文档类型声明"},
        {"climb.xlsx",
         "import zipfile\nwith zipfile.ZipFile(OUT, 'w') as z:\n"
         "    for n, d in MINIMAL_PARTS.items(): z.writestr(n, d)\n"
         "    z.writestr('xl/worksheets/sheet1.xml', sheet(''))\n"
         "    z.writestr('../../home/evil.txt', 'x')\n",
         "指向外部的路径"},
        {"truncated.xlsx",
         "from openpyxl import Workbook\nwb = Workbook()\nwb.active.append(['设备名称'] * 50)\n"
         "wb.save(OUT)\ndata = open(OUT, 'rb').read()\nopen(OUT, 'wb').write(data[:len(data) // 2])\n",
         "已损坏"},
        {"big_cell.csv", "open(OUT, 'w').write('设备名称\\n' + 'x' * (1024 * 1024) + '\\n')\n", "字节"},
        {"open_quote.csv", "open(OUT, 'w').write('设备名称\\n\"没有闭合\\n')\n", "引号没有闭合"},
        {"latin1.csv", "open(OUT, 'wb').write(b'\\xff\\xfe\\x00a')\n", "UTF-16"},
        {"bad_index.xlsx",
         "import zipfile\nwith zipfile.ZipFile(OUT, 'w') as z:\n"
         "    for n, d in MINIMAL_PARTS.items(): z.writestr(n, d)\n"
         "    z.writestr('xl/worksheets/sheet1.xml', sheet('<row><c t=\"s\"><v>7</v></c></row>'))\n",
         "共享字符串"},
    };
    for (const Case& c : cases) {
        std::string path = dir_.file(c.name);
        // Without this check a script that failed to write its file would look like a successful
        // refusal.
        ASSERT_TRUE(testing::run_python(c.script, path)) << c.name;
        SheetReadResult result = read_sheet_file(path);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_NE(result.message.find(c.message), std::string::npos) << c.name << ": " << result.message;
        // Rows read before the fault was met must not be handed out.
        EXPECT_TRUE(result.rows.empty()) << c.name;
    }
}

TEST_F(SheetReaderTest, RefusesFilesPastTheRowColumnAndByteBounds) {
    std::string csv;
    // Twenty rows of two columns exceed both the bound of 10 rows and the bound of 1 column used
    // below.
    for (int i = 0; i < 20; ++i) csv += "a,b\n";
    SheetLimits limits;
    limits.max_rows = 10;
    EXPECT_NE(read_csv_bytes(csv, limits).message.find("超过 10 行"), std::string::npos);
    // Back to the defaults, so that the previous bound cannot be the cause of the next refusal.
    limits = {};
    limits.max_columns = 1;
    EXPECT_NE(read_csv_bytes(csv, limits).message.find("超过 1 列"), std::string::npos);
    limits = {};
    limits.max_bytes = 1024 * 1024;
    // Two MiB against a bound of one; the message states the bound in units of 1024 * 1024 bytes.
    write_bytes(dir_.file("large.csv"), std::string(2 * 1024 * 1024, 'a'));
    EXPECT_NE(read_csv_file(dir_.file("large.csv"), limits).message.find("超过 1 MB"),
              std::string::npos);
    // The same text passes with the default limits, so the refusals above came from the lowered
    // bounds.
    EXPECT_TRUE(read_csv_bytes(csv).ok);
}

}  // namespace
}  // namespace nimbrel
