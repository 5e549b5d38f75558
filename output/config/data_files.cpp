/*
 * Chooses and checks the data folder, and loads and saves the two JSON records in it,
 * `output.json` and `core.json`. Saves go through `begin_update`, which opens an atomic save under
 * a lock, and `FileUpdate::commit`, which writes the bytes; `write_file_atomic` joins the two.
 * Loads treat a file they cannot read or parse as absent and answer with defaults or nothing,
 * while saves return a text for the user. Those texts come from `save_error_text`, which hands
 * folder and write failures on to `folder_error_text` and `io_error_text`.
 */
#include "output/config/data_files.h"

#include "output/config/record_json.h"
#include "platform/env.h"
#include "support/file_write.h"
#include "support/log.h"
#include "support/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

namespace veltaro_output::config {
namespace fs = std::filesystem;
using detail::Field;
using detail::OrderedJson;
using detail::read_value;

namespace {

constexpr std::string_view kTarget = "veltaro_output::config";
constexpr std::string_view kFolderName = "Veltaro Output";
constexpr std::string_view kFallbackName = "Veltaro Output";
constexpr std::string_view kNoFolder = "폴더가 없어요";
// Appended directly to a path, hence the leading colon.
constexpr std::string_view kWriteDenied = ": 쓸 권한이 없어요. 서비스로 설치했으면 앞에 sudo를 붙여 실행해 주세요.";
constexpr std::string_view kEmptyDataVariable = "VELTARO_OUTPUT_DATA가 비어 있어요. 폴더를 적거나 이 변수를 지워 주세요";
// Takes the link first, then the target it points to.
constexpr std::string_view kLinkTargetMissing = "{}: 링크가 가리키는 {}이(가) 없어요. 그 폴더를 만들거나 링크를 고쳐 주세요.";
constexpr std::string_view kCoreSaveFailed = "등록 정보를 저장하지 못함: {}";
constexpr std::string_view kSaveWaiting = "다른 veltaro-output이 {}을(를) 저장하고 있어 끝나기를 기다려요 ({}초까지)";
constexpr std::string_view kSaveGaveUp =
    "{}: 다른 veltaro-output이 {}초가 지나도록 이 파일을 저장하고 있어 저장하지 않았어요. 원래 파일은 그대로예요. "
    "멈춰 있는 veltaro-output이 있으면 끝낸 뒤 다시 해 주세요.";
constexpr std::string_view kNoFileLocks =
    "{}: 이 폴더는 파일 잠금을 지원하지 않는 파일 시스템에 있어 저장하지 않았어요 ({}). 두 저장이 서로의 내용을 "
    "지울 수 있어서예요. 데이터 폴더는 잠금을 지원하는 디스크에 두세요.";

// The keys must stay the same as those `settings_json` writes, or a saved value is not found again
// on loading.
constexpr std::array<Field<Settings>, 5> kSettingsFields{{
    {"name", [](const OrderedJson& v, Settings& s) { return read_value(v, s.name); }},
    {"device", [](const OrderedJson& v, Settings& s) { return read_value(v, s.device); }},
    {"exclusive", [](const OrderedJson& v, Settings& s) { return read_value(v, s.exclusive); }},
    {"dsdDop", [](const OrderedJson& v, Settings& s) { return read_value(v, s.dsd_dop); }},
    {"upsample", [](const OrderedJson& v, Settings& s) { return read_value(v, s.upsample); }},
}};

// The reading half of `core_record_json`; a field added to one needs its twin in the other.
constexpr std::array<Field<CoreRecord>, 7> kCoreRecordFields{{
    {"coreId", [](const OrderedJson& v, CoreRecord& r) { return read_value(v, r.core_id); }},
    {"name", [](const OrderedJson& v, CoreRecord& r) { return read_value(v, r.name); }},
    {"host", [](const OrderedJson& v, CoreRecord& r) { return read_value(v, r.host); }},
    {"port", [](const OrderedJson& v, CoreRecord& r) { return read_value(v, r.port); }},
    {"fingerprint", [](const OrderedJson& v, CoreRecord& r) { return read_value(v, r.fingerprint); }},
    {"outside", [](const OrderedJson& v, CoreRecord& r) { return read_value(v, r.outside); }},
    {"tailnet", [](const OrderedJson& v, CoreRecord& r) { return read_value(v, r.tailnet); }},
}};

// Call it straight after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

// Reads until the end of the file instead of asking for its size first. An empty file gives an
// empty string, not an error.
std::expected<std::string, std::error_code> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any byte arrived; nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            // Kept before the close, which may set errno itself.
            auto error = last_error();
            ::close(fd);
            return std::unexpected(error);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The first source that is present wins: the option, the environment variable, the local
// application data folder, then a folder under the current directory. A variable that is set but
// empty is an error and does not fall through to the next source.
support::Result<fs::path> resolve_data_dir(const std::optional<std::string>& data_option) {
    if (data_option) return fs::path(*data_option);
    if (auto value = platform::env_var("VELTARO_OUTPUT_DATA")) {
        if (value->empty()) return support::fail(std::string(kEmptyDataVariable));
        return fs::path(*value);
    }
    if (auto base = platform::local_app_data()) return fs::path(*base) / kFolderName;
    return fs::path(".") / kFolderName;
}

support::Result<fs::path> absolute_data_dir(const fs::path& data_dir) {
    std::error_code error;
    fs::path absolute = fs::absolute(data_dir, error);
    if (error) return support::fail(fmt::format("{}: {}", data_dir.string(), error.message()));
    // Resolves links in the part of the path that exists and keeps the rest, so the folder need
    // not have been made yet. If that fails the plain absolute path is good enough; only a failure
    // to make the path absolute is returned as an error.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    return error ? absolute : resolved;
}

// For display: falls back to the path as given, so there is always a text.
std::string data_dir_text(const fs::path& data_dir) {
    auto absolute = absolute_data_dir(data_dir);
    return (absolute ? *absolute : data_dir).string();
}

// Both refusal codes get the hint about permissions in place of the system's message; other errors
// keep that message.
std::string io_error_text(const fs::path& path, std::error_code error) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return path.string() + std::string(kWriteDenied);
    }
    return path.string() + ": " + error.message();
}

