/*
 * Reads the first sheet of an XLSX workbook, or a CSV text, into rows of text cells within the
 * caller's limits. read_sheet_file picks the format from the first bytes, and the CSV and XLSX
 * entry points run their work inside guarded, which turns a thrown Refused into a result with a
 * message. CSV bytes are brought to UTF-8 and split by one state machine. A workbook is unpacked
 * part by part through XmlPart subclasses that draw on one byte budget, in a fixed order:
 * workbook, relations, shared strings, sheet, then merged cells.
 */
#include "utils/sheet_reader.hpp"

#include <expat.h>
#include <iconv.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace nimbrel {
namespace {

// A refusal: the message is for the operator as it stands.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Leaves `rows` and `ok` as a new result has them; guarded is what sets `ok` to true.
SheetReadResult refused(const std::string& message) {
    SheetReadResult result;
    result.message = message;
    return result;
}

// Only empty strings count as nothing, so a cell holding a single blank keeps its row.
bool row_has_value(const SheetRow& row) {
    for (const std::string& cell : row.cells) {
        if (!cell.empty()) return true;
    }
    return false;
}

// Reads at most `limit` + 1 bytes of the file, so that a file past the bound is never read whole.
std::string read_bounded(const std::string& path, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Refused(fmt::format("无法打开文件：{}", std::strerror(errno)));
    std::string bytes;
    char buffer[64 * 1024];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read usually comes up short and puts the stream in a failed state, yet gcount
        // still tells how many bytes arrived, so the tail is kept.
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked after each block, so reading stops at the first block that crosses the limit. A
        // file of exactly `limit` bytes passes.
        if (bytes.size() > limit) {
            throw Refused(fmt::format("文件超过 {} MB，无法导入", limit / (1024 * 1024)));
        }
    }
    if (in.bad()) throw Refused("读取文件失败");
    return bytes;
}

// ---- CSV ---------------------------------------------------------------------------------

bool is_utf8(std::string_view s) {
    // Decodes each sequence to its code point, because correct lead and continuation bits alone do
    // not make valid UTF-8. For E4 B8 AD the lead gives 4, then 0x138, then 0x4E2D, which is in
    // range for three bytes.
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte, so a character cut off at the end of
        // the input is refused before anything past it is read.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        // The table holds the least code point for each sequence length, which rules out overlong
        // forms: C0 AF decodes to 0x2F, below the 0x80 a two-byte sequence must reach. Surrogates
        // and values past 0x10FFFF are refused as well.
        if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// GB18030 (a superset of GBK and GB2312) to UTF-8; nothing when the bytes are not GB18030.
std::optional<std::string> gb18030_to_utf8(std::string_view bytes) {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    // An iconv without this conversion gives nothing too, and the caller then reports an unknown
    // encoding.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Closes the descriptor on each way out, including the early returns.
    std::unique_ptr<void, int (*)(iconv_t)> owner(cd, iconv_close);
    std::string out;
    out.resize(bytes.size() * 2 + 16);  // a GB18030 character is 1, 2 or 4 bytes, UTF-8 at most 4
    char* in_ptr = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    while (in_left > 0) {
        if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
            if (errno != E2BIG) return std::nullopt;  // EILSEQ or EINVAL: not GB18030
            // On E2BIG iconv has already moved its pointers past what it converted, so the loop
            // can resume there. Resizing may move the buffer, which is why the output pointer is
            // rebuilt from the count of bytes used.
            std::size_t used = out.size() - out_left;
            out.resize(out.size() * 2);
            out_ptr = out.data() + used;
            out_left = out.size() - used;
        }
    }
    out.resize(out.size() - out_left);
    return out;
}

