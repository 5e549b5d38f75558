#include "support/process.h"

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

}  // namespace support
