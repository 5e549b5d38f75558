// The commands that need only the data folder, set and status, with their helpers; set's device
// check reaches the endpoint list through device_commands.
#include "output/config/data_files.h"
#include "output/main/commands.h"
#include "output/main/device_commands.h"
#include "output/net/address.h"
#include "support/text.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <ostream>

namespace veltaro_output::main {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadDenied =
    "{}을(를) 읽을 권한이 없어요. 서비스로 설치했으면 명령 앞에 sudo를 붙여 주세요 (예: sudo veltaro-output status).";
constexpr std::string_view kOnOffWanted = "on 또는 off로 적어 주세요";
constexpr std::string_view kSetUsage = "쓰는 법: veltaro-output set <name|device|exclusive|dsd-dop|upsample> <값>";
constexpr std::string_view kHzWanted = "Hz로 적어 주세요 (예: 192000) 또는 off";
constexpr std::string_view kUpsampleRange = "업샘플링 상한은 88200~768000 Hz예요";
constexpr std::string_view kUnknownKey = "모르는 항목이에요: {}";
constexpr std::string_view kSaved = "저장했어요. 재생 중이면 다음 곡부터 적용돼요{}.\n";
constexpr std::string_view kSavedNameNote = " (이름은 켜져 있으면 몇 초 안에 다시 연결하며 바뀌어요)";
// set rewrites the whole file: a hand-edited file it cannot read would lose its other settings.
constexpr std::string_view kSettingsNotKept =
    "{}을(를) 읽지 못했어요: {}. 다른 설정을 잃지 않도록 바꾸지 않았어요. 파일을 고치거나 지운 뒤 다시 해 주세요.";
constexpr std::string_view kSettingsInvalid = "올바른 설정 파일이 아니에요";
constexpr std::string_view kNoCore = "등록한 Core: 없음 (veltaro-output pair <6자리 코드>)\n";

constexpr std::size_t kNameMaxScalars = 64;
// Both bounds are accepted values. Zero lies outside them and stands for upsampling switched off.
constexpr std::uint32_t kUpsampleMin = 88200;
constexpr std::uint32_t kUpsampleMax = 768000;

// Turns the typed limit into Hz, with 0 for off. The whole text has to be one decimal number:
// "192000" and "+192000" give 192000, while "192000Hz" stops the parser before the end and fails.
support::Result<std::uint32_t> parse_upsample(std::string_view value) {
    if (value == "off") return 0u;
    std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
    std::uint32_t hz = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), hz);
    // The empty test has to come first, since front() on an empty view is undefined. The digit
    // test refuses a second sign, as in "++96000", where one plus is already removed. A number too
    // large for 32 bits, such as 4294967296, sets `error` and gets the Hz message, not the range
    // one.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9' || error != std::errc() ||
        end != digits.data() + digits.size()) {
        return support::fail(std::string(kHzWanted));
    }
    // A typed "0" passes here and means the same as "off"; 44100 is refused.
    if (hz != 0 && (hz < kUpsampleMin || hz > kUpsampleMax)) return support::fail(std::string(kUpsampleRange));
    return hz;
}

// The settings that set starts from; refuses a file that exists but cannot be read or parsed.
support::Result<config::Settings> settings_to_change(const fs::path& data_dir) {
    fs::path path = data_dir / "output.json";
    auto text = config::read_file(path);
    if (!text) {
        // Only a missing file counts as a fresh start with default settings. Any other read error
        // stops the command, because saving defaults plus one change would wipe what the file
        // holds.
        if (text.error() == std::errc::no_such_file_or_directory) return config::Settings{};
        return support::fail(fmt::format(kSettingsNotKept, path.string(), text.error().message()));
    }
    if (support::trim(*text).empty()) return config::Settings{};  // nothing there to lose
    auto settings = config::parse_settings(*text);
    if (!settings) return support::fail(fmt::format(kSettingsNotKept, path.string(), kSettingsInvalid));
    return *settings;
}

std::string_view on_off_word(bool on) { return on ? "켬" : "끔"; }

}  // namespace

support::Status check_readable(const fs::path& data_dir) {
    for (const char* name : {"core.json", "output.json"}) {
        fs::path path = data_dir / name;
        auto text = config::read_file(path);
        // Other read errors pass, a missing file among them, so a data folder that is still empty
        // counts as readable.
        if (!text && (text.error() == std::errc::permission_denied ||
                      text.error() == std::errc::operation_not_permitted)) {
            return support::fail(fmt::format(kReadDenied, path.string()));
        }
    }
    return {};
}