// Yields UTF-8 without a byte order mark. A mark left in place would become part of the first cell
// and keep a quote after it from opening a quoted field.
std::string csv_text(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // Neither pair of bytes can begin valid UTF-8, so testing here takes no readable file away and
    // lets the message name the remedy.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        throw Refused("不支持 UTF-16 编码的文件，请另存为 CSV（UTF-8）或 XLSX");
    }
    // UTF-8 must be tried first: many UTF-8 texts are also valid GB18030 byte sequences and would
    // convert without an error into wrong characters.
    if (is_utf8(bytes)) return std::string(bytes);
    std::optional<std::string> converted = gb18030_to_utf8(bytes);
    if (!converted) throw Refused("无法识别文件编码（支持 UTF-8 和 GBK/GB18030）");
    return *converted;
}

// A state machine over bytes, which works on UTF-8 because the bytes of a multi-byte character are
// never equal to a comma, a quote or a line break. Quoting changes how those are read: `"a
// ""b""",c` gives the cells a "b" and c.
std::vector<SheetRow> parse_csv(std::string_view text, const SheetLimits& limits) {
    std::vector<SheetRow> rows;
    SheetRow row;
    std::string cell;
    // Counts records from 1, blank ones included. A line break inside quotes does not advance it,
    // so it can fall behind the line number a text editor shows.
    std::size_t record = 1;
    std::size_t line = 1;  // where the open quote began, for the message
    bool quoted = false;
    bool cell_started = false;  // the cell has content or quotes (an empty last cell counts too)

    auto end_cell = [&] {
        // Tested before the push, so a row may hold exactly max_columns cells.
        if (row.cells.size() >= limits.max_columns) {
            throw Refused(fmt::format("第 {} 行超过 {} 列，无法导入", record, limits.max_columns));
        }
        row.cells.push_back(std::move(cell));
        // A moved-from string has an unspecified value; clearing it makes the next cell start
        // empty.
        cell.clear();
        cell_started = false;
    };
    // Ends the last cell first, so "a,b," yields three cells, the third empty. Rows without a
    // value are dropped and do not count toward max_rows, but they still use up a record number,
    // which keeps `line` in step with the file.
    auto end_row = [&] {
        end_cell();
        row.line = record;
        if (row_has_value(row)) {
            if (rows.size() >= limits.max_rows) {
                throw Refused(fmt::format("文件超过 {} 行，无法导入", limits.max_rows));
            }
            rows.push_back(std::move(row));
        }
        row = SheetRow{};
        ++record;
    };
    auto add = [&](char c) {
        if (cell.size() >= limits.max_cell_bytes) {
            throw Refused(fmt::format("第 {} 行有单元格超过 {} 字节，无法导入", record,
                                      limits.max_cell_bytes));
        }
        cell.push_back(c);
    };

    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    add('"');
                    // Skips the second quote of the pair, which would otherwise be taken for the
                    // closing one.
                    ++i;
                } else {
                    // Text between the closing quote and the next comma is not refused; it is
                    // added to the same cell.
                    quoted = false;
                }
            } else {
                add(c);
            }
            continue;
        }
        switch (c) {
            case '"':
                // A quote opens a quoted field only at the field's start; elsewhere it is text.
                if (!cell_started && cell.empty()) {
                    quoted = true;
                    cell_started = true;
                    line = record;
                } else {
                    add(c);
                }
                break;
            case ',':
                end_cell();
                break;
            case '\r':
                // CR LF is taken as one break. Counted as two it would add an empty record after
                // each row and throw the numbering off. A CR by itself ends a record too.
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                end_row();
                break;
            case '\n':
                end_row();
                break;
            default:
                add(c);
                cell_started = true;
        }
    }
    // An unclosed quote takes in the rest of the file as one cell, so the message names the record
    // where the quote opened.
    if (quoted) throw Refused(fmt::format("第 {} 行的引号没有闭合，文件不完整", line));
    // Stores a last record that has no line break after it. When the text ends with a break all
    // three tests are false and no extra row appears.
    if (cell_started || !cell.empty() || !row.cells.empty()) end_row();
    return rows;
}

// ---- XLSX --------------------------------------------------------------------------------

