#pragma once
// What every fuzz target shares: a check that stays on in optimised builds and stops the run with
// the failed condition, so libFuzzer keeps the input that broke it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Read sizes taken from the input itself (1 to 32 bytes each), so that the fuzzer also varies
// where the pieces of a stream break.
inline std::size_t piece_size(std::string_view input, std::size_t index) {
    if (input.empty()) return 1;
    return 1 + static_cast<unsigned char>(input[index % input.size()]) % 32;
}

// C0 controls, DEL or C1 controls (U+0080 to U+009F, C2 80 to C2 9F in UTF-8).
inline bool has_control_chars(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            return true;
        }
    }
    return false;
}

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::fuzz::check_failed(#condition, __FILE__, __LINE__))