support::Result<bool> parse_on_off(std::optional<std::string_view> text) {
    if (text) {
        // Only the ASCII words need folding: "ON" becomes "on", and the Korean words are compared
        // as typed. A missing word falls through to the same error as an unknown one.
        std::string word = support::ascii_lower(*text);
        if (word == "on" || word == "1" || word == "true" || word == "켬" || word == "켜기") return true;
        if (word == "off" || word == "0" || word == "false" || word == "끔" || word == "끄기") return false;
    }
    return support::fail(std::string(kOnOffWanted));
}

support::Status set_command(const CommandContext& context) { return set_command(context, list_system_devices); }

support::Status set_command(const CommandContext& context, const DeviceLister& list_devices) {
    // Counts arguments, not their content: `set device ""` has two and goes on with an empty
    // value, which selects the default device.
    if (context.args.size() < 2) return support::fail(std::string(kSetUsage));
    const std::string& key = context.args[0];
    // Joins all words after the key, so `set name Living Room` works without quotes. It also means
    // `set exclusive on now` is read as "on now" and refused, not cut to "on".
    std::string value = fmt::format("{}", fmt::join(context.args.subspan(1), " "));

    // The value is checked before the file is touched; the change is applied to the file as it is
    // once no other save can come between reading it and writing it back.
    std::function<void(config::Settings&)> change;
    if (key == "name") {
        // Trimming comes before the cut, so blanks at the front use up none of the 64 places.
        change = [name = support::first_scalars(support::trim_unicode(value), kNameMaxScalars)](config::Settings& s) {
            s.name = name;
        };
    } else if (key == "device") {
        // The default device is stored as an empty string, which status_command turns back into
        // words.
        std::string device = (value == "기본" || value == "default") ? std::string() : value;
        // "null" is the silent output, never an endpoint.
        if (!device.empty() && device != "null") check_device_listed(device, context.err, list_devices);
        change = [device](config::Settings& s) { s.device = device; };
    } else if (key == "exclusive" || key == "dsd-dop") {
        auto on = parse_on_off(value);
        if (!on) return std::unexpected(on.error());
        // One branch serves both switches: the lambda keeps the parsed value and which field it
        // belongs to.
        change = [on = *on, exclusive = key == "exclusive"](config::Settings& s) {
            (exclusive ? s.exclusive : s.dsd_dop) = on;
        };
    } else if (key == "upsample") {
        auto hz = parse_upsample(value);
        if (!hz) return std::unexpected(hz.error());
        change = [hz = *hz](config::Settings& s) { s.upsample = hz; };
    } else {
        return support::fail(fmt::format(kUnknownKey, key));
    }

    // Has to stay ahead of settings_to_change: with the read first, a save by another process
    // could land in between and be overwritten by the commit below.
    auto update = config::begin_update(context.data_dir / "output.json");
    if (!update) return std::unexpected(update.error());
    auto loaded = settings_to_change(context.data_dir);
    if (!loaded) return std::unexpected(loaded.error());
    config::Settings settings = std::move(*loaded);
    // Touches one field; the others go back with the values just read.
    change(settings);
    if (auto saved = update->commit(config::settings_json(settings)); !saved) return saved;
    context.out << fmt::format(kSaved, key == "name" ? kSavedNameNote : std::string_view());
    return {};
}

support::Status status_command(const CommandContext& context) {
    // Comes first because load_settings returns plain settings with no error to test, and a
    // missing Core record is printed as no registration, so a denied file has to be reported here.
    if (auto readable = check_readable(context.data_dir); !readable) return readable;
    config::Settings settings = config::load_settings(context.data_dir);
    std::ostream& out = context.out;
    out << "데이터 폴더: " << config::data_dir_text(context.data_dir) << '\n';
    out << "이름: " << config::device_display_name(settings) << '\n';
    // The view may point into `settings`, which lives until the function returns.
    out << "출력 장치: " << (settings.device.empty() ? std::string_view("기본 장치") : settings.device) << '\n';
    out << "독점 모드: " << on_off_word(settings.exclusive) << '\n';
    out << "DSD DoP: " << (settings.dsd_dop ? "켬" : "끔 (PCM으로 변환)") << '\n';
    if (settings.upsample != 0) {
        out << "업샘플링: " << settings.upsample << " Hz까지\n";
    } else {
        out << "업샘플링: 끔\n";
    }
    if (auto core = config::load_core_record(context.data_dir)) {
        out << "등록한 Core: " << core->name << " (" << net::format_host_port(core->host, core->port) << ")\n";
    } else {
        out << kNoCore;
    }
    return {};
}

}  // namespace veltaro_output::main
