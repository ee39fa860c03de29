/*
 * Answers the command line before a program starts its ordinary work. The arguments are first
 * gathered as views past the program name; answer then classifies them with parse and writes the
 * version line, the usage text or a complaint to the streams it was given. An empty result means
 * the caller goes on, while a number means the request is finished: 0 after an option, 2 after a
 * refusal.
 */
#include "utils/command_line.hpp"

#include <fmt/format.h>

#include "config.hpp"

namespace nimbrel::command_line {
namespace {

constexpr std::string_view kHelp = "--help";
constexpr std::string_view kVersion = "--version";

// Why the arguments are refused: the first one that is not an option, or too many of them.
std::string complaint(const std::vector<std::string_view>& args) {
    // Expects arguments that parse refused: if each one is a known option, as in "--help
    // --version", only their number can be wrong.
    for (std::string_view arg : args) {
        if (arg != kHelp && arg != kVersion) return fmt::format("无法识别的参数: {}", arg);
    }
    return "只能给出一个选项";
}

}  // namespace

Request parse(const std::vector<std::string_view>& args) {
    if (args.empty()) return Request::run;
    if (args.size() == 1 && args.front() == kHelp) return Request::help;
    if (args.size() == 1 && args.front() == kVersion) return Request::version;
    return Request::invalid;
}

std::string usage_text(const Usage& usage) {
    // The numbers follow the argument order below, from usage.program as {0} to DATA_DIR_VARIABLE
    // as {6}; an argument inserted between them shifts the later ones.
    return fmt::format(
        "用法: {0} [--help | --version]\n"
        "\n"
        "{1} {2}: {3}\n"
        "{4}\n"
        "\n"
        "选项:\n"
        "  --help       显示本说明并退出\n"
        "  --version    显示版本并退出\n"
        "\n"
        "数据目录: {5}\n"
        "  程序所在目录可写且不是系统目录（/usr、/opt 等）时，数据在其下的 data/；\n"
        "  否则在 $XDG_DATA_HOME/nimbrel/data（未设置时为 ~/.local/share/nimbrel/data）。\n"
        "\n"
        "环境变量:\n"
        "  {6}    数据目录，优先于上述规则\n",
        usage.program, APP_NAME, APP_VERSION, APP_DESCRIPTION, usage.purpose, usage.data_dir,
        DATA_DIR_VARIABLE);
}

std::optional<int> answer(const std::vector<std::string_view>& args, std::string_view version_line,
                          const std::function<Usage()>& usage, std::ostream& out,
                          std::ostream& err) {
    switch (parse(args)) {
        case Request::run:
            return std::nullopt;
        case Request::version:
            out << version_line << '\n' << std::flush;
            return 0;
        case Request::help:
            out << usage_text(usage()) << std::flush;
            return 0;
        case Request::invalid:
            break;
    }
    Usage text = usage();
    err << text.program << ": " << complaint(args) << "\n\n" << usage_text(text) << std::flush;
    return 2;
}

std::vector<std::string_view> arguments(int argc, const char* const argv[]) {
    std::vector<std::string_view> args;
    // The views point into argv and must not outlive it. With argc 0 or 1 the list stays empty,
    // which parse reads as run.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace nimbrel::command_line
