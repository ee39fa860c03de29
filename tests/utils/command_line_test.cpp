// The two programs' command line: nothing, --help or --version; anything else exits 2.
#include "utils/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace nimbrel {
namespace {

using command_line::Request;

// An option must match to the letter and stand alone. There is no short form, case matters, and an
// empty string counts as an argument, not as none. Two options are invalid even when each is valid
// by itself.
TEST(CommandLine, ParsesExactlyNothingOrOneOption) {
    struct Case {
        std::vector<std::string_view> args;
        Request expected;
    };
    const Case cases[] = {
        {{}, Request::run},
        {{"--help"}, Request::help},
        {{"--version"}, Request::version},
        {{"-h"}, Request::invalid},
        {{"--Help"}, Request::invalid},
        {{"--help=1"}, Request::invalid},
        {{""}, Request::invalid},
        {{"data"}, Request::invalid},
        {{"--help", "--version"}, Request::invalid},
        {{"--version", "extra"}, Request::invalid},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (auto arg : c.args) shown += std::string(arg) + " ";
        EXPECT_EQ(command_line::parse(c.args), c.expected) << "args: " << shown;
    }
}

// What one call gave back: the exit code and the text sent to each stream. No code means the
// program should go on and run.
struct Answer {
    std::optional<int> code;
    std::string out;
    std::string err;
};

// Runs the command line against string streams with a fixed title, program name and data
// directory, so the expected texts do not depend on the machine.
Answer answer(std::vector<std::string_view> args) {
    std::ostringstream out;
    std::ostringstream err;
    auto usage = [] {
        return command_line::Usage{"nimbrel", "不带参数运行时打开程序主窗口。",
                                   "/home/op/.local/share/nimbrel/data"};
    };
    auto code = command_line::answer(args, "Nimbrel v1.0.0", usage, out, err);
    return {code, out.str(), err.str()};
}

TEST(CommandLine, NoArgumentRunsAndPrintsNothing) {
    Answer a = answer({});
    EXPECT_EQ(a.code, std::nullopt);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "");
}

TEST(CommandLine, VersionAndHelpGoToStandardOutputWithZero) {
    Answer version = answer({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "Nimbrel v1.0.0\n");
    EXPECT_EQ(version.err, "");

    Answer help = answer({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.err, "");
    // The usage line must come first; the later checks accept their text at any position.
    EXPECT_EQ(help.out.rfind("用法: nimbrel [--help | --version]\n", 0), 0u) << help.out;
    // What the program is, where this run keeps its data and what moves them.
    EXPECT_NE(help.out.find("Nimbrel v1.0.0: 面向中小型数据中心的智能运维管理平台"),
              std::string::npos);
    EXPECT_NE(help.out.find("数据目录: /home/op/.local/share/nimbrel/data\n"), std::string::npos);
    EXPECT_NE(help.out.find("$XDG_DATA_HOME/nimbrel/data"), std::string::npos);
    EXPECT_NE(help.out.find("NIMBREL_DATA_DIR"), std::string::npos);
}

// The complaint names the argument that was not recognised, so "--help x" blames x and not --help.
// Two known options have nothing unknown to name and get their own message. In each case standard
// output stays empty and the usage follows the complaint after a blank line.
TEST(CommandLine, AnythingElseComplainsOnStandardErrorWithTwo) {
    struct Case {
        std::vector<std::string_view> args;
        std::string complaint;
    };
    const Case cases[] = {
        {{"--bogus"}, "nimbrel: 无法识别的参数: --bogus\n\n用法: nimbrel"},
        {{"--help", "x"}, "nimbrel: 无法识别的参数: x\n\n用法: nimbrel"},
        {{"--version", "--help"}, "nimbrel: 只能给出一个选项\n\n用法: nimbrel"},
    };
    for (const Case& c : cases) {
        Answer a = answer(c.args);
        EXPECT_EQ(a.code, 2);
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(a.err.rfind(c.complaint, 0), 0u) << a.err;
        EXPECT_NE(a.err.find("NIMBREL_DATA_DIR"), std::string::npos);
    }
}

}  // namespace
}  // namespace nimbrel