// Making a folder can fail with "file exists" because a link on the way points to nothing: the
// name is taken, yet no folder is behind it. The walk upwards finds that link and names it. For
// `/data/x`, with `/data` linked to a missing `/mnt/disk`, the text names `/data` and `/mnt/disk`.
std::string folder_error_text(const fs::path& folder, std::error_code error) {
    if (error == std::errc::file_exists) {
        for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
            std::error_code ignored;
            // `symlink_status` looks at the link itself while `exists` follows it, so both
            // together pick out a link without a target.
            if (fs::is_symlink(fs::symlink_status(at, ignored)) && !fs::exists(at, ignored)) {
                return fmt::format(kLinkTargetMissing, at.string(), fs::read_symlink(at, ignored).string());
            }
            // The parent of the root is the root itself, so without this the loop would not end. A
            // relative path ends with an empty parent instead.
            if (at == at.parent_path()) break;
        }
    }
    return io_error_text(folder, error);
}

// Looks for the nearest existing ancestor without creating anything. For `/a/b/c` with only `/a`
// present, it passes over `c` and `b` and accepts at `/a`. Write permission is not tested, so
// `create_data_dir` can still fail afterwards.
support::Status check_data_dir_possible(const fs::path& data_dir) {
    for (fs::path at = data_dir; !at.empty(); at = at.parent_path()) {
        std::error_code error;
        const auto status = fs::status(at, error);
        if (fs::is_directory(status)) return {};
        // Something other than a folder is in the way; the text names that entry, not the whole
        // data folder.
        if (fs::exists(status)) return support::fail(io_error_text(at, std::make_error_code(std::errc::not_a_directory)));
        // `status` follows links, so a link without a target looks missing above. The "file
        // exists" code is passed on purpose: it is what makes `folder_error_text` search for the
        // link.
        if (fs::is_symlink(fs::symlink_status(at, error))) {
            return support::fail(folder_error_text(data_dir, std::make_error_code(std::errc::file_exists)));
        }
        if (at == at.parent_path()) break;
    }
    return {};
}

