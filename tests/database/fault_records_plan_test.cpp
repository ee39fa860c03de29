// The hot queries over fault_records must seek or walk an index, never scan the table: it
// grows by every diagnosis that finds something.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/queries/fault_queries.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

// Judges a query by the access path SQLite picks, not by rows or time. EXPLAIN QUERY PLAN prepares
// a statement without running it, so empty tables are enough.
class FaultRecordsPlanTest : public testing::TempBaseTest {
  protected:
    // Joins the detail text of the plan's steps, one per line. The newline after each step is
    // needed by the checks: "SCAN f\n" matches a bare table scan, while "SCAN f USING INDEX ..."
    // does not contain it.
    std::string plan(const std::string& sql, const Params& params) {
        std::string text;
        for (const Row& step : get_db().query("EXPLAIN QUERY PLAN " + sql, params)) {
            text += step.get_text("detail") + "\n";
        }
        return text;
    }
};

// The list's statement as the alarm engine builds it, with the filters of a case.
std::string list_sql(const std::string& conditions) {
    // WHERE 1=1 lets each condition bring its own leading AND. The conditions' placeholders come
    // before that of LIMIT, so the row limit must be the last parameter.
    return "SELECT f.*, d.name AS device_name, d.device_type AS device_type "
           "FROM fault_records f LEFT JOIN devices d ON f.device_id = d.id WHERE 1=1" +
           conditions + " ORDER BY f.created_at DESC LIMIT ?";
}

