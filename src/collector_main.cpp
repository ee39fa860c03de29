// nimbrel-collector: the service that collects without a window (app/collector.hpp).
#include <fmt/format.h>
#include <stdlib.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/collector.hpp"
#include "config.hpp"
#include "utils/command_line.hpp"

// Pulls the data directory option out of the arguments, hands it on through the environment
// variable, lets the shared command line answer what remains, and otherwise runs the collector and
// returns its exit code. The variable has to be set before anything calls paths(), because that
// computes its result once and keeps it.
int main(int argc, char* argv[]) {
    using namespace nimbrel;
    // "--data-dir DIR" (or "--data-dir=DIR") names the data directory as NIMBREL_DATA_DIR
    // does, before anything reads the paths; the rest is the programs' common command line.
    constexpr std::string_view kDataDir = "--data-dir";
    std::vector<std::string_view> rest;
    const std::vector<std::string_view> args = command_line::arguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string dir;
        if (arg == kDataDir) {
            // The value is the next argument, and a missing or empty one ends the program with
            // code 2 before the collector starts.
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                std::cerr << "nimbrel-collector: --data-dir 需要一个目录\n";
                return 2;
            }
            dir = std::string(args[++i]);
        } else if (arg.starts_with(std::string(kDataDir) + "=")) {
            // The extra 1 skips the equals sign: "--data-dir=/srv/x" is cut after 11 characters,
            // leaving "/srv/x".
            dir = std::string(arg.substr(kDataDir.size() + 1));
            if (dir.empty()) {
                std::cerr << "nimbrel-collector: --data-dir 需要一个目录\n";
                return 2;
            }
        } else {
            rest.push_back(arg);
            continue;
        }
        ::setenv(DATA_DIR_VARIABLE, dir.c_str(), 1);
    }
    // A lambda, so the directory is worked out only when called, after the loop has set the
    // variable.
    auto usage = [] {
        return command_line::Usage{
            "nimbrel-collector",
            "不带参数运行时作为采集服务运行（无窗口）：采集、汇总、巡检、自愈、通知与自动清理；\n"
            "“--data-dir 目录”指定数据目录，与环境变量 NIMBREL_DATA_DIR 相同。",
            choose_data_dir(data_dir_context()).dir};
    };
    if (auto code = command_line::answer(
            rest, fmt::format("nimbrel-collector ({} {})", APP_NAME, APP_VERSION), usage,
            std::cout, std::cerr)) {
        return *code;
    }
    return app::run_collector();
}
