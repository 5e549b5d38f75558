#include "support/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace support {

void set_up_process_memory() noexcept {
#if defined(__GLIBC__)
    // The main arena and one more: the threads of a track are few and short-lived, and they
    // allocate little that is not freed again before they end.
    mallopt(M_ARENA_MAX, 2);
#endif
}

void open_closed_standard_streams() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: `fd` itself, as the ones below it are open.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) ::close(null);
    }
}

}  // namespace support
