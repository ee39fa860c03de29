// Reading an exported workbook back: it is a zip of XML parts, read through Debian's unzip.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::testing {

// One part of the package, such as "xl/worksheets/sheet1.xml".
std::string zip_member(const std::string& archive, const std::string& member);
// What an XML parser (Python's expat) says is wrong with `xml`; "" when it is well-formed.
std::string xml_fault(const std::string& xml);
// The value of attribute `name` in the start tag of `element`; "" when absent.
std::string attr(const std::string& element, const std::string& name);
// The elements <item ...>...</item> (or <item .../>) inside the first <list ...>...</list>.
std::vector<std::string> children(const std::string& xml, const std::string& list,
                                  const std::string& item);

struct Workbook {
    std::string sheet_name;
    std::string sheet;  // xl/worksheets/sheet1.xml
    std::string styles;
    std::vector<std::string> strings;

    explicit Workbook(const std::string& path);

    // The <c> element of a cell such as "B2"; "" when the sheet has no such cell.
    std::string cell(const std::string& ref) const;
    // The cell's value: a shared string looked up, a number as stored; "" when it has none.
    std::string cell_value(const std::string& ref) const;
    // The cell format (<xf>) of a cell, and the font and fill it refers to.
    std::string xf(const std::string& ref) const;
    std::string font(const std::string& ref) const;
    std::string fill(const std::string& ref) const;
    // Column widths as stored: the width in characters plus the cell padding Excel adds.
    std::vector<double> widths() const;
};

}  // namespace nimbrel::testing
