#pragma once
// What the processor this runs on offers, for the kernels chosen at run time.

namespace support {

// Whether the processor runs AVX2 instructions.
inline bool cpu_has_avx2() {
#if defined(__x86_64__)
    // May run while static objects are built, before the compiler's own processor check.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace support
