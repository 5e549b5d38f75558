#pragma once
// The data folder and the files kept in it: the settings (output.json) and the registration with
// a Core (core.json). Reading is lenient (a missing or invalid file gives the defaults or none);
// every save is atomic through a temporary file beside the target.

#include "support/error.h"
#include "support/file_write.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltaro_output::config {

// output.json
struct Settings {
    std::string name;            // empty: the computer's name is shown
    std::string device;          // empty: the default endpoint; "null": the silent output
    bool exclusive = false;
    bool dsd_dop = false;        // stored as "dsdDop"
    std::uint32_t upsample = 0;  // Hz; 0 = off

    bool operator==(const Settings&) const = default;
};

// core.json; a record with an empty core_id or fingerprint is no registration.
struct CoreRecord {
    std::string core_id;  // stored as "coreId"
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint;  // SHA-256 of the certificate, 64 lower-case hex digits
    std::vector<std::string> outside;
    std::vector<std::string> tailnet;

    bool operator==(const CoreRecord&) const = default;
};

// The last-write time of a file; only compared for equality.
using FileStamp = std::filesystem::file_time_type;

// The --data value, else VELTARO_OUTPUT_DATA, else "Veltaro Output" in the application data
// folder, else "Veltaro Output" in the current folder. Does not create it. An empty
// VELTARO_OUTPUT_DATA fails: it would make whatever folder the command is typed in the data folder.
support::Result<std::filesystem::path> resolve_data_dir(const std::optional<std::string>& data_option);

// The data folder as an absolute path without "." or ".." (links resolved where they exist): at
// log-in, or read in a log, a relative path names no folder. Fails without a current folder.
support::Result<std::filesystem::path> absolute_data_dir(const std::filesystem::path& data_dir);
// The data folder as shown to the user: absolute where it can be, else as given.
std::string data_dir_text(const std::filesystem::path& data_dir);

// Ok when the data folder is a folder or could be made one; a file, or a link to nowhere, on its
// way can never be one (the text as create_data_dir would give it). Makes nothing.
support::Status check_data_dir_possible(const std::filesystem::path& data_dir);
// Makes the data folder with its missing parents; a failure says what went wrong in the user's
// words (folder_error_text).
support::Status create_data_dir(const std::filesystem::path& data_dir);
// The text for a folder that could not be made: a dangling symbolic link on the way names its
// missing target (the system would only say the name exists).
std::string folder_error_text(const std::filesystem::path& folder, std::error_code error);

Settings load_settings(const std::filesystem::path& data_dir);
support::Status save_settings(const std::filesystem::path& data_dir, const Settings& settings);

std::optional<CoreRecord> load_core_record(const std::filesystem::path& data_dir);
// Failures are logged and returned: the Core link carries on with the record it has in memory,
// while `pair` must not report a registration it could not keep.
support::Status save_core_record(const std::filesystem::path& data_dir, const CoreRecord& record);
// As save_core_record, but only while core.json still has the stamp `expected`, checked while no
// other process can save it: a registration saved by `pair` meanwhile is never overwritten. The
// stamp of the file it saved, or none when core.json had changed.
support::Result<std::optional<FileStamp>> save_core_record_if_unchanged(const std::filesystem::path& data_dir,
                                                                        const CoreRecord& record,
                                                                        const std::optional<FileStamp>& expected);
// Deletes core.json; ok also when there was none. A failure gives the file and the system's text.
support::Status remove_core_record(const std::filesystem::path& data_dir);

// The settings' name trimmed, else the computer's name trimmed, else "Veltaro Output".
std::string device_display_name(const Settings& settings);

std::optional<FileStamp> file_stamp(const std::filesystem::path& data_dir, std::string_view file_name);

// The whole file, or the system's error from opening or reading it.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// A change of one data file (support::AtomicSave with this module's texts): from begin_update
// until commit no other process saves that file, so what the holder reads and writes back keeps
// every save before it. Dropped uncommitted, it changes nothing.
class FileUpdate {
public:
    explicit FileUpdate(support::AtomicSave save) : save_(std::move(save)) {}
    support::Status commit(std::string_view bytes);
    FileStamp written_stamp() const { return save_.written_time(); }

private:
    support::AtomicSave save_;
};
// Waits for another process's save of the same file as `timings` say: after notice_after a line
// names the file it waits for (in the log under run, else on standard error); after give_up_after
// it fails and changes nothing.
support::Result<FileUpdate> begin_update(const std::filesystem::path& target, mode_t mode = 0666,
                                         const support::SaveTimings& timings = {});

// Saves `bytes` over the target through a temporary file beside it: begin_update and commit.
support::Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  mode_t mode = 0666);

// The path with the permission hint for a refused access, else the path and the system's text.
std::string io_error_text(const std::filesystem::path& path, std::error_code error);
// The user's text for a save that stopped at `failure`; `timings` are the ones the save waited by.
std::string save_error_text(const support::FileWriteError& failure, const support::SaveTimings& timings = {});

// The JSON forms of the files, exposed for the code that sends or compares them.
std::string settings_json(const Settings& settings);
std::string core_record_json(const CoreRecord& record);
std::optional<Settings> parse_settings(std::string_view text);
std::optional<CoreRecord> parse_core_record(std::string_view text);

}  // namespace veltaro_output::config
