#pragma once
// Pairing from the command line: `pair [address] <code>` and the first-run dialogue that `run` offers
// on the console when no Core is registered. Both end in pair_command, which runs the exchange with
// the Core and writes core.json.

#include "output/main/commands.h"
#include "output/net/discovery.h"
#include "support/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro_output::main {

// Where to pair: the host as typed or as discovered (never a resolved address) and the port.
struct PairTarget {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const PairTarget&) const = default;
};

// What the pairing commands reach beyond the console; tests script both.
struct PairingServices {
    std::function<std::vector<net::DiscoveredCore>()> discover;  // DNS-SD for 3 s
    std::function<support::Status(const PairTarget& target, std::string_view digits)> pair;  // pair_command
};

// The line written before listening for Cores, and the listening itself (DNS-SD for 3 s); `find`
// shares both.
extern const std::string_view kSearchingForCores;
std::vector<net::DiscoveredCore> discover_nearby_cores();

// DNS-SD and pair_command on the data folder, printing to `out` (and warnings to `warnings`).
PairingServices standard_pairing_services(const std::filesystem::path& data_dir, std::ostream& out,
                                          std::ostream* warnings = nullptr);

// The `pair` command of the command table.
support::Status pair_from_command_line(const CommandContext& context);
support::Status pair_from_command_line(std::span<const std::string> args, std::ostream& out,
                                       const PairingServices& services);

// Pairs with the Core at `target` by the six digits and saves the registration. On success it has
// printed the registration line. Where no log is kept (`pair` on its own), `warnings` gets the
// warnings the log would.
support::Status pair_command(const std::filesystem::path& data_dir, const PairTarget& target, std::string_view digits,
                             std::ostream& out, std::ostream* warnings = nullptr);

// The dialogue on the console; every outcome simply returns.
void first_run_pairing(const std::filesystem::path& data_dir);
void first_run_pairing(std::istream& in, std::ostream& out, const PairingServices& services);

// Writes the prompt, reads one line and gives it without surrounding white space; nullopt at the
// end of the input or on a read failure.
std::optional<std::string> prompt_line(std::string_view prompt);
std::optional<std::string> prompt_line(std::string_view prompt, std::istream& in, std::ostream& out);

// "  host:port  name" for each Core.
std::vector<std::string> format_core_list(std::span<const net::DiscoveredCore> cores);

}  // namespace veltaro_output::main
