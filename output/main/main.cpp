#include "output/main/main.h"

#include "output/config/data_files.h"
#include "output/main/commands.h"
#include "output/main/device_commands.h"
#include "output/main/link_commands.h"
#include "output/main/pair_command.h"
#include "support/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <system_error>

namespace veltaro_output {
namespace main {
namespace {

constexpr std::string_view kVersionLine = "veltaro-output 1.1.76\n";
constexpr std::string_view kUnknownCommand = "모르는 명령이에요: {}\n\n{}";
constexpr std::string_view kUnknownOption = "모르는 옵션이에요: {}\n\n{}";
constexpr std::string_view kEmptyDataFolder = "--data 뒤에 폴더를 적어 주세요\n\n{}";
constexpr std::string_view kCommandUsageHead = "쓰는 법: veltaro-output [--data <폴더>]\n";
constexpr std::string_view kOutputFailed = "표준 출력에 쓰지 못했어요: {}";

// Exit code of a command line the command does not take (an unknown option), as Linux commands do.
constexpr int kUsageExitCode = 2;

// Which of a command's arguments may be options: a value word (set's name "-x-", upsample -1) is
// not one.
enum class OptionPlaces {
    None,      // help: it shows the whole usage whatever follows
    FirstOnly, // set: the key; the words after it are the value
    All,
};

struct CommandEntry {
    std::string_view name;
    std::array<std::string_view, 2> aliases;
    Command run;
    bool uses_data_dir;  // help, version and licenses run without a data folder
    OptionPlaces option_places;
};

// Compared exactly: "Status" or "RUN" are unknown commands. `run` is also the command when no
// argument remains.
constexpr std::array<CommandEntry, 11> kCommands{{
    {"run", {}, run_command, true, OptionPlaces::All},
    {"pair", {}, pair_from_command_line, true, OptionPlaces::All},
    {"find", {}, find_command, true, OptionPlaces::All},
    {"devices", {}, devices_command, true, OptionPlaces::All},
    {"set", {}, set_command, true, OptionPlaces::FirstOnly},
    {"status", {}, status_command, true, OptionPlaces::All},
    {"unpair", {}, unpair_command, true, OptionPlaces::All},
    {"autostart", {}, autostart_command, true, OptionPlaces::All},
    {"version", {"--version", "-V"}, version_command, false, OptionPlaces::All},
    {"licenses", {}, licenses_command, false, OptionPlaces::All},
    {"help", {"--help", "-h"}, help_command, false, OptionPlaces::None},
}};

const CommandEntry* command_named(std::string_view word) {
    for (const auto& entry : kCommands) {
        if (entry.name == word) return &entry;
        for (auto alias : entry.aliases) {
            if (!alias.empty() && alias == word) return &entry;  // an unused slot is no alias of ""
        }
    }
    return nullptr;
}

bool is_help_option(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// The first argument that looks like an option the command does not take. A stray "--data" at the
// end is the program's own option without its folder, an ignored argument.
std::optional<std::string_view> unknown_option(const CommandEntry& entry, std::span<const std::string> args) {
    if (entry.option_places == OptionPlaces::None) return std::nullopt;
    if (entry.option_places == OptionPlaces::FirstOnly) args = args.first(std::min<std::size_t>(args.size(), 1));
    for (const auto& arg : args) {
        if (arg.size() > 1 && arg.front() == '-' && arg != "--data") return arg;
    }
    return std::nullopt;
}

// A command's lines of the usage text (its own line and those indented under it), under a head.
std::string command_usage(const CommandEntry& entry) {
    if (entry.name == "help") return std::string(kUsage);
    std::string usage(kCommandUsageHead);
    const std::string own = "  " + std::string(entry.name);
    bool inside = false;
    for (std::string_view rest = kUsage; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with(own) && (line.size() == own.size() || line[own.size()] == ' ')) {
            inside = true;
        } else if (!(inside && line.starts_with("   "))) {
            inside = false;
        }
        if (inside) usage.append(line).append("\n");
    }
    usage.pop_back();  // as the whole usage text, it has no line feed at its end
    return usage;
}

}  // namespace

Options scan_options(std::vector<std::string>& args) {
    Options options;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg == "-v" || arg == "--verbose") {
            options.verbose = true;
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (arg == "--background") {
            options.background = true;
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (arg == "--data" && i + 1 < args.size()) {
            options.data = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        } else {
            ++i;
        }
    }
    return options;
}

int dispatch(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
    Options options = scan_options(args);
    std::string word = args.empty() ? std::string("run") : args.front();
    std::span<const std::string> command_args(args);
    if (!command_args.empty()) command_args = command_args.subspan(1);
    const CommandEntry* entry = command_named(word);

    support::Status result;
    if (entry && std::ranges::any_of(command_args, is_help_option)) {
        // Asking for help changes nothing, whatever else the line says.
        out << command_usage(*entry) << '\n';
    } else if (auto option = entry ? unknown_option(*entry, command_args) : std::nullopt) {
        err << fmt::format(kUnknownOption, *option, command_usage(*entry)) << '\n';
        err.flush();
        return kUsageExitCode;
    } else if (!entry) {
        result = support::fail(fmt::format(kUnknownCommand, word, kUsage));
    } else if (!entry->uses_data_dir) {
        result = entry->run(CommandContext{entry->name, {}, options, command_args, out, err});
    } else if (options.data && options.data->empty()) {
        // It would be the current folder, wherever the command happens to be typed.
        result = support::fail(fmt::format(kEmptyDataFolder, kUsage));
    } else if (auto data_dir = config::resolve_data_dir(options.data); !data_dir) {
        result = std::unexpected(data_dir.error());
    } else {
        result = entry->run(CommandContext{entry->name, *data_dir, options, command_args, out, err});
    }
    // A result that never reached its reader (`status > /dev/full`) is no success.
    if (!out.flush() && result) result = support::fail(fmt::format(kOutputFailed, std::system_category().message(errno)));
    if (!result) {
        err << result.error().text << '\n';
        err.flush();
        return 1;
    }
    return 0;
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const auto& entry : kCommands) names.push_back(entry.name);
    return names;
}

support::Status help_command(const CommandContext& context) {
    context.out << kUsage << '\n';
    return {};
}

support::Status version_command(const CommandContext& context) {
    context.out << kVersionLine;
    return {};
}

}  // namespace main

int main_dispatch(int argc, char** argv) {
    support::open_closed_standard_streams();
    // A reader that went away (`licenses | head`) makes writes fail with EPIPE, which every writer
    // ignores; the signal would end the process instead, `run` included.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return main::dispatch(std::move(args), std::cout, std::cerr);
}

}  // namespace veltaro_output