support::Status create_data_dir(const fs::path& data_dir) {
    std::error_code error;
    // A folder that already exists is no error here, so this can be called before every save.
    fs::create_directories(data_dir, error);
    if (error) return support::fail(folder_error_text(data_dir, error));
    return {};
}

// `timings` matters only for the waiting step, whose text quotes the limit; pass the ones the save
// began with. The limit is cut to whole seconds, so 2500 ms reads as 2.
std::string save_error_text(const support::FileWriteError& failure, const support::SaveTimings& timings) {
    using Step = support::FileWriteError::Step;
    switch (failure.step) {
        // The permission hint is for making the folder and writing the temporary file: a refused
        // rename says what the system says.
        case Step::Rename: return failure.path.string() + ": " + failure.error.message();
        case Step::Folder: return folder_error_text(failure.path, failure.error);
        case Step::Lock: return fmt::format(kNoFileLocks, failure.path.string(), failure.error.message());
        case Step::Wait:
            return fmt::format(kSaveGaveUp, failure.path.string(),
                               std::chrono::duration_cast<std::chrono::seconds>(timings.give_up_after).count());
        case Step::Write: break;
    }
    return io_error_text(failure.path, failure.error);
}

// Opens the save and leaves the writing to `commit`, so a caller can check the present file in
// between, under the lock. A target without a file name, such as an empty path or one ending in a
// slash, is refused before anything is touched.
support::Result<FileUpdate> begin_update(const fs::path& target, mode_t mode, const support::SaveTimings& timings) {
    if (!target.has_filename()) return support::fail(std::string(kNoFolder));
    // Under run the line goes to the log; a one-shot command has no log, only its standard error.
    auto waiting = [limit = std::chrono::duration_cast<std::chrono::seconds>(timings.give_up_after).count()](
                       const fs::path& temporary) {
        if (support::log_enabled(support::LogLevel::Warn, kTarget)) {
            support::log_warn(kTarget, kSaveWaiting, temporary.string(), limit);
        } else {
            support::write_all(STDERR_FILENO, fmt::format(kSaveWaiting, temporary.string(), limit) + "\n");
        }
    };
    auto save = support::AtomicSave::begin(target, mode, support::detail::kSystemFileCalls, {timings, waiting});
    if (!save) return std::unexpected(support::Error{save_error_text(save.error(), timings)});
    return FileUpdate(std::move(*save));
}

support::Status FileUpdate::commit(std::string_view bytes) {
    if (auto done = save_.commit(bytes); !done) return std::unexpected(support::Error{save_error_text(done.error())});
    return {};
}

// For content that does not depend on what the file holds now. A save that must compare first
// holds the update itself, as `save_core_record_if_unchanged` does.
support::Status write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
    auto update = begin_update(target, mode);
    if (!update) return std::unexpected(update.error());
    return update->commit(bytes);
}

std::string settings_json(const Settings& settings) {
    OrderedJson object = OrderedJson::object();
    object["name"] = settings.name;
    object["device"] = settings.device;
    object["exclusive"] = settings.exclusive;
    object["dsdDop"] = settings.dsd_dop;
    object["upsample"] = settings.upsample;
    return detail::write_pretty(object);
}

std::string core_record_json(const CoreRecord& record) {
    OrderedJson object = OrderedJson::object();
    object["coreId"] = record.core_id;
    object["name"] = record.name;
    object["host"] = record.host;
    object["port"] = record.port;
    object["fingerprint"] = record.fingerprint;
    object["outside"] = record.outside;
    object["tailnet"] = record.tailnet;
    return detail::write_pretty(object);
}

std::optional<Settings> parse_settings(std::string_view text) {
    return detail::read_record(text, kSettingsFields);
}

