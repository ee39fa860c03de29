// The heal centre's queries: the newest open faults per status merged in one order, and the
// plans that keep them from sorting the whole table.
#include "core/queries/heal_queries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/db_manager.hpp"
#include "support/temp_base.hpp"

namespace nimbrel {
namespace {

class HealQueriesTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
    }
    std::int64_t add_fault(const Value& status, const std::string& created) {
        get_db().execute(
            "INSERT INTO fault_records (device_id, fault_type, status, created_at) "
            "VALUES (1, '散热故障', ?, ?)",
            {status, created});
        return *get_db().get_last_insert_id();
    }
    std::string plan(const std::string& sql, const Params& params) {
        std::string text;
        for (const Row& step : get_db().query("EXPLAIN QUERY PLAN " + sql, params)) {
            text += step.get_text("detail") + "\n";
        }
        return text;
    }
};

// Open means neither 已处理 nor 已忽略, whatever else the status says; a null status is not
// open (as NOT IN reads it). Newest first across the statuses, ties by the greater id.
TEST_F(HealQueriesTest, OpenFaultsAreTheNewestOfEveryOpenStatusInOneOrder) {
    std::int64_t a = add_fault("未处理", "2026-12-01 10:00:00");
    std::int64_t b = add_fault("处理中", "2026-12-03 10:00:00");
    std::int64_t c = add_fault("待复核", "2026-12-02 10:00:00");  // a status of an older build
    std::int64_t d = add_fault("未处理", "2026-12-03 10:00:00");  // ties with b: greater id first
    add_fault("已处理", "2026-12-09 10:00:00");
    add_fault("已忽略", "2026-12-09 10:00:00");
    add_fault(Value(), "2026-12-09 10:00:00");
    std::int64_t e = add_fault("", "2026-11-30 10:00:00");

    struct Case {
        std::size_t limit;
        std::vector<std::int64_t> ids;
        bool more;
    };
    for (const Case& k : {Case{10, {d, b, c, a, e}, false}, Case{5, {d, b, c, a, e}, false},
                          Case{4, {d, b, c, a}, true}, Case{1, {d}, true}}) {
        SCOPED_TRACE(k.limit);
        std::optional<heal_queries::OpenFaults> open = heal_queries::open_faults(k.limit);
        ASSERT_TRUE(open.has_value());
        std::vector<std::int64_t> ids;
        for (const Row& row : open->rows) ids.push_back(row.get_int("id"));
        EXPECT_EQ(ids, k.ids);
        EXPECT_EQ(open->more, k.more);
    }
    get_db().execute("UPDATE fault_records SET status = '已处理'");
    std::optional<heal_queries::OpenFaults> none = heal_queries::open_faults(500);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->rows.empty());
    EXPECT_FALSE(none->more);
}

// Each status hands out its newest records through the status index, and the heal log its
// newest entries through the time index: no sort of every record before the limit.
TEST_F(HealQueriesTest, QueriesReadIndexesInOrder) {
    std::string faults = plan(heal_queries::open_faults_sql(2), {"未处理", 501, "处理中", 501, 501});
    EXPECT_NE(faults.find("SEARCH f USING INDEX idx_fault_records_status (status=?)"),
              std::string::npos)
        << faults;
    // Only the merge of the two short lists is sorted.
    std::size_t sorts = 0;
    for (std::size_t at = faults.find("TEMP B-TREE"); at != std::string::npos;
         at = faults.find("TEMP B-TREE", at + 1)) {
        ++sorts;
    }
    EXPECT_LE(sorts, 2u) << faults;
    EXPECT_EQ(faults.find("SCAN f\n"), std::string::npos) << faults;

    std::string logs = plan(std::string(heal_queries::RECENT_HEAL_LOGS_SQL), {200});
    EXPECT_NE(logs.find("SCAN h USING INDEX idx_heal_logs_created_at"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("TEMP B-TREE"), std::string::npos) << logs;
}

}  // namespace
}  // namespace nimbrel
