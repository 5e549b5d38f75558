/*
 * Defines getaddrinfo for the test executable so that a lookup of one name waits on a condition
 * variable until the HangingLookup is destroyed or the time runs out, and then fails. The flag and
 * the count of waiting lookups are shared by the whole process under one mutex.
 */
#include "tests/common/hanging_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace {

std::mutex mutex;
std::condition_variable released;
// While this is false the wait ends at once, so the name fails without delay.
bool holding = false;
int blocked_lookups = 0;

}  // namespace

namespace test {

HangingLookup::HangingLookup() {
    std::lock_guard lock(mutex);
    holding = true;
}

HangingLookup::~HangingLookup() {
    {
        std::lock_guard lock(mutex);
        holding = false;
    }
    released.notify_all();
}

bool HangingLookup::blocked() {
    std::lock_guard lock(mutex);
    return blocked_lookups > 0;
}

bool returns_while_a_lookup_hangs(const std::function<void(std::chrono::milliseconds limit)>& attempt) {
    using std::chrono::milliseconds;
    for (const milliseconds limit : {milliseconds(300), milliseconds(1000), milliseconds(3000), milliseconds(9000)}) {
        HangingLookup hanging;
        attempt(limit);
        // Must be asked while `hanging` still lives, because its destructor releases the lookup.
        if (HangingLookup::blocked()) return true;
    }
    return false;
}

}  // namespace test

// Takes the place of the C library's function in the test executable that links this file.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) noexcept {
    if (node && std::string_view(node) == test::HangingLookup::kName) {
        std::unique_lock lock(mutex);
        ++blocked_lookups;
        released.wait_for(lock, std::chrono::seconds(10), [] { return !holding; });
        --blocked_lookups;
        return EAI_AGAIN;
    }
    using Function = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // RTLD_NEXT finds the definition after this one; a plain call would recurse.
    static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(node, service, hints, res);
}
