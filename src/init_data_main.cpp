// Stand-alone demo-data entry: create the tables, then regenerate the demonstration set.
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "database/init_data.hpp"
#include "database/init_db.hpp"

int main() {
    using namespace nimbrel;
    int code = 1;
    if (init_database() && sources::seed_builtin_profiles(get_db())) {
        code = init_demo_data(true) ? 0 : 1;
    }
    get_db().close();
    return code;
}
