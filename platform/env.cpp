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

std::optional<std::string> local_app_data() {
    if (auto value = env_var("LOCALAPPDATA")) return value;
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
    if (auto value = env_var("XDG_DATA_HOME"); value && value->starts_with('/')) return value;
    if (auto home = env_var("HOME"); home && !home->empty()) return *home + "/.local/share";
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
