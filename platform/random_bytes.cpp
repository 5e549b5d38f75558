/*
 * Fills a buffer from the kernel's getrandom, asking again until no byte is missing.
 */
#include "platform/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace platform {

support::Status random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // A large request may return fewer bytes, so each round asks for the remainder.
        ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return support::fail("난수를 얻지 못했어요: " + std::system_category().message(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace platform
