// The write-ahead log's checkpoints run on the checkpointer's thread, whatever a commit's size;
// a commit checkpoints itself only when earlier commits left the backstop's worth uncopied.
#include "database/checkpointer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/raw_db.hpp"
#include "support/temp_base.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

class CheckpointerTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        path_ = (base_.path() / "log.db").string();
        writer_ = std::make_unique<testing::RawDb>(path_,
                                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(writer_->exec("PRAGMA journal_mode = WAL"));
        ASSERT_TRUE(writer_->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)"));
    }

    // One commit of `rows` rows of 3,000 bytes: about a page each.
    bool commit_rows(int rows) {
        return writer_->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(rows) + ") INSERT INTO t (b) SELECT randomblob(3000) FROM n");
    }

    static bool wait_for(const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::string path_;
    std::unique_ptr<testing::RawDb> writer_;
};

// A commit ten times the backstop: the thread copies it, the commit did not.
TEST_F(CheckpointerTest, ACommitLargerThanTheBackstopLeavesTheCopyToTheThread) {
    Checkpointer checkpointer(writer_->db, path_, {.wake_pages = 4, .backstop_pages = 16});
    ASSERT_TRUE(commit_rows(160));
    EXPECT_EQ(checkpointer.backstop_checkpoints(), 0);
    EXPECT_TRUE(wait_for([&] { return checkpointer.checkpoints() >= 1; }));
    // Once the thread has copied the whole log, the next large commit is again its alone.
    checkpointer.wait_caught_up(30s);
    ASSERT_TRUE(commit_rows(160));
    EXPECT_EQ(checkpointer.backstop_checkpoints(), 0);
    checkpointer.stop();
}

// A reader that keeps the log from being copied: the thread cannot catch up, and the commit
// after one that left the backstop's worth checkpoints itself.
TEST_F(CheckpointerTest, ACommitAfterTheThreadFellBehindChecksTheLogItself) {
    Checkpointer checkpointer(writer_->db, path_, {.wake_pages = 4, .backstop_pages = 16});
    testing::RawDb reader(path_);
    ASSERT_TRUE(reader.exec("BEGIN"));
    ASSERT_EQ(reader.scalar("SELECT COUNT(*) FROM t"), 0);
    ASSERT_TRUE(commit_rows(40));
    EXPECT_EQ(checkpointer.backstop_checkpoints(), 0);
    ASSERT_TRUE(commit_rows(1));
    EXPECT_EQ(checkpointer.backstop_checkpoints(), 1);
    ASSERT_TRUE(reader.exec("COMMIT"));
    checkpointer.stop();
}

}  // namespace
}  // namespace nimbrel