using ZipPtr = std::unique_ptr<zip_t, int (*)(zip_t*)>;

// Text inside the package is read in this many bytes at a time, never a whole part at once.
constexpr std::size_t kChunk = 64 * 1024;

// An XML part parsed by expat as it is read out of the package. Any document type declaration
// stops the parse: entities (and with them "billion laughs") never expand.
class XmlPart {
  public:
    // One object reads one member, since an expat parser that has finished a document takes no
    // further input. The budget belongs to the caller and has to outlive the object.
    explicit XmlPart(std::uint64_t* budget) : budget_(budget), parser_(XML_ParserCreate("UTF-8")) {
        if (!parser_) throw Refused("内存不足");
        // The static handlers get this pointer back as `self` and reach the virtual methods
        // through it.
        XML_SetUserData(parser_, this);
        XML_SetStartDoctypeDeclHandler(parser_, &XmlPart::on_doctype);
        XML_SetEntityDeclHandler(parser_, &XmlPart::on_entity);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    virtual ~XmlPart() { XML_ParserFree(parser_); }
    // A copy would free the same parser twice, and expat would still call back into the original
    // object.
    XmlPart(const XmlPart&) = delete;
    XmlPart& operator=(const XmlPart&) = delete;

    // Parses the member `name`; false when the package has no such member.
    bool parse(zip_t* archive, const std::string& name) {
        zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
        if (index < 0) return false;
        zip_stat_t st;
        zip_stat_init(&st);
        // A member that declares more than the remaining budget is refused before any of it is
        // unpacked.
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_SIZE) && st.size > *budget_) {
            throw too_big();
        }
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
            zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0), zip_fclose);
        if (!file) throw damaged();
        XML_SetElementHandler(parser_, &XmlPart::on_start, &XmlPart::on_end);
        XML_SetCharacterDataHandler(parser_, &XmlPart::on_text);
        char buffer[kChunk];
        for (;;) {
            zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
            if (got < 0) throw damaged();
            // The declared size may lie: the bytes actually read are counted.
            if (static_cast<std::uint64_t>(got) > *budget_) throw too_big();
            *budget_ -= static_cast<std::uint64_t>(got);
            // A read of zero bytes marks the end of the member. Passing it on with the final flag
            // lets expat report a document that breaks off in the middle.
            bool last = got == 0;
            if (XML_Parse(parser_, buffer, static_cast<int>(got), last) != XML_STATUS_OK) {
                // A handler that stopped the parse also makes XML_Parse fail, so its message goes
                // first; expat's own error would say only that parsing was aborted.
                if (!refusal_.empty()) throw Refused(refusal_);
                throw Refused(fmt::format("文件内容无法读取（{} 第 {} 行：{}）", name,
                                          XML_GetCurrentLineNumber(parser_),
                                          XML_ErrorString(XML_GetErrorCode(parser_))));
            }
            if (last) return true;
        }
    }

    static Refused damaged() { return Refused("文件已损坏或不是 XLSX 工作簿"); }
    Refused too_big() const { return Refused("文件解压后过大，无法导入（可能是恶意文件）"); }

  protected:
    virtual void start(std::string_view name, const char** attributes) = 0;
    virtual void end(std::string_view name) = 0;
    // expat may deliver the text of one element in several calls, so an override has to append and
    // not assign.
    virtual void text(std::string_view) {}

    // Stops the parse with a message for the operator (from inside a handler).
    void stop(std::string message) {
        // The first message is kept, because expat can still call some handlers after it has been
        // told to stop.
        if (refusal_.empty()) refusal_ = std::move(message);
        XML_StopParser(parser_, XML_FALSE);
    }

    // The parser is created without namespace handling, so a name arrives with its prefix: "x:row"
    // is reduced to "row".
    static std::string_view local(std::string_view name) {
        std::size_t colon = name.rfind(':');
        return colon == std::string_view::npos ? name : name.substr(colon + 1);
    }
    // expat passes names and values in turn, ended by a null pointer. The prefix is ignored here
    // as well, so "id" finds "r:id" but not "sheetId".
    static const char* attribute(const char** attributes, std::string_view wanted) {
        for (int i = 0; attributes[i]; i += 2) {
            if (local(attributes[i]) == wanted) return attributes[i + 1];
        }
        return nullptr;
    }

  private:
    static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<XmlPart*>(self)->stop("文件包含文档类型声明（DTD），已拒绝（可能是恶意文件）");
    }
    static void on_entity(void* self, const XML_Char*, int, const XML_Char*, int,
                          const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<XmlPart*>(self)->stop("文件包含实体声明，已拒绝（可能是恶意文件）");
    }
    // A C++ exception must not pass through expat's C frames, so a Refused from the virtual method
    // is caught here, kept as the message and thrown again by parse.
    static void on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
        auto* part = static_cast<XmlPart*>(self);
        try {
            part->start(local(name), attributes);
        } catch (const Refused& e) {
            part->stop(e.what());
        }
    }
    static void on_end(void* self, const XML_Char* name) {
        auto* part = static_cast<XmlPart*>(self);
        try {
            part->end(local(name));
        } catch (const Refused& e) {
            part->stop(e.what());
        }
    }
    static void on_text(void* self, const XML_Char* s, int len) {
        auto* part = static_cast<XmlPart*>(self);
        try {
            part->text(std::string_view(s, static_cast<std::size_t>(len)));
        } catch (const Refused& e) {
            part->stop(e.what());
        }
    }

    // Unpacked bytes still allowed, shared by the parts of one workbook, so the limit holds for
    // their sum.
    std::uint64_t* budget_;
    XML_Parser parser_;
    std::string refusal_;
};

