// The end-to-end tests keep to a network of their own: only loopback is there, and the program's
// rediscovery after its Core went away (multicast DNS on every interface it sees) goes out on it.

#include "tests/e2e/renderer.h"
#include "tests/e2e/test_core.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<std::string> interface_names() {
    std::vector<std::string> names;
    if (auto* list = if_nameindex()) {
        for (auto* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
        if_freenameindex(list);
    }
    return names;
}

// A member of the multicast DNS group on loopback, as a responder would be.
class MdnsListener {
public:
    MdnsListener() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(5353);
        ip_mreq group{};
        inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.1", &group.imr_interface);
        ready_ = bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                 setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    }
    ~MdnsListener() { close(fd_); }
    bool ready() const { return ready_; }

    // Whether a packet naming `text` came within the limit.
    bool heard(std::string_view text, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            char packet[9000];
            const ssize_t n = recv(fd_, packet, sizeof packet, 0);
            if (n > 0 && std::string_view(packet, static_cast<std::size_t>(n)).find(text) != std::string_view::npos)
                return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool ready_ = false;
};

TEST(OwnNetwork, OnlyLoopbackIsThereAndTheRediscoveryOfALostCoreGoesOutOnIt) {
    EXPECT_EQ(interface_names(), std::vector<std::string>{"lo"});

    MdnsListener listener;
    ASSERT_TRUE(listener.ready());
    auto core = std::make_unique<test::TestCore>();
    test::Renderer renderer(*core);
    ASSERT_TRUE(core->wait_ready());
    core.reset();  // the stored address no longer answers: the program looks for its Core by name
    using namespace std::string_view_literals;
    EXPECT_TRUE(listener.heard("\x08_mirovex\x04_tcp\x05local"sv, 30s)) << "no rediscovery was heard on loopback";
}

}  // namespace
