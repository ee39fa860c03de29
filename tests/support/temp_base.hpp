// A fresh base directory per test, with the process-wide database pointed into it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace nimbrel::testing {

// Creates a unique temporary directory and removes it (with everything in it) at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Test fixture: a temporary base directory; the process-wide database (get_db) opens
// data/datacenter.db inside it. With `with_schema`, the tables are created first.
class TempBaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the tables quietly.
    void create_schema();
    // Creates the tables and the demonstration data quietly.
    void create_demo_data();

    TempDir base_;
};

}  // namespace nimbrel::testing
