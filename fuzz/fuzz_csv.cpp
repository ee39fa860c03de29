// The CSV export of arbitrary rows reads back, through a strict RFC 4180 reader, as exactly the
// headings and the text forms of the values that went in.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "utils/excel_helper.hpp"
#include "utils/text.hpp"

using namespace nimbrel;

namespace {

using Record = std::vector<std::string>;

// RFC 4180, strictly: every record ends in CR LF; a field is either plain (no comma, quote,
// CR or LF) or quoted with inner quotes doubled. Nothing when the text breaks a rule.
std::optional<std::vector<Record>> read_csv(const std::string& s) {
    std::vector<Record> records;
    std::size_t i = 0;
    while (i < s.size()) {
        Record record;
        while (true) {
            std::string field;
            if (i < s.size() && s[i] == '"') {
                ++i;
                while (true) {
                    if (i >= s.size()) return std::nullopt;  // unterminated quote
                    if (s[i] == '"') {
                        if (i + 1 < s.size() && s[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    field += s[i++];
                }
            } else {
                while (i < s.size() && s[i] != ',' && s[i] != '\r' && s[i] != '\n') {
                    if (s[i] == '"') return std::nullopt;  // a quote inside a plain field
                    field += s[i++];
                }
            }
            record.push_back(std::move(field));
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n') {
                i += 2;
                break;
            }
            return std::nullopt;  // a bare CR or LF, stray text after a quote, or no CR LF at the end
        }
        records.push_back(std::move(record));
    }
    return records;
}


std::string path_for_this_process() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/nimbrel_fuzz_csv_" + std::to_string(getpid()) + ".csv";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = path_for_this_process();
    FuzzedDataProvider in(data, size);
    const bool bom = in.ConsumeBool();
    const std::size_t columns = in.ConsumeIntegralInRange<std::size_t>(1, 5);
    const std::size_t rows = in.ConsumeIntegralInRange<std::size_t>(1, 4);

    std::vector<std::string> headings;
    while (headings.size() < columns && in.remaining_bytes() > 0) {
        std::string h = in.ConsumeRandomLengthString(16);
        if (std::find(headings.begin(), headings.end(), h) == headings.end()) headings.push_back(h);
    }
    if (headings.empty()) headings.push_back("列");

    // The file holds valid UTF-8 whatever the cells hold: invalid bytes come back as U+FFFD.
    ExportRows table;
    Record written_headings;
    for (const std::string& h : headings) written_headings.push_back(text::valid_utf8(h));
    std::vector<Record> expected{written_headings};
    for (std::size_t r = 0; r < rows; ++r) {
        ExportRow row;
        Record texts;
        for (const std::string& h : headings) {
            Scalar value = fuzz::consume_scalar(in, 32);
            texts.push_back(text::valid_utf8(scalar_text(value)));
            row.emplace_back(h, std::move(value));
        }
        table.push_back(std::move(row));
        expected.push_back(std::move(texts));
    }

    const ExportResult result = ExcelHelper::export_to_csv(
        table, path, bom ? CsvEncoding::utf8_bom : CsvEncoding::utf8);
    FUZZ_CHECK(result.success);
    FUZZ_CHECK(result.message == path);

    std::ifstream file(path, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string mark = "\xEF\xBB\xBF";
    if (bom) {
        FUZZ_CHECK(written.compare(0, mark.size(), mark) == 0);
        written.erase(0, mark.size());
    }
    const auto records = read_csv(written);
    FUZZ_CHECK(records.has_value());
    FUZZ_CHECK(*records == expected);
    for (const Record& record : *records) {
        for (const std::string& field : record) FUZZ_CHECK(fuzz::is_valid_utf8(field));
    }
    unlink(path.c_str());
    return 0;
}