std::optional<CoreRecord> parse_core_record(std::string_view text) {
    return detail::read_record(text, kCoreRecordFields);
}

// A missing, unreadable or unparsable file gives the defaults without an error, so a first start
// needs no file.
Settings load_settings(const fs::path& data_dir) {
    auto text = read_file(data_dir / "output.json");
    if (!text) return {};
    return parse_settings(*text).value_or(Settings{});
}

support::Status save_settings(const fs::path& data_dir, const Settings& settings) {
    return write_file_atomic(data_dir / "output.json", settings_json(settings));
}

std::optional<CoreRecord> load_core_record(const fs::path& data_dir) {
    auto text = read_file(data_dir / "core.json");
    if (!text) return std::nullopt;
    auto record = parse_core_record(*text);
    // A record without a core id or a fingerprint counts as no registration at all, even if the
    // rest was read.
    if (!record || record->core_id.empty() || record->fingerprint.empty()) return std::nullopt;
    return record;
}

// The failure is both logged and returned, so a caller that ignores the status still leaves a
// trace.
support::Status save_core_record(const fs::path& data_dir, const CoreRecord& record) {
    auto saved = write_file_atomic(data_dir / "core.json", core_record_json(record));
    if (!saved) support::log_warn(kTarget, kCoreSaveFailed, saved.error().text);
    return saved;
}

// Saves only if the file still has the stamp the caller last saw. There are three outcomes: an
// error, an empty optional when the file has changed and nothing was written, or the stamp from
// the finished save, to be used as `expected` next time.
support::Result<std::optional<FileStamp>> save_core_record_if_unchanged(const fs::path& data_dir,
                                                                        const CoreRecord& record,
                                                                        const std::optional<FileStamp>& expected) {
    // The lambda gathers every failing exit, so the one warning below covers them all.
    auto saved = [&]() -> support::Result<std::optional<FileStamp>> {
        auto update = begin_update(data_dir / "core.json");
        if (!update) return std::unexpected(update.error());
        // Compared after the lock is taken, so another save under the same lock cannot slip in
        // between the check and the commit. A file removed meanwhile has no stamp and differs from
        // an expected one, so a deleted registration is not written back.
        if (file_stamp(data_dir, "core.json") != expected) return std::nullopt;
        if (auto done = update->commit(core_record_json(record)); !done) return std::unexpected(done.error());
        return update->written_stamp();
    }();
    if (!saved) support::log_warn(kTarget, kCoreSaveFailed, saved.error().text);
    return saved;
}

support::Status remove_core_record(const fs::path& data_dir) {
    // Under the save lock, so that a running program's save of an unchanged record cannot put the
    // registration back between its check and its rename. Without the lock it is removed anyway.
    [[maybe_unused]] auto update = begin_update(data_dir / "core.json");
    const fs::path path = data_dir / "core.json";
    std::error_code error;
    // `remove` returns false both when the file was absent and when it failed; only the error code
    // tells them apart, and an absent file counts as success.
    if (!fs::remove(path, error) && error) return support::fail(path.string() + ": " + error.message());
    return {};
}

// Takes the first name that is not blank after trimming: the one in the settings, the computer's
// name, then the fixed fallback. A computer name that is not valid UTF-8 is passed over.
std::string device_display_name(const Settings& settings) {
    if (auto name = support::trim_unicode(settings.name); !name.empty()) return std::string(name);
    if (auto computer = platform::computer_name(); computer && support::is_valid_utf8(*computer)) {
        if (auto name = support::trim_unicode(*computer); !name.empty()) return std::string(name);
    }
    return std::string(kFallbackName);
}

// Any failure gives no stamp, not only a missing file. Two missing files therefore compare equal,
// which lets an empty `expected` stand for "there was no file yet".
std::optional<FileStamp> file_stamp(const fs::path& data_dir, std::string_view file_name) {
    std::error_code error;
    auto stamp = fs::last_write_time(data_dir / file_name, error);
    if (error) return std::nullopt;
    return stamp;
}

}  // namespace veltaro_output::config