// Appends to a bounded cell.
void append_cell(std::string& cell, std::string_view s, const SheetLimits& limits) {
    // Tested before appending, so a cell may reach the limit exactly but never pass it.
    if (cell.size() + s.size() > limits.max_cell_bytes) {
        throw Refused(fmt::format("有单元格超过 {} 字节，无法导入", limits.max_cell_bytes));
    }
    cell.append(s);
}

// xl/workbook.xml: the relation id of the first sheet.
class WorkbookPart : public XmlPart {
  public:
    using XmlPart::XmlPart;
    std::string first_sheet_rid;

  protected:
    void start(std::string_view name, const char** attributes) override {
        // Sheets after the first one with a relation id are ignored; the order in the workbook
        // decides, not the sheet name.
        if (name != "sheet" || !first_sheet_rid.empty()) return;
        if (const char* rid = attribute(attributes, "id")) first_sheet_rid = rid;
    }
    void end(std::string_view) override {}
};

// xl/_rels/workbook.xml.rels: relation id → target.
class RelationsPart : public XmlPart {
  public:
    using XmlPart::XmlPart;
    std::map<std::string, std::string> targets;

  protected:
    void start(std::string_view name, const char** attributes) override {
        if (name != "Relationship") return;
        const char* id = attribute(attributes, "Id");
        const char* target = attribute(attributes, "Target");
        // When an id occurs twice the later target replaces the earlier one.
        if (id && target) targets[id] = target;
    }
    void end(std::string_view) override {}
};

// xl/sharedStrings.xml: the text of every <si>, phonetic runs (<rPh>) left out.
class SharedStringsPart : public XmlPart {
  public:
    SharedStringsPart(std::uint64_t* budget, const SheetLimits& limits)
        : XmlPart(budget), limits_(limits) {}
    // Cells refer to these by position, so the order must stay as it is in the file.
    std::vector<std::string> strings;

