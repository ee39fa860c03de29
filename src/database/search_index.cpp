/*
 * Prepares keywords for the trigram index, collects candidate ids and fills the index for older
 * rows. The fill's progress is one number per table in search_fill: fill_step lowers it chunk by
 * chunk, and ready accepts a table once it is 0.
 */
#include "database/search_index.hpp"

#include <fmt/format.h>

#include "database/db_manager.hpp"
#include "database/migrations.hpp"

namespace nimbrel::search_index {

std::string phrase_query(std::string_view keyword) {
    std::string phrase = "\"";
    for (char c : keyword) {
        // The keyword 5" pipe becomes "5"" pipe", still one phrase.
        if (c == '"') phrase += '"';
        phrase += c;
    }
    phrase += '"';
    return phrase;
}

bool long_enough(std::string_view keyword) {
    std::size_t chars = 0;
    for (char c : keyword) {
        // Continuation bytes (10xxxxxx) belong to the character before them.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    }
    // Two Chinese characters take six bytes in UTF-8 but count as 2, so they are too short.
    return chars >= MIN_KEYWORD_CHARS;
}

bool ready(DatabaseManager& db, const SearchedTable& table) {
    if (schema_version(db) < 1) return false;
    std::optional<Row> row =
        db.query_one("SELECT unfilled_to FROM search_fill WHERE table_name = ?", {table.table});
    // A table with no search_fill row counts as not ready.
    return row && row->get_int("unfilled_to") == 0;
}

std::optional<std::string> ids_below(DatabaseManager& db, std::string_view candidates,
                                     const Params& params, std::int64_t cap) {
    Params bound = params;
    // The cap goes last because its placeholder follows those inside `candidates`, whose column
    // must be named id.
    bound.emplace_back(cap);
    std::optional<Row> row = db.query_one(
        fmt::format("SELECT json_group_array(id) AS ids, COUNT(*) AS cnt FROM ({} LIMIT ?)",
                    candidates),
        bound);
    // LIMIT stops the count at the cap, so reaching it means the list may be cut short. With a cap
    // of 20,000, 19,999 ids are returned and 20,000 give nothing; no match at all gives an empty
    // array, not nullopt.
    if (!row || row->get_int("cnt") >= cap) return std::nullopt;
    return row->get_text("ids");
}

bool fill_step(DatabaseManager& db, std::int64_t rows) {
    if (schema_version(db) < 1) return false;
    bool more = false;
    bool ok = db.transaction([&](Transaction& tx) {
        for (const SearchedTable& searched : SEARCHED_TABLES) {
            std::optional<Row> mark = tx.query_one(
                "SELECT unfilled_to FROM search_fill WHERE table_name = ?", {searched.table});
            std::int64_t top = mark ? mark->get_int("unfilled_to") : 0;
            if (top <= 0) continue;
            // The chunk: the newest `rows` rows at or below the mark.
            std::optional<Row> chunk = tx.query_one(
                fmt::format("SELECT MIN(id) AS low, COUNT(*) AS cnt FROM (SELECT id FROM {} "
                            "WHERE id <= ? ORDER BY id DESC LIMIT ?)",
                            searched.table),
                {top, rows});
            std::int64_t count = chunk ? chunk->get_int("cnt") : 0;
            // Fewer than asked: nothing is left below this chunk.
            std::int64_t below = count < rows ? 0 : chunk->get_int("low") - 1;
            tx.execute(fmt::format("INSERT INTO {0} (rowid, {1}) SELECT id, {1} FROM {2} "
                                   "WHERE id > ? AND id <= ?",
                                   searched.index, searched.columns, searched.table),
                       {below, top});
            // The mark moves in the same transaction as the insert, so a failure cannot leave rows
            // indexed but still marked as missing, or the reverse.
            tx.execute("UPDATE search_fill SET unfilled_to = ? WHERE table_name = ?",
                       {below, searched.table});
            more = true;  // whether anything is left shows at the next step
            // One chunk per call: a later table waits until those before it are complete.
            return;
        }
    });
    // `more` may already be set when the transaction fails, so `ok` has to hold too.
    return ok && more;
}

}  // namespace nimbrel::search_index
