#include "tests/common/loopback_network.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test {
namespace {

std::string failed(const char* step) {
    const int error = errno;
    return fmt::format("no network namespace of the test's own ({}: {}){}", step, std::strerror(error),
                       geteuid() == 0 ? "" : "; it needs root");
}

void set_address(sockaddr& into, const char* address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    std::memcpy(&into, &in, sizeof in);
}

std::optional<std::string> enter() {
    if (unshare(CLONE_NEWNET) != 0) return failed("unshare");
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("socket");
    std::optional<std::string> why;
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
        why = failed("reading the flags of lo");
    } else {
        // Multicast too: discovery on loopback is all the network there is.
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_MULTICAST);
        if (ioctl(fd, SIOCSIFFLAGS, &lo) != 0) why = failed("bringing lo up");
    }
    if (!why) {
        rtentry route{};
        set_address(route.rt_dst, "224.0.0.0");
        set_address(route.rt_genmask, "240.0.0.0");
        route.rt_flags = RTF_UP;
        char device[] = "lo";
        route.rt_dev = device;
        if (ioctl(fd, SIOCADDRT, &route) != 0) why = failed("routing multicast to lo");
    }
    close(fd);
    return why;
}

}  // namespace

const std::optional<std::string>& loopback_only_network() {
    static const std::optional<std::string> why = enter();
    return why;
}

}  // namespace test