  protected:
    void start(std::string_view name, const char**) override {
        if (name == "si") {
            // Added before any text arrives, so an empty <si> still takes its place and later
            // indexes do not shift.
            strings.emplace_back();
            in_si_ = true;
        } else if (name == "rPh") {
            in_phonetic_ = true;
        } else if (name == "t") {
            in_t_ = true;
        }
    }
    void end(std::string_view name) override {
        if (name == "si") in_si_ = false;
        else if (name == "rPh") in_phonetic_ = false;
        else if (name == "t") in_t_ = false;
    }
    void text(std::string_view s) override {
        // A string with several formatted runs has one <t> in each; they are joined here in order.
        if (in_si_ && in_t_ && !in_phonetic_) append_cell(strings.back(), s, limits_);
    }

  private:
    const SheetLimits& limits_;
    bool in_si_ = false;
    bool in_t_ = false;
    bool in_phonetic_ = false;
};

// Column index (0 for A) of a cell reference such as "BC12"; nothing when it has no letters.
std::optional<std::size_t> column_of(std::string_view ref) {
    std::size_t column = 0;
    std::size_t letters = 0;
    for (char c : ref) {
        if (c >= 'A' && c <= 'Z') {
            // Letters act as digits from 1 to 26: for "BC", 2 * 26 + 3 = 55, and the return makes
            // that index 54.
            column = column * 26 + static_cast<std::size_t>(c - 'A' + 1);
            // Stopping at a fourth letter keeps the number small however long the reference is.
            if (++letters > 3) return std::nullopt;
        } else {
            break;
        }
    }
    if (letters == 0) return std::nullopt;
    return column - 1;
}

// The row number of a cell reference such as "BC12"; nothing without one.
std::optional<std::size_t> row_of(std::string_view ref) {
    std::size_t digits = ref.find_first_of("0123456789");
    // At most seven digits are accepted, which keeps the sum below far from overflowing.
    if (digits == std::string_view::npos || ref.size() - digits > 7) return std::nullopt;
    std::size_t row = 0;
    for (char c : ref.substr(digits)) {
        if (c < '0' || c > '9') return std::nullopt;
        row = row * 10 + static_cast<std::size_t>(c - '0');
    }
    return row;
}

// A merged range "D2:D5": its first column and its rows.
struct CellRange {
    std::size_t column = 0;
    std::size_t first_row = 0;
    std::size_t last_row = 0;
};

// "D2:D5" gives column 3 and rows 2 to 5. The column after the colon is not used: a range spanning
// several columns is filled only in its first.
std::optional<CellRange> range_of(std::string_view ref) {
    std::size_t colon = ref.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto column = column_of(ref.substr(0, colon));
    auto first = row_of(ref.substr(0, colon));
    auto last = row_of(ref.substr(colon + 1));
    if (!column || !first || !last || *last < *first) return std::nullopt;
    return CellRange{*column, *first, *last};
}

// The worksheet: <row r="…"><c r="…" t="…"><v>…</v> | <is><t>…</t></is></c></row>, then
// <mergeCells><mergeCell ref="…"/></mergeCells>.
class SheetPart : public XmlPart {
  public:
    // Keeps references to the limits and the shared strings, so both must outlive this object and
    // the strings must be read before the sheet.
    SheetPart(std::uint64_t* budget, const SheetLimits& limits,
              const std::vector<std::string>& strings)
        : XmlPart(budget), limits_(limits), strings_(strings) {}
    std::vector<SheetRow> rows;

