#include "output/main/main.h"

#include "output/config/data_files.h"
#include "output/main/commands.h"
#include "output/main/device_commands.h"
#include "output/main/link_commands.h"
#include "output/main/pair_command.h"
#include "support/process.h"

#include <fmt/format.h>

#include <array>
#include <csignal>
#include <iostream>

namespace veltaro_output {
namespace main {
namespace {

constexpr std::string_view kVersionLine = "veltaro-output 1.1.76\n";
constexpr std::string_view kUnknownCommand = "모르는 명령이에요: {}\n\n{}";
constexpr std::string_view kEmptyDataFolder = "--data 뒤에 폴더를 적어 주세요\n\n{}";

struct CommandEntry {
    std::string_view name;
    std::array<std::string_view, 2> aliases;
    Command run;
};

// Compared exactly: "Status" or "RUN" are unknown commands. `run` is also the command when no
// argument remains.
constexpr std::array<CommandEntry, 11> kCommands{{
    {"run", {}, run_command},
    {"pair", {}, pair_from_command_line},
    {"find", {}, find_command},
    {"devices", {}, devices_command},
    {"set", {}, set_command},
    {"status", {}, status_command},
    {"unpair", {}, unpair_command},
    {"autostart", {}, autostart_command},
    {"version", {"--version", "-V"}, version_command},
    {"licenses", {}, licenses_command},
    {"help", {"--help", "-h"}, help_command},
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
    auto data_dir = config::resolve_data_dir(options.data);
    std::string word = args.empty() ? std::string("run") : args.front();
    std::span<const std::string> command_args(args);
    if (!command_args.empty()) command_args = command_args.subspan(1);

    support::Status result;
    if (options.data && options.data->empty()) {
        // It would be the current folder, wherever the command happens to be typed.
        result = support::fail(fmt::format(kEmptyDataFolder, kUsage));
    } else if (!data_dir) {
        result = std::unexpected(data_dir.error());
    } else if (const CommandEntry* entry = command_named(word)) {
        result = entry->run(CommandContext{entry->name, *data_dir, options, command_args, out, err});
    } else {
        result = support::fail(fmt::format(kUnknownCommand, word, kUsage));
    }
    out.flush();
    if (!result) {
        err << result.error().text << '\n';
        err.flush();
        return 1;
    }
    return 0;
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
