// Checks on database files offered for a restore.
#pragma once

#include <string>

namespace nimbrel {

// True when `path` is an SQLite database holding a `devices` table (a Nimbrel database).
// Opens the file read-only and changes nothing; false for a missing file, a file that is not
// a database, or a database of another program. Any thread.
bool is_nimbrel_database(const std::string& path);

}  // namespace nimbrel
