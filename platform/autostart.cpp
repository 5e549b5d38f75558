#include "platform/autostart.h"

#include "platform/env.h"
#include "support/file_write.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "veltaro-output.desktop";

std::string error_text(const fs::path& path, std::error_code error) { return path.string() + ": " + error.message(); }

// One argument of an Exec line: quoted, with the characters the quoting reserves escaped, then
// the string-value escapes of the file format applied on top.
std::string quote_argument(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        switch (c) {
            case '"': case '`': case '$': quoted += "\\\\"; quoted += c; break;  // \" → \\"
            case '\\': quoted += "\\\\\\\\"; break;
            case '%': quoted += "%%"; break;
            case '\n': quoted += "\\n"; break;
            case '\t': quoted += "\\t"; break;
            case '\r': quoted += "\\r"; break;
            default: quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

}  // namespace

std::string desktop_exec_line(std::span<const std::string> command) {
    std::string line;
    for (const auto& arg : command) {
        if (!line.empty()) line += ' ';
        line += quote_argument(arg);
    }
    return line;
}

support::Result<fs::path> autostart_entry_path() {
    // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and is ignored, as is a
    // relative HOME.
    if (auto config = absolute_env_folder("XDG_CONFIG_HOME")) return fs::path(*config) / "autostart" / kEntryName;
    if (auto home = absolute_env_folder("HOME")) return fs::path(*home) / ".config" / "autostart" / kEntryName;
    return support::fail("자동 실행 폴더를 찾지 못했어요 (HOME이 없어요)");
}

support::Status enable_autostart(std::span<const std::string> command) {
    auto path = autostart_entry_path();
    if (!path) return std::unexpected(path.error());
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Veltaro Output\n"
                              "Exec=" +
                              desktop_exec_line(command) +
                              "\n"
                              "Terminal=false\n";
    // Through a flushed temporary file: a power loss right after `autostart on` leaves the old
    // entry or the whole new one, never an empty file the desktop would skip.
    if (auto written = support::write_file_atomic(*path, entry); !written) {
        return support::fail(error_text(written.error().path, written.error().error));
    }
    return {};
}

support::Status disable_autostart() {
    auto path = autostart_entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    // fs::remove is false without an error for a missing entry: that one is off already, as is one
    // whose folder is a file, where no entry can be.
    if (!fs::remove(*path, error) && error && error != std::errc::not_a_directory) {
        return support::fail(error_text(*path, error));
    }
    return {};
}

}  // namespace platform
