// Substring search served by an index: an FTS5 table with the trigram tokenizer beside each
// searched table, holding the searched columns of every row (external content: the text stays
// in the table itself), kept in step by triggers (migrations.cpp creates both).
//
// A database from before the index gets it by a migration that creates the empty index and
// records that every row up to the table's greatest id is still missing ("unfilled"); new,
// changed and deleted rows above that mark reach the index through the triggers at once, and
// fill_step() indexes the older rows a chunk at a time, from the newest down, off the Tk
// thread. Until a table's index is complete (ready()), searches keep LIKE, so results never
// depend on the fill's progress.
//
// The index only finds candidates: a search still checks each candidate with its LIKE, so the
// results equal LIKE's exactly (the trigram tokenizer folds case beyond ASCII, LIKE does not).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/row.hpp"

namespace nimbrel {

class DatabaseManager;

namespace search_index {

// A searched table and its index.
struct SearchedTable {
    std::string_view table;    // one of TABLE_NAMES
    std::string_view index;    // the FTS5 table
    std::string_view columns;  // the searched columns, comma-separated
};

inline constexpr SearchedTable OPERATION_LOGS{"operation_logs", "operation_logs_search",
                                              "operation_content, operator"};
inline constexpr SearchedTable FAULT_RECORDS{"fault_records", "fault_records_search",
                                             "fault_desc, fault_type"};
inline constexpr SearchedTable SEARCHED_TABLES[] = {OPERATION_LOGS, FAULT_RECORDS};

// Trigrams need three characters: a shorter keyword matches nothing in the index, so it keeps
// LIKE (which then scans).
inline constexpr std::size_t MIN_KEYWORD_CHARS = 3;

// A keyword found in more rows than this is a common word: its newest matches lie close
// together, and walking the rows newest first with LIKE reaches a page's worth sooner than
// sorting every match by time (bench_log_settings, bench_alarm_page measure both).
inline constexpr std::int64_t MAX_INDEX_HITS = 20'000;

// The FTS5 query that matches `keyword` as one literal piece of text: a phrase in double
// quotes, a double quote in it doubled, so no character of the keyword is query syntax.
std::string phrase_query(std::string_view keyword);

// True when `keyword` is long enough to be looked up in the index (MIN_KEYWORD_CHARS code
// points).
bool long_enough(std::string_view keyword);

// True when every row of `table` is in its index. False on a database from before the index
// (schema version 0), while the fill runs, and on a failure. Any thread.
bool ready(DatabaseManager& db, const SearchedTable& table);

// The ids `candidates` (a SELECT of one id column taking `params`) gives, as a JSON array
// text for IDS_IN, when there are fewer than `cap`; nothing when there are more (or on a
// failure). Running the index query once and handing its ids on is cheaper than repeating it
// inside the list's statement (a phrase of common trigrams costs ~20 ms at 1,000,000 rows).
// Any thread.
std::optional<std::string> ids_below(DatabaseManager& db, std::string_view candidates,
                                     const Params& params, std::int64_t cap);

// "IN" followed by this, with the text of ids_below bound to it, is true for those ids.
inline constexpr std::string_view IDS_IN = "(SELECT value FROM json_each(?))";

// Indexes up to `rows` of the rows still missing from one table's index (the newest first),
// in one transaction. True when rows remain afterwards; false when every index is complete,
// on a database without the index, and on a failure (reported on the console). Any thread.
bool fill_step(DatabaseManager& db, std::int64_t rows);

}  // namespace search_index
}  // namespace nimbrel