    // A cell merged over several rows shows its value on each of them (a rack's location
    // over the devices in it): the rows below the top one get it in its column. The ranges
    // come after the rows, so this runs once the sheet has been read.
    void fill_merged_cells() {
        std::unordered_map<std::size_t, std::size_t> position;  // row number → index in rows
        // Rows without a value were not stored, so an index in `rows` says nothing about the row
        // number; the map links the two. Of rows sharing a number the first is used.
        for (std::size_t i = 0; i < rows.size(); ++i) position.emplace(rows[i].line, i);
        // Overlapping ranges of a hostile file could ask for rows × ranges steps.
        std::size_t steps = 0;
        const std::size_t most_steps = 10 * limits_.max_rows;
        for (const CellRange& range : merges_) {
            auto top = position.find(range.first_row);
            // When the top row was dropped, or ends before the merged column, there is no value to
            // copy.
            if (top == position.end() || rows[top->second].cells.size() <= range.column) continue;
            const std::string value = rows[top->second].cells[range.column];
            // Walks the stored rows and not the row numbers, so a range over a million rows costs
            // no more than the rows present. It stops at the first row outside the range.
            for (std::size_t i = top->second + 1; i < rows.size() && rows[i].line > range.first_row &&
                                                  rows[i].line <= range.last_row;
                 ++i) {
                if (++steps > most_steps) throw Refused("文件的合并单元格过多，无法导入");
                std::vector<std::string>& cells = rows[i].cells;
                // The top row already has this column, so widening to it stays within max_columns.
                if (cells.size() <= range.column) cells.resize(range.column + 1);
                // A cell that has its own value keeps it.
                if (cells[range.column].empty()) cells[range.column] = value;
            }
        }
    }

  protected:
    void start(std::string_view name, const char** attributes) override {
        if (name == "row") {
            row_ = SheetRow{};
            // A row without a number follows the one before it; a number that can be read replaces
            // the count.
            ++line_;
            if (const char* r = attribute(attributes, "r")) {
                std::size_t n = 0;
                // The loop ends once n passes ten times max_rows, so a long string of digits
                // cannot overflow it.
                for (const char* p = r; *p >= '0' && *p <= '9' && n <= limits_.max_rows * 10; ++p) {
                    n = n * 10 + static_cast<std::size_t>(*p - '0');
                }
                if (n > 0) line_ = n;
            }
            row_.line = line_;
            next_column_ = 0;
        } else if (name == "c") {
            type_.clear();
            if (const char* t = attribute(attributes, "t")) type_ = t;
            // A cell without a usable reference goes right after the previous one: after B2 comes
            // column index 2, which is C.
            column_ = next_column_;
            if (const char* r = attribute(attributes, "r")) {
                if (auto c = column_of(r)) column_ = *c;
            }
            next_column_ = column_ + 1;
            value_.clear();
            in_cell_ = true;
        } else if (in_cell_ && (name == "v" || (name == "t" && type_ == "inlineStr"))) {
            in_value_ = true;
        } else if (name == "rPh") {
            in_phonetic_ = true;
        } else if (name == "mergeCell") {
            const char* ref = attribute(attributes, "ref");
            if (auto range = ref != nullptr ? range_of(ref) : std::nullopt) {
                // Ranges that could not be parsed are skipped and do not count toward this limit.
                if (merges_.size() >= limits_.max_rows) {
                    throw Refused(fmt::format("文件的合并单元格超过 {} 处，无法导入", limits_.max_rows));
                }
                merges_.push_back(*range);
            }
        }
    }
    void end(std::string_view name) override {
        if (name == "v" || name == "t") {
            in_value_ = false;
        } else if (name == "rPh") {
            in_phonetic_ = false;
        } else if (name == "c") {
            in_cell_ = false;
            // Runs at the closing tag, because the value may have arrived in several pieces.
            _store_cell();
        } else if (name == "row") {
            if (row_has_value(row_)) {
                if (rows.size() >= limits_.max_rows) {
                    throw Refused(fmt::format("文件超过 {} 行，无法导入", limits_.max_rows));
                }
                rows.push_back(std::move(row_));
            }
            row_ = SheetRow{};
        }
    }
    void text(std::string_view s) override {
        if (in_value_ && !in_phonetic_) append_cell(value_, s, limits_);
    }

