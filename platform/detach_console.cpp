#include "platform/detach_console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

support::Status detach_console() {
    pid_t child = fork();
    if (child < 0) return support::fail(std::system_category().message(errno));
    if (child > 0) _exit(0);
    setsid();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) ::close(null);
    }
    return {};
}

}  // namespace platform
