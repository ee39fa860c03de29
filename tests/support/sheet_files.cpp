/*
 * Builds spreadsheet files by writing a Python script beside the wanted output, running it and
 * reporting the exit status to the test. run_python does the work; the two writers only put
 * together a script body and hand it down. Each script starts with the same prelude, which defines
 * OUT, the literal package parts and sheet(), so a caller's text can use them by name.
 */
#include "support/sheet_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace nimbrel::testing {
namespace {

// The smallest workbook package a spreadsheet reader accepts, as Python literals.
const char* kMinimalParts = R"PY(
CT = '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>'
WB = '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'
RELS = '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>'
MINIMAL_PARTS = {'[Content_Types].xml': CT, 'xl/workbook.xml': WB, 'xl/_rels/workbook.xml.rels': RELS}
def sheet(rows_xml):
    return '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>' + rows_xml + '</sheetData></worksheet>'
)PY";

}  // namespace

bool run_python(const std::string& script, const std::string& out_path) {
    std::string script_path = out_path + ".py";
    {
        // The inner scope closes the stream, so the whole script is on disk before Python opens
        // it.
        std::ofstream out(script_path);
        out << "import os, sys\nOUT = sys.argv[1]\n" << kMinimalParts << script;
    }
    // Debian's own interpreter, where python3-openpyxl is installed (not one earlier on PATH).
    std::string command = "/usr/bin/python3 '" + script_path + "' '" + out_path + "'";
    int status = std::system(command.c_str());
    // Removed before the status is checked, so a failing script does not leave its .py file behind
    // either.
    std::remove(script_path.c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

// `body` lands at column zero of the script, so its top-level statements must not be indented.
bool write_openpyxl(const std::string& path, const std::string& body) {
    return run_python("import datetime\nfrom openpyxl import Workbook\nwb = Workbook()\nws = wb.active\n" +
                          body + "\nwb.save(OUT)\n",
                      path);
}

// For example, {**MINIMAL_PARTS, 'xl/worksheets/sheet1.xml': sheet('')} gives four members,
// written in the order of the dict.
bool write_package(const std::string& path, const std::string& members_expression) {
    return run_python("import zipfile\nmembers = " + members_expression +
                          "\nwith zipfile.ZipFile(OUT, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                          "    for name, data in members.items():\n"
                          "        z.writestr(name, data)\n",
                      path);
}

}  // namespace nimbrel::testing
