#include "platform/env.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace platform {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> absolute_env_folder(const char* name) {
    auto value = env_var(name);
    if (value && value->starts_with('/')) return value;
    return std::nullopt;
}

std::optional<std::string> local_app_data() {
    // A relative or empty base folder would put the data folder wherever a command is typed; a
    // relative XDG_DATA_HOME is invalid by the base-directory rules too.
    if (auto value = absolute_env_folder("LOCALAPPDATA")) return value;
    if (auto value = absolute_env_folder("XDG_DATA_HOME")) return value;
    if (auto home = absolute_env_folder("HOME")) return *home + "/.local/share";
    return std::nullopt;
}

std::optional<std::string> computer_name() {
    if (auto value = env_var("COMPUTERNAME")) return value;
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
}

support::Result<std::string> executable_path() {
    std::string buffer(PATH_MAX, '\0');
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return support::fail(std::system_category().message(errno));
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

}  // namespace platform
