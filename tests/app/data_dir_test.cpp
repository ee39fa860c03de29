// Where the data live: beside the executable in a build tree or a writable copy, in the user's
// data directory when installed, or where NIMBREL_DATA_DIR says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config.hpp"
#include "support/process.hpp"
#include "support/temp_base.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One row of the table below. `context` is the whole input of the rule, so a row needs no real
// directory or environment variable, and `name` becomes the suffix of the generated test's name.
struct DataDirCase {
    const char* name;
    DataDirContext context;
    std::string expected_dir;
    DataDirSource expected_source;
};

class DataDirRule : public ::testing::TestWithParam<DataDirCase> {};

// The source is checked as well as the path, because create_data_dir() decides by it whether the
// directories are made private.
TEST_P(DataDirRule, ChoosesTheDirectory) {
    const DataDirCase& c = GetParam();
    DataDirChoice choice = choose_data_dir(c.context);
    EXPECT_EQ(choice.dir, c.expected_dir);
    EXPECT_EQ(choice.source, c.expected_source);
}

// Builds a row's input. An `env` or `xdg` left out means the variable is unset, which is a
// different input from the empty string that some rows pass.
DataDirContext context(std::string exe_dir, bool writable, std::optional<std::string> env = {},
                       std::optional<std::string> xdg = {}, std::string home = "/home/op") {
    // The values are positional. The last is a fixed working directory, against which a relative
    // override resolves: "../dc/data" from "/work/here" gives "/work/dc/data".
    return {std::move(exe_dir), writable,        std::move(env),
            std::move(xdg),     std::move(home), "/work/here"};
}

const DataDirSource kBeside = DataDirSource::beside_executable;
const DataDirSource kUser = DataDirSource::user_data_home;
const DataDirSource kEnv = DataDirSource::environment;

// The rows fix the precedence: the environment value first, then a writable place outside the
// system directories, then XDG, then home. The environment value is the data directory itself,
// less a trailing slash, while XDG and home get a "nimbrel/data" tail. With no home at all the
// choice falls back beside the executable, even where that is not writable.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirRule,
    ::testing::Values(DataDirCase{"BuildTree", context("/src/nimbrel/build", true),
                                  "/src/nimbrel/build/data", kBeside},
                      DataDirCase{"InstalledUsesHome", context("/usr/bin", false),
                                  "/home/op/.local/share/nimbrel/data", kUser},
                      // root can write /usr/bin, and still must not keep data there
                      DataDirCase{"RootInstalledUsesHome",
                                  context("/usr/bin", true, {}, {}, "/root"),
                                  "/root/.local/share/nimbrel/data", kUser},
                      DataDirCase{"OptIsASystemDir", context("/opt/nimbrel/bin", true),
                                  "/home/op/.local/share/nimbrel/data", kUser},
                      DataDirCase{"UsrLocalIsASystemDir", context("/usr/local/bin", true),
                                  "/home/op/.local/share/nimbrel/data", kUser},
                      DataDirCase{"NotWritableUsesHome", context("/srv/share/nimbrel", false),
                                  "/home/op/.local/share/nimbrel/data", kUser},
                      DataDirCase{"XdgDataHome", context("/usr/bin", false, {}, "/data/op"),
                                  "/data/op/nimbrel/data", kUser},
                      // the XDG rules ignore a relative or empty value
                      DataDirCase{"RelativeXdgDataHomeIgnored",
                                  context("/usr/bin", false, {}, "rel/dir"),
                                  "/home/op/.local/share/nimbrel/data", kUser},
                      DataDirCase{"EmptyXdgDataHomeIgnored", context("/usr/bin", false, {}, ""),
                                  "/home/op/.local/share/nimbrel/data", kUser},
                      DataDirCase{"EnvironmentOverridesHome",
                                  context("/usr/bin", false, "/var/lib/dc"), "/var/lib/dc", kEnv},
                      DataDirCase{"EnvironmentOverridesBuildTree",
                                  context("/src/nimbrel/build", true, "/var/lib/dc/", "/data/op"),
                                  "/var/lib/dc", kEnv},
                      DataDirCase{"RelativeEnvironmentFromCwd",
                                  context("/usr/bin", false, "../dc/data"), "/work/dc/data", kEnv},
                      DataDirCase{"EmptyEnvironmentIgnored", context("/usr/bin", false, ""),
                                  "/home/op/.local/share/nimbrel/data", kUser},
                      DataDirCase{"NoHomeAnywhere", context("/usr/bin", false, {}, {}, ""),
                                  "/usr/bin/data", kBeside},
                      // "/usrdata" is not below "/usr"
                      DataDirCase{"PrefixIsNotAParent", context("/usrdata/bin", true),
                                  "/usrdata/bin/data", kBeside}),
    [](const auto& info) { return std::string(info.param.name); });