  private:
    // Turns the collected text into the cell's value according to the type and puts it in its
    // column.
    void _store_cell() {
        std::string cell;
        if (type_ == "s") {
            std::size_t index = 0;
            bool digits = !value_.empty();
            for (char c : value_) {
                // The index is compared before each further digit, so it stops growing soon after
                // it passes the number of strings and cannot overflow.
                if (c < '0' || c > '9' || index > strings_.size()) {
                    digits = false;
                    break;
                }
                index = index * 10 + static_cast<std::size_t>(c - '0');
            }
            if (!digits || index >= strings_.size()) {
                throw Refused("文件已损坏：单元格引用了不存在的共享字符串");
            }
            cell = strings_[index];
        } else if (type_ == "b") {
            cell = value_ == "1" ? "TRUE" : value_ == "0" ? "FALSE" : value_;
        } else {
            cell = std::move(value_);  // numbers as stored, "str" formulas, inline strings, errors
        }
        value_.clear();
        // Returns before the column check, so a cell that has only formatting neither widens the
        // row nor trips the limit, however far to the right it stands.
        if (cell.empty()) return;
        if (column_ >= limits_.max_columns) {
            throw Refused(fmt::format("第 {} 行超过 {} 列，无法导入", row_.line, limits_.max_columns));
        }
        // Columns the file skips become empty strings, so a cell's index is always its column.
        if (row_.cells.size() <= column_) row_.cells.resize(column_ + 1);
        row_.cells[column_] = std::move(cell);
    }

    // References to objects owned by the caller of the parse.
    const SheetLimits& limits_;
    const std::vector<std::string>& strings_;
    SheetRow row_;
    // Number of the current row, kept between rows for those that give none.
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    std::size_t next_column_ = 0;
    std::string type_;
    std::string value_;
    bool in_cell_ = false;
    bool in_value_ = false;
    bool in_phonetic_ = false;
    std::vector<CellRange> merges_;
};

// A member name that could leave the package's folder when unpacked: the package is refused
// outright, since only a hostile tool writes one.
bool climbs_out(std::string_view name) {
    if (name.starts_with('/') || name.starts_with('\\')) return true;
    // A colon in second place marks a drive letter, as in "C:".
    if (name.size() > 1 && name[1] == ':') return true;
    std::size_t start = 0;
    // Goes through the name part by part, with either slash as separator. A part must be exactly
    // "..", so "a/../b" is refused while "a..b" passes. After the last part `start` is one past
    // the length, which ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// The member a relation's target names, relative to xl/ or absolute in the package.
std::string sheet_member(const std::string& target) {
    // Member names in the package have no leading slash, so "/xl/worksheets/sheet2.xml" loses its
    // own, while "worksheets/sheet1.xml" gets "xl/" in front.
    if (target.starts_with('/')) return target.substr(1);
    return "xl/" + target;
}

// Follows the first sheet from the workbook through its relation id to a member of the package.
std::vector<SheetRow> parse_xlsx(zip_t* archive, const SheetLimits& limits) {
    zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) throw XmlPart::damaged();
    // Every name is checked before any content is read, including members that are not used later.
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (!name) throw XmlPart::damaged();
        if (climbs_out(name)) throw Refused("文件包含指向外部的路径，已拒绝（可能是恶意文件）");
    }
    std::uint64_t budget = limits.max_bytes;

    WorkbookPart workbook(&budget);
    if (!workbook.parse(archive, "xl/workbook.xml")) throw Refused("文件不是 XLSX 工作簿（缺少 xl/workbook.xml）");
    // The usual place of the first sheet, kept when the workbook gives no relation id or the id
    // leads to no target.
    std::string member = "xl/worksheets/sheet1.xml";
    RelationsPart relations(&budget);
    if (!workbook.first_sheet_rid.empty() && relations.parse(archive, "xl/_rels/workbook.xml.rels")) {
        auto found = relations.targets.find(workbook.first_sheet_rid);
        if (found != relations.targets.end()) {
            if (climbs_out(found->second.starts_with('/') ? found->second.substr(1) : found->second)) {
                throw Refused("文件包含指向外部的路径，已拒绝（可能是恶意文件）");
            }
            member = sheet_member(found->second);
        }
    }
    SharedStringsPart strings(&budget, limits);
    strings.parse(archive, "xl/sharedStrings.xml");  // a workbook of numbers only has none
    SheetPart sheet(&budget, limits, strings.strings);
    if (!sheet.parse(archive, member)) throw Refused("文件中没有工作表");
    // Needs the complete sheet, since the merged ranges follow the rows in it.
    sheet.fill_merged_cells();
    // `rows` is a member of a local object, so without std::move the return would copy it.
    return std::move(sheet.rows);
}