TEST_F(FaultRecordsPlanTest, HotQueriesUseTheIndexesAlsoOnAnOlderDatabase) {
    {
        // A database from before the indexes: the tables only.
        console::Capture quiet;
        get_db().execute(CREATE_DEVICES_TABLE);
        get_db().execute(CREATE_FAULT_RECORDS_TABLE);
        ASSERT_TRUE(init_database());
    }
    // DATE() around the column rules out a range seek on a plain created_at index. The index
    // serves by its order instead: rows come newest first until the limit is full, which the plan
    // shows as SCAN ... USING INDEX.
    const std::string dates = " AND DATE(f.created_at) >= ? AND DATE(f.created_at) <= ?";
    const std::string keyword = " AND (f.fault_desc LIKE ? OR f.fault_type LIKE ?)";
    struct Case {
        const char* name;
        std::string sql;
        Params params;
        std::string must_use;  // part of the plan
    };
    // COVERING INDEX means the answer comes from the index without reading the table. A bracket
    // such as "(status=?)" demands a seek on that column; without one, a walk along the index is
    // enough.
    const std::vector<Case> cases{
        {"diagnosis: the open record of a type",
         "SELECT id FROM fault_records WHERE device_id = ? AND fault_type = ? AND status = ? "
         "ORDER BY id LIMIT 1",
         {1, "散热故障", "未处理"},
         "COVERING INDEX idx_fault_records_open (device_id=? AND fault_type=? AND status=?)"},
        {"list, default filters", list_sql(dates), {"2026-01-01", "2026-01-08", 500},
         "SCAN f USING INDEX idx_fault_records_created"},
        {"list, keyword", list_sql(dates + keyword),
         {"2026-01-01", "2026-01-08", "%网络%", "%网络%", 500},
         "SCAN f USING INDEX idx_fault_records_created"},
        {"list, status", list_sql(" AND f.status = ?" + dates),
         {"已处理", "2026-01-01", "2026-01-08", 500},
         "USING INDEX idx_fault_records_status (status=?)"},
        {"list, level", list_sql(" AND f.fault_level = ?" + dates),
         {"紧急", "2026-01-01", "2026-01-08", 500},
         "USING INDEX idx_fault_records_level (fault_level=?)"},
        {"list, device type", list_sql(" AND d.device_type = ?" + dates),
         {"服务器", "2026-01-01", "2026-01-08", 500},
         "SCAN f USING INDEX idx_fault_records_created"},
        {"today's count",
         "SELECT COUNT(*) AS cnt FROM fault_records WHERE DATE(created_at) = ?",
         {"2026-01-08"},
         "COVERING INDEX idx_fault_records_created"},
        {"pending count", "SELECT COUNT(*) AS cnt FROM fault_records WHERE status IN (?, ?)",
         {"未处理", "处理中"},
         "COVERING INDEX idx_fault_records_status (status=?)"},
        {"per level",
         "SELECT fault_level, COUNT(*) AS cnt FROM fault_records GROUP BY fault_level",
         {},
         "COVERING INDEX idx_fault_records_level"},
        {"per type", "SELECT fault_type, COUNT(*) AS cnt FROM fault_records GROUP BY fault_type",
         {},
         "COVERING INDEX idx_fault_records_type"},
        {"detail", std::string(fault_queries::FAULT_DETAIL_SQL), {1},
         "SEARCH f USING INTEGER PRIMARY KEY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = plan(c.sql, c.params);
        EXPECT_NE(text.find(c.must_use), std::string::npos) << text;
        // A scan of the table itself, or a sort of every match before the limit.
        EXPECT_EQ(text.find("SCAN fault_records\n"), std::string::npos) << text;
        // The list's plan names the table by its alias f, the counts by its full name, so both
        // spellings are looked for.
        EXPECT_EQ(text.find("SCAN f\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << text;
    }
}

// A rare keyword (fewer index hits than search_index::MAX_INDEX_HITS) is looked up: the
// search index and the named devices' records give the ids, which the list then reads by id
// and sorts; the other filters, made plain with "+", must not make the planner walk their
// indexes instead. The look-up of the ids serves from indexes too.
TEST_F(FaultRecordsPlanTest, RareKeywordsAreLookedUpInTheSearchIndex) {
    {
        console::Capture quiet;
        ASSERT_TRUE(init_database());
    }
    const std::string dates = " AND DATE(f.created_at) >= ? AND DATE(f.created_at) <= ?";
    // json_each turns one bound text such as [1,2,3] into rows, so the list of ids takes a single
    // placeholder at any length. The LIKE terms stay beside it: an id only makes a record a
    // candidate, its text still decides.
    const std::string lookup =
        " AND f.id IN (SELECT value FROM json_each(?)) AND (f.fault_desc LIKE ? ESCAPE '\\' OR "
        "f.fault_type LIKE ? ESCAPE '\\' OR d.name LIKE ? ESCAPE '\\')";
    const Params words{"[1,2,3]", "%戴尔-01%", "%戴尔-01%", "%戴尔-01%"};
    // Puts the parameters in placeholder order: head for the conditions before the look-up, then
    // the four of the look-up, then the limit. With two dates that makes 2 + 4 + 1 = 7 values.
    auto with = [&](Params head) {
        head.insert(head.end(), words.begin(), words.end());
        head.emplace_back(500);
        return head;
    };
    // A unary + leaves the value as it is but makes the column an expression, which an index on
    // that column does not match.
    const std::string log_sql =
        "SELECT id, operation_type, operation_content, operator, created_at FROM operation_logs "
        "WHERE 1=1 AND +operation_type = ? AND id IN (SELECT value FROM json_each(?)) AND "
        "(operation_content LIKE ? ESCAPE '\\' OR operator LIKE ? ESCAPE '\\') "
        "ORDER BY created_at DESC LIMIT ?";
    struct Case {
        const char* name;
        std::string sql;
        Params params;
        std::string must_use;
    };
    // The first two cases plan the look-up of the ids, the others the lists that read by them.
    // UNION ALL keeps an id that both halves give, so cnt counts hits, not distinct records; the
    // inner LIMIT caps both.
    const std::vector<Case> cases{
        {"alarm ids",
         "SELECT json_group_array(id) AS ids, COUNT(*) AS cnt FROM (SELECT rowid "
         "AS id FROM fault_records_search WHERE fault_records_search MATCH ? UNION "
         "ALL SELECT id FROM fault_records WHERE device_id IN (SELECT id FROM "
         "devices WHERE name LIKE ? ESCAPE '\\') LIMIT ?)",
         {"\"戴尔-01\"", "%戴尔-01%", 20000},
         "idx_fault_records_open (device_id=?)"},
        {"log ids",
         "SELECT json_group_array(id) AS ids, COUNT(*) AS cnt FROM (SELECT rowid AS "
         "id FROM operation_logs_search WHERE operation_logs_search MATCH ? LIMIT ?)",
         {"\"管理员\"", 20000},
         "VIRTUAL TABLE INDEX"},
        {"alarm list, keyword", list_sql(lookup), with({}), "INTEGER PRIMARY KEY (rowid=?)"},
        {"alarm list, keyword and dates", list_sql(dates + lookup),
         with({"2026-01-01", "2026-01-08"}), "INTEGER PRIMARY KEY (rowid=?)"},
        {"alarm list, keyword and status", list_sql(" AND +f.status = ?" + lookup),
         with({"已处理"}), "INTEGER PRIMARY KEY (rowid=?)"},
        {"alarm list, keyword and level", list_sql(" AND +f.fault_level = ?" + lookup),
         with({"紧急"}), "INTEGER PRIMARY KEY (rowid=?)"},
        {"log list, keyword and type",
         log_sql,
         {"诊断", "[1,2]", "%管理员%", "%管理员%", 1000},
         "INTEGER PRIMARY KEY (rowid=?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = plan(c.sql, c.params);
        EXPECT_NE(text.find(c.must_use), std::string::npos) << text;
        // Signs of a plan that starts somewhere else than at the ids. "SCAN f USING" is refused
        // here although the unfiltered list needs it. Sorting is not refused, since rows read by
        // id do not come in created_at order. The newline in "SCAN fault_records\n" lets a step on
        // fault_records_search pass.
        for (const char* walk :
             {"SCAN f\n", "SCAN f USING", "SCAN fault_records\n", "SCAN operation_logs\n",
              "SCAN operation_logs USING", "idx_fault_records_status", "idx_fault_records_level",
              "idx_fault_records_created", "idx_operation_logs_created_at"}) {
            EXPECT_EQ(text.find(walk), std::string::npos) << walk << "\n" << text;
        }
    }
}

}  // namespace
}  // namespace nimbrel
