/*
 * Registers this device with a Core, either from the arguments of `pair` or through a dialogue on
 * the console. Each route works out a PairTarget and six digits, from discovery or typed text, and
 * hands them to the pair function in PairingServices. The standard services lead that call to
 * pair_command, which prepares the data folder and identity, runs the exchange and then saves
 * core.json. The command route returns a bad code or address as an error, while the dialogue
 * prints it and returns nothing, so its caller learns the outcome only from core.json.
 */
#include "output/main/pair_command.h"

#include "output/config/data_files.h"
#include "output/config/identity.h"
#include "output/net/address.h"
#include "output/net/pair_exchange.h"
#include "output/net/runtime.h"
#include "output/net/text_filters.h"
#include "support/text.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <istream>
#include <ostream>
#include <system_error>

namespace veltaro_output::main {
namespace {

namespace fs = std::filesystem;

constexpr auto kDiscoveryTime = std::chrono::seconds(3);

// Usage and error texts have no final line feed, because whoever prints the error adds it, as
// first_run_pairing does with kCodeNotSixDigits.
constexpr std::string_view kPairUsage = "쓰는 법: veltaro-output pair [주소] <6자리 코드>";
constexpr std::string_view kCodeNotSixDigits = "코드는 숫자 6자리예요";
constexpr std::string_view kFoundOne = "찾음: {} ({})\n";
constexpr std::string_view kFoundNone =
    "Core를 찾지 못했어요. 주소를 함께 적어 주세요: veltaro-output pair 192.168.0.90 123456";
constexpr std::string_view kFoundSeveral = "Core가 여럿 있어요. 주소를 함께 적어 주세요:\n";
constexpr std::string_view kPaired =
    "PC·폰 앱의 재생 기기 목록에 보여요. 켜 두려면 `veltaro-output run`을 실행해 두세요 (서비스로 설치했으면 이미 "
    "돌고 있어요).\n";
constexpr std::string_view kRegistered = "{}에 \"{}\"(으)로 등록했어요.\n";

constexpr std::string_view kFirstRunSearching = "아직 Core에 등록하지 않았어요. 같은 네트워크에서 Core를 찾는 중…\n";
constexpr std::string_view kNumberedCore = "  {}. {} ({})\n";
constexpr std::string_view kChoosePrompt = "번호를 고르거나 Core 주소를 입력하세요: ";
constexpr std::string_view kAddressPrompt = "Core를 찾지 못했어요. Core 주소를 입력하세요 (예: 192.168.0.90): ";
constexpr std::string_view kCodeHint =
    "Core 관리 페이지의 \"기기 연결 › 새 기기 연결\"(PC 앱은 설정 › 기기 연결)에 나오는 6자리 코드를 입력하세요.\n";
constexpr std::string_view kCodePrompt = "코드: ";
constexpr std::string_view kFirstRunPaired =
    "이제 PC·폰 앱의 재생 기기 목록에서 이 기기를 고르면 여기로 소리가 나요. 이 창을 닫으면 꺼져요.\n";

PairTarget target_of(const net::DiscoveredCore& core) { return {core.host, core.port}; }

// The length test runs on what net::keep_digits leaves, not on the typed text, and that filtered
// text is what goes on to the Core.
std::optional<std::string> six_digits(std::string_view typed) {
    std::string digits = net::keep_digits(typed);
    if (digits.size() != 6) return std::nullopt;
    return digits;
}

// An optional "+" and then digits only, within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_choice(std::string_view text) {
    // std::from_chars accepts no leading plus sign, so it has to go first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

support::Result<PairTarget> parse_target(std::string_view typed) {
    auto address = net::parse_core_address(typed);
    if (!address) return std::unexpected(address.error());
    return PairTarget{address->host, address->port};
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const std::string_view kSearchingForCores = "같은 네트워크에서 Core를 찾는 중…\n";

std::vector<net::DiscoveredCore> discover_nearby_cores() { return net::discover_cores(kDiscoveryTime); }

PairingServices standard_pairing_services(const fs::path& data_dir, std::ostream& out, std::ostream* warnings) {
    // The pair function owns a copy of the folder path but refers to the streams, so `out` and
    // `warnings` must outlive the returned services.
    return PairingServices{
        discover_nearby_cores,
        [data_dir, &out, warnings](const PairTarget& target, std::string_view digits) {
            return pair_command(data_dir, target, digits, out, warnings);
        },
    };
}

support::Status pair_from_command_line(const CommandContext& context) {
    return pair_from_command_line(context.args, context.out,
                                  standard_pairing_services(context.data_dir, context.out, &context.err));
}

support::Status pair_from_command_line(std::span<const std::string> args, std::ostream& out,
                                       const PairingServices& services) {
    // The code is the last argument in both forms, so args.back() finds it with or without an
    // address before it.
    if (args.empty() || args.size() > 2) return support::fail(std::string(kPairUsage));
    // The code is judged before the address, so a bad code is reported even beside a bad address.
    auto digits = six_digits(args.back());
    if (!digits) return support::fail(std::string(kCodeNotSixDigits));

    PairTarget target;
    if (args.size() == 2) {
        auto parsed = parse_target(args.front());
        if (!parsed) return std::unexpected(parsed.error());
        target = std::move(*parsed);
    } else {
        // Flushed because the search that follows takes seconds, and the line should be on screen
        // meanwhile.
        out << kSearchingForCores << std::flush;
        auto cores = services.discover();
        if (cores.empty()) return support::fail(std::string(kFoundNone));
        // With several Cores the command does not choose: it fails with the list, and the user
        // runs it again with an address.
        if (cores.size() > 1) {
            std::string text(kFoundSeveral);
            auto lines = format_core_list(cores);
            // Line feeds go between the entries, so the error text ends without one.
            for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
            return support::fail(std::move(text));
        }
        out << fmt::format(kFoundOne, cores.front().name, net::format_host_port(cores.front().host, cores.front().port));
        target = target_of(cores.front());
    }

    if (auto paired = services.pair(target, *digits); !paired) return paired;
    out << kPaired;
    return {};
}

support::Status pair_command(const fs::path& data_dir, const PairTarget& target, std::string_view digits,
                             std::ostream& out, std::ostream* warnings) {
    // The folder comes before the exchange, so one that cannot be created stops the pairing while
    // the Core still knows nothing of it.
    if (auto made = config::create_data_dir(data_dir); !made) return std::unexpected(made.error());

    auto identity = config::load_or_create_identity(data_dir, warnings);
    if (!identity) return std::unexpected(identity.error());
    std::string device_name = config::device_display_name(config::load_settings(data_dir));

    auto runtime = net::build_runtime();
    if (!runtime) return std::unexpected(runtime.error());
    net::PairingDevice device{identity->device_id(), device_name, identity->public_key()};
    auto result = net::pair_with_core_blocking(**runtime, target.host, target.port, std::string(digits), device);
    if (!result) return std::unexpected(result.error());

    // Host and port are the ones the caller gave, so a typed host name is stored as a name; the
    // id, name and fingerprint come from the Core's answer.
    config::CoreRecord record{result->core_id, result->name, target.host, target.port, result->fingerprint, {}, {}};
    // The Core has registered the device, but without core.json this device would not know it.
    if (auto saved = config::save_core_record(data_dir, record); !saved) return saved;

    out << fmt::format(kRegistered, result->name, device_name);
    return {};
}

void first_run_pairing(const fs::path& data_dir) {
    // No warnings stream is passed: `run` has set up its log before it opens this dialogue.
    first_run_pairing(std::cin, std::cout, standard_pairing_services(data_dir, std::cout));
}

void first_run_pairing(std::istream& in, std::ostream& out, const PairingServices& services) {
    out << kFirstRunSearching << std::flush;
    auto cores = services.discover();

    PairTarget target;
    // A single Core is taken without asking. With none the numbered list is empty, and the same
    // prompt code asks for an address instead.
    if (cores.size() == 1) {
        out << fmt::format(kFoundOne, cores.front().name, net::format_host_port(cores.front().host, cores.front().port));
        target = target_of(cores.front());
    } else {
        for (std::size_t i = 0; i < cores.size(); ++i) {
            out << fmt::format(kNumberedCore, i + 1, cores[i].name, net::format_host_port(cores[i].host, cores[i].port));
        }
        auto answer = prompt_line(cores.empty() ? kAddressPrompt : kChoosePrompt, in, out);
        if (!answer || answer->empty()) return;
        // The list counts from 1: of three Cores, "2" picks cores[1]. A number outside the list,
        // such as "4", is parsed as an address instead, and as it has no colon it becomes a host
        // name with the default port. The lower bound keeps 0 from wrapping the index.
        if (auto choice = parse_choice(*answer); choice && *choice >= 1 && *choice <= cores.size()) {
            target = target_of(cores[*choice - 1]);
        } else if (auto parsed = parse_target(*answer)) {
            target = std::move(*parsed);
        } else {
            // An unreadable address ends the dialogue, unlike a bad code, which is asked for again
            // below.
            out << parsed.error().text << '\n';
            return;
        }
    }

    out << kCodeHint;
    // A malformed code or a failed pairing asks again with the same target, so the search is not
    // repeated. The ways out are success, an empty line and the end of the input; without the test
    // for the last, a closed input would keep this loop spinning.
    while (true) {
        auto answer = prompt_line(kCodePrompt, in, out);
        if (!answer || answer->empty()) return;
        auto digits = six_digits(*answer);
        if (!digits) {
            out << kCodeNotSixDigits << '\n';
            continue;
        }
        if (auto paired = services.pair(target, *digits); !paired) {
            out << paired.error().text << '\n';
            continue;
        }
        out << kFirstRunPaired;
        return;
    }
}

std::optional<std::string> prompt_line(std::string_view prompt) { return prompt_line(prompt, std::cin, std::cout); }

std::optional<std::string> prompt_line(std::string_view prompt, std::istream& in, std::ostream& out) {
    out << prompt;
    out.flush();
    out.clear();  // a console that cannot be flushed still lets us read the answer
    std::string line;
    // getline fails only if it extracts nothing at all, so "123456" ended by Ctrl-D still counts
    // as an answer. A blank line succeeds and gives an empty string rather than nullopt.
    const bool answered = static_cast<bool>(std::getline(in, line));
    // Ended by Ctrl-D, the answer has no line feed of its own: what follows starts on a new line.
    if (in.eof()) out << '\n';
    if (!answered) return std::nullopt;
    // The trimmed text is a view into `line`, so it is copied before `line` goes out of scope.
    return std::string(support::trim_unicode(line));
}

std::vector<std::string> format_core_list(std::span<const net::DiscoveredCore> cores) {
    std::vector<std::string> lines;
    for (const auto& core : cores) lines.push_back(fmt::format("  {}  {}", net::format_host_port(core.host, core.port), core.name));
    return lines;
}

}  // namespace veltaro_output::main
