// Stand-alone demo-data entry: create the tables, then regenerate the demonstration set.
#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "config.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "database/init_data.hpp"
#include "database/init_db.hpp"
#include "utils/command_line.hpp"
#include "utils/console.hpp"

int main(int argc, char* argv[]) {
    using namespace nimbrel;
    // It clears every table: an argument it does not know must never get that far.
    auto usage = [] {
        return command_line::Usage{"nimbrel-init-data",
                                   "不带参数运行时创建数据表，清空所有表后重新生成演示数据。",
                                   choose_data_dir(data_dir_context()).dir};
    };
    // A returned value is the exit code for a run that ends here, before the data directory is
    // created or the database touched; an empty one lets the run go on.
    if (auto code =
            command_line::answer(command_line::arguments(argc, argv),
                                 fmt::format("nimbrel-init-data ({} {})", APP_NAME, APP_VERSION),
                                 usage, std::cout, std::cerr)) {
        return *code;
    }
    try {
        if (create_data_dir(paths())) {
            console::print("[数据库] 已创建数据目录: {}", paths().DATA_DIR);
        }
    } catch (const std::filesystem::filesystem_error& e) {
        console::print_error_line(e.what());
        return 1;
    }
    int code = 1;
    // The && chain stops at the first failure, so init_demo_data runs only after both earlier
    // steps succeeded; otherwise code keeps its initial 1.
    if (init_database() && sources::seed_builtin_profiles(get_db())) {
        code = init_demo_data(true) ? 0 : 1;
    }
    // Success and failure both reach this close, because the outcome is carried in code instead of
    // being returned early.
    get_db().close();
    return code;
}
