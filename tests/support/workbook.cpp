/*
 * Takes an exported workbook apart with plain string searches so that tests can check what was
 * written. zip_member pulls a part out of the archive, children cuts a list into its elements, and
 * attr reads an attribute from a start tag. The Workbook constructor loads the parts once; the
 * lookups then follow indices through the stored strings, from a cell to its xf and on to a font
 * or fill. They rely on the exporter's layout, such as r being the first attribute of <c>.
 */
#include "support/workbook.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

namespace nimbrel::testing {
namespace {

std::string unescape(std::string s) {
    // &amp; comes last so that its result is not decoded again as one of the others: "&amp;lt;"
    // becomes "&lt;" and stays so.
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (auto [from, to] : entities) {
        for (std::size_t at; (at = s.find(from)) != std::string::npos;)
            s.replace(at, std::strlen(from), to);
    }
    return s;
}

}  // namespace

std::string zip_member(const std::string& archive, const std::string& member) {
    std::string command = "unzip -p '" + archive + "' '" + member + "'";
    // The deleter drops unzip's exit status, so a caller sees just the bytes that reached stdout.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run unzip");
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
        out.append(buffer, n);
    }
    return out;
}

std::string xml_fault(const std::string& xml) {
    std::string part = (std::filesystem::temp_directory_path() /
                        ("nimbrel-part-" + std::to_string(::getpid()) + ".xml"))
                           .string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // python3 opens it.
    std::ofstream(part, std::ios::binary) << xml;
    std::string command =
        "python3 -c 'import sys, xml.dom.minidom\n"
        "try:\n    xml.dom.minidom.parse(sys.argv[1])\n"
        "except Exception as e:\n    print(e)' '" +
        part + "' 2>&1";
    std::string out;
    {
        // The block makes pclose wait for python3 to end before the file is removed.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        if (!pipe) throw std::runtime_error("cannot run python3");
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
            out.append(buffer, n);
        }
    }
    std::filesystem::remove(part);
    return out;
}

std::string attr(const std::string& element, const std::string& name) {
    std::string key = " " + name + "=\"";
    std::size_t at = element.find(key);
    // A match past the first '>' lies in a nested element or in text and counts as absent. The
    // space in the key keeps "Id" from matching inside fontId.
    if (at == std::string::npos || at > element.find('>')) return "";
    at += key.size();
    return element.substr(at, element.find('"', at) - at);
}

std::vector<std::string> children(const std::string& xml, const std::string& list,
                                  const std::string& item) {
    std::size_t begin = xml.find("<" + list);
    std::size_t end = xml.find("</" + list + ">", begin);
    std::vector<std::string> out;
    if (begin == std::string::npos || end == std::string::npos) return out;
    std::string body = xml.substr(begin, end - begin);
    std::size_t at = body.find('>') + 1;  // past the list's own start tag
    while ((at = body.find("<" + item, at)) != std::string::npos) {
        // The next character tells the item from an element whose name merely starts the same, as
        // "<font" also begins "<fonts".
        char next = body[at + item.size() + 1];
        if (next != ' ' && next != '>' && next != '/') {
            ++at;
            continue;
        }
        std::size_t tag_end = body.find('>', at);
        // stop is one past the element; a closing tag is the name's length plus 3, so "</font>"
        // takes 7.
        std::size_t stop = body[tag_end - 1] == '/'
                               ? tag_end + 1
                               : body.find("</" + item + ">", at) + item.size() + 3;
        out.push_back(body.substr(at, stop - at));
        at = stop;
    }
    return out;
}

Workbook::Workbook(const std::string& path) {
    std::string workbook = zip_member(path, "xl/workbook.xml");
    sheet_name = unescape(attr(children(workbook, "sheets", "sheet").at(0), "name"));
    sheet = zip_member(path, "xl/worksheets/sheet1.xml");
    styles = zip_member(path, "xl/styles.xml");
    // File order must be kept, since cells refer to a shared string by its position.
    for (const auto& si : children(zip_member(path, "xl/sharedStrings.xml"), "sst", "si")) {
        std::size_t open = si.find("<t");
        open = si.find('>', open) + 1;
        strings.push_back(unescape(si.substr(open, si.find("</t>") - open)));
    }
}

std::string Workbook::cell(const std::string& ref) const {
    // The closing quote keeps "B2" from matching "B20".
    std::size_t at = sheet.find("<c r=\"" + ref + "\"");
    if (at == std::string::npos) return "";
    std::size_t tag_end = sheet.find('>', at);
    std::size_t stop = sheet[tag_end - 1] == '/' ? tag_end + 1 : sheet.find("</c>", at) + 4;
    return sheet.substr(at, stop - at);
}

std::string Workbook::cell_value(const std::string& ref) const {
    std::string c = cell(ref);
    std::size_t open = c.find("<v>");
    if (open == std::string::npos) return "";
    open += 3;
    std::string v = c.substr(open, c.find("</v>") - open);
    // With t="s" the stored value is an index: <v>4</v> gives strings[4].
    return attr(c, "t") == "s" ? strings.at(std::stoul(v)) : v;
}

std::string Workbook::xf(const std::string& ref) const {
    // s counts from 0, so s="3" is the fourth xf in cellXfs. stoul throws when the cell is missing
    // or has no s.
    return children(styles, "cellXfs", "xf").at(std::stoul(attr(cell(ref), "s")));
}

std::string Workbook::font(const std::string& ref) const {
    return children(styles, "fonts", "font").at(std::stoul(attr(xf(ref), "fontId")));
}

std::string Workbook::fill(const std::string& ref) const {
    return children(styles, "fills", "fill").at(std::stoul(attr(xf(ref), "fillId")));
}

std::vector<double> Workbook::widths() const {
    std::vector<double> out;
    for (const auto& col : children(sheet, "cols", "col")) {
        out.push_back(std::stod(attr(col, "width")));
    }
    return out;
}

}  // namespace nimbrel::testing
