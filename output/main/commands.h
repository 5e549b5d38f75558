#pragma once
// The command line: the options, the command table and the commands it runs.

#include "support/error.h"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro_output::main {

struct Options {
    bool verbose = false;     // -v, --verbose: only run uses it
    bool background = false;  // --background: only run uses it
    std::optional<std::string> data;
};

// Takes the options out of `args` wherever they stand; what remains is the command and its
// arguments. A "--data" with nothing after it stays as an ordinary argument.
Options scan_options(std::vector<std::string>& args);

// What a command gets: its name, the resolved data folder (empty for the commands that use none), the options, its own arguments (after the
// command word) and the two output channels.
struct CommandContext {
    std::string_view command;  // the table's name of the command, also when an alias was typed
    std::filesystem::path data_dir;
    Options options;
    std::span<const std::string> args;
    std::ostream& out;
    std::ostream& err;
};

// A command's failure is one text; main_dispatch writes it to standard error and exits with 1.
using Command = support::Status (*)(const CommandContext& context);

// Runs the command line (without the program's path) and returns the exit code: 0, 1 for a
// failure, 2 for an option the command does not take. "-h" or "--help" anywhere after a command
// shows its usage and runs nothing.
int dispatch(std::vector<std::string> args, std::ostream& out, std::ostream& err);

// The commands of the table by their names, in its order.
std::vector<std::string_view> command_names();

extern const std::string_view kUsage;

// The commands of the table; the commands that reach the audio devices or the network are
// declared in their own headers.
support::Status help_command(const CommandContext& context);
support::Status version_command(const CommandContext& context);
support::Status set_command(const CommandContext& context);
support::Status status_command(const CommandContext& context);
support::Status autostart_command(const CommandContext& context);
support::Status licenses_command(const CommandContext& context);

// Ok unless core.json or output.json of the data folder exists but may not be read.
support::Status check_readable(const std::filesystem::path& data_dir);

// "on"/"off" and their synonyms, ASCII letters in any case; no trimming.
support::Result<bool> parse_on_off(std::optional<std::string_view> text);

}  // namespace veltaro_output::main