// Runs `read` and makes its outcome a result. Rows gathered before a refusal are lost with the
// exception, so a failure never carries part of a file. Exceptions other than these two pass
// through.
SheetReadResult guarded(const std::function<std::vector<SheetRow>()>& read) {
    try {
        SheetReadResult result;
        result.rows = read();
        result.ok = true;
        return result;
    } catch (const Refused& e) {
        return refused(e.what());
    } catch (const std::bad_alloc&) {
        return refused("内存不足，文件无法导入");
    }
}

}  // namespace

SheetReadResult read_csv_bytes(std::string_view bytes, const SheetLimits& limits) {
    return guarded([&] {
        // Inside the guarded call, so that the refusal becomes a result and does not reach the
        // caller as an exception.
        if (bytes.size() > limits.max_bytes) {
            throw Refused(fmt::format("文件超过 {} MB，无法导入", limits.max_bytes / (1024 * 1024)));
        }
        return parse_csv(csv_text(bytes), limits);
    });
}

SheetReadResult read_csv_file(const std::string& path, const SheetLimits& limits) {
    return guarded([&] { return parse_csv(csv_text(read_bounded(path, limits.max_bytes)), limits); });
}

SheetReadResult read_xlsx_bytes(std::string_view bytes, const SheetLimits& limits) {
    return guarded([&] {
        zip_error_t error;
        zip_error_init(&error);
        // The 0 leaves ownership of the buffer with the caller: libzip reads straight from
        // `bytes`, which must stay alive until the archive is closed at the end of this lambda.
        zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        zip_error_fini(&error);
        if (!source) throw XmlPart::damaged();
        zip_error_init(&error);
        zip_t* raw = zip_open_from_source(source, ZIP_RDONLY, &error);
        zip_error_fini(&error);
        if (!raw) {
            // A failed open does not take over the source, so it is freed here; after a successful
            // one it belongs to the archive.
            zip_source_free(source);
            throw XmlPart::damaged();
        }
        ZipPtr archive(raw, zip_close);
        return parse_xlsx(archive.get(), limits);
    });
}

SheetReadResult read_xlsx_file(const std::string& path, const SheetLimits& limits) {
    return guarded([&] {
        int error = 0;
        // libzip reads the central directory and then each member as asked, never the whole file.
        zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &error);
        if (!raw) {
            if (error == ZIP_ER_OPEN || error == ZIP_ER_READ) {
                throw Refused(fmt::format("无法打开文件：{}", std::strerror(errno)));
            }
            throw XmlPart::damaged();
        }
        ZipPtr archive(raw, zip_close);
        return parse_xlsx(archive.get(), limits);
    });
}

// Decides by content, so a workbook named .csv is still read as a workbook. The stream is closed
// before the chosen reader opens the file again.
SheetReadResult read_sheet_file(const std::string& path, const SheetLimits& limits) {
    char magic[4] = {};
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return refused(fmt::format("无法打开文件：{}", std::strerror(errno)));
        // A file shorter than four bytes leaves zeros in the rest of the array, matches neither
        // signature and is read as CSV.
        in.read(magic, sizeof magic);
    }
    // The second signature begins an archive with no members, which is then refused as a workbook
    // and not read as text.
    if (std::memcmp(magic, "PK\x03\x04", 4) == 0 || std::memcmp(magic, "PK\x05\x06", 4) == 0) {
        return read_xlsx_file(path, limits);
    }
    return read_csv_file(path, limits);
}

}  // namespace nimbrel
