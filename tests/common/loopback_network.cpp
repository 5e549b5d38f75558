#include "tests/common/loopback_network.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace test {
namespace {

std::string failed(const char* step) {
    const int error = errno;
    return fmt::format("no network namespace of the test's own ({}: {}){}", step, std::strerror(error),
                       geteuid() == 0 ? "" : "; it needs root or unprivileged user namespaces");
}

bool write_file(const char* path, const std::string& text) {
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) return false;
    const bool written = std::fputs(text.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written;
}

// Without root, a user namespace of the process's own gives it the right to make and set up a
// network namespace. The user and group map to themselves, so files keep their owners and the
// process stays the unprivileged user it was; `in_user_namespace` is set then.
std::optional<std::string> unshare_network(bool& in_user_namespace) {
    in_user_namespace = false;
    if (unshare(CLONE_NEWNET) == 0) return std::nullopt;
    if (geteuid() == 0) return failed("unshare");
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failed("unshare of a user namespace");
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
        !write_file("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
        return failed("mapping the user into its namespace");
    }
    in_user_namespace = true;
    return std::nullopt;
}

// The namespace's capabilities would let the process past the permissions of its own files, which
// the cases of a refused permission rely on: once the network is set up, they go.
std::optional<std::string> drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capset, &header, none) != 0) return failed("dropping the namespace's capabilities");
    return std::nullopt;
}

void set_address(sockaddr& into, const char* address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    std::memcpy(&into, &in, sizeof in);
}

std::optional<std::string> enter() {
    bool in_user_namespace = false;
    if (auto why = unshare_network(in_user_namespace)) return why;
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
    if (!why && in_user_namespace) why = drop_capabilities();
    return why;
}

}  // namespace

const std::optional<std::string>& loopback_only_network() {
    static const std::optional<std::string> why = enter();
    return why;
}

}  // namespace test