// Paths are compared by whole components after ".." is resolved: "/usr/bin/../lib" counts as
// "/usr/lib", and "/usr/../home/op" as "/home/op". "/" matches only as itself, or every absolute
// path would be a system directory.
TEST(SystemDir, InstalledSoftwarePlacesOnly) {
    for (const char* dir : {"/", "/usr", "/usr/", "/usr/bin", "/usr/local/bin", "/opt",
                            "/opt/x/bin", "/bin", "/sbin", "/lib64", "/etc", "/usr/bin/../lib"}) {
        EXPECT_TRUE(is_system_dir(dir)) << dir;
    }
    for (const char* dir : {"/home/op/nimbrel", "/srv/nimbrel", "/tmp", "/usrdata", "/optional",
                            "/var/tmp/build", "/usr/../home/op"}) {
        EXPECT_FALSE(is_system_dir(dir)) << dir;
    }
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// directory's 040755 comes back as 0755.
mode_t mode_of(const fs::path& path) {
    // Zeroed first, because a failed EXPECT does not return: the function then yields 0 instead of
    // an indeterminate value.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The user's data directory and every parent it creates are the user's alone, whatever the
// umask; a parent that exists keeps its mode.
TEST(CreateDataDir, UserDirectoriesAreCreatedPrivate) {
    testing::TempDir home;
    fs::create_directories(home.path() / ".local");
    // Set explicitly, since the mode create_directories() gives depends on the umask of whoever
    // runs the tests.
    fs::permissions(home.path() / ".local", fs::perms(0755));
    Paths p;
    p.DATA_DIR = (home.path() / ".local/share/nimbrel/data").string();
    p.DATA_DIR_SOURCE = DataDirSource::user_data_home;

    // With a umask of 0 nothing is masked off, so the 0700 checked below can only come from
    // create_data_dir() itself. The umask belongs to the whole process, so it is put back before
    // the checks.
    mode_t old_mask = ::umask(0);
    bool created = create_data_dir(p);
    ::umask(old_mask);

    EXPECT_TRUE(created);
    EXPECT_EQ(mode_of(home.path() / ".local"), 0755u);
    EXPECT_EQ(mode_of(home.path() / ".local/share"), 0700u);
    EXPECT_EQ(mode_of(home.path() / ".local/share/nimbrel"), 0700u);
    EXPECT_EQ(mode_of(p.DATA_DIR), 0700u);
    EXPECT_FALSE(create_data_dir(p));  // there already

    // Beside the executable it stays as it always was: the umask decides.
    Paths beside;
    // DATA_DIR_SOURCE keeps its initial value here, and the parent "build" is missing too, so it
    // has to be created as well.
    beside.DATA_DIR = (home.path() / "build/data").string();
    old_mask = ::umask(022);
    EXPECT_TRUE(create_data_dir(beside));
    ::umask(old_mask);
    // The usual 0777 less the umask: 0777 & ~022 = 0755.
    EXPECT_EQ(mode_of(beside.DATA_DIR), 0755u);
}

TEST(CreateDataDir, FailureThrows) {
    testing::TempDir base;
    fs::create_directories(base.path() / "file");
    // The temporary stream closes at the end of the statement. A regular file in the middle of the
    // path makes creation fail for root too, whom permission bits would not stop.
    std::ofstream(base.file("file/plain")) << "not a directory";
    Paths p;
    p.DATA_DIR = base.file("file/plain/data");
    p.DATA_DIR_SOURCE = DataDirSource::environment;
    EXPECT_THROW(create_data_dir(p), fs::filesystem_error);
}

// The stand-alone tool (no display needed) follows NIMBREL_DATA_DIR: the database goes there,
// in a private directory, and nothing is written beside the executable.
TEST(DataDirProcess, EnvironmentVariableMovesTheData) {
    testing::TempDir base;
    std::string tool = base.file("nimbrel-init-data");
    // The tool runs as a copy, so "beside the executable" means this temporary directory and the
    // last check can look for a stray "data" there.
    fs::copy_file(NIMBREL_INIT_DATA_EXE, tool);
    std::string data = base.file("elsewhere/data");
    testing::ChildProcess init(tool, "/", {{"NIMBREL_DATA_DIR", data}});
    EXPECT_EQ(init.wait_exit(60s), 0) << init.output();
    EXPECT_NE(init.output().find("[Nimbrel] 配置加载完成，数据库路径: " + data + "/datacenter.db"),
              std::string::npos)
        << init.output();
    EXPECT_TRUE(fs::exists(data + "/datacenter.db"));
    // A directory named by the environment is private too, not only one in the user's data home.
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_FALSE(fs::exists(base.file("data")));
}

// A developer's NIMBREL_DATA_DIR does not reach the programs the tests run.
TEST(DataDirProcess, TestsRunTheirCopiesOnTheirOwnData) {
    testing::TempDir base;
    std::string tool = base.file("nimbrel-init-data");
    fs::copy_file(NIMBREL_INIT_DATA_EXE, tool);
    const char* before = std::getenv("NIMBREL_DATA_DIR");
    // Copied before setenv(), which may invalidate the pointer from getenv(). The optional keeps
    // unset apart from empty, so that the right one is restored.
    std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("NIMBREL_DATA_DIR", base.file("developers/data").c_str(), 1);
    testing::ChildProcess help(tool, "/", {}, {"--help"});
    int code = help.wait_exit(30s);
    // Restored before the checks and only after the child has ended, so later tests in this
    // process see the original environment.
    if (saved) {
        ::setenv("NIMBREL_DATA_DIR", saved->c_str(), 1);
    } else {
        ::unsetenv("NIMBREL_DATA_DIR");
    }
    EXPECT_EQ(code, 0);
    // The newline ends the match, so a longer path that merely starts with this one does not pass.
    EXPECT_NE(help.output().find("数据目录: " + base.file("data") + "\n"), std::string::npos)
        << help.output();
}

}  // namespace
}  // namespace nimbrel
