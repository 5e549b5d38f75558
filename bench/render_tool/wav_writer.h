#pragma once
// A WAV file of interleaved signed 32-bit samples, written as they come; the sizes in the header
// are filled in by finish().

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

namespace render {

class WavWriter {
public:
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    // Creates the file; false with `error()` set when it cannot be written.
    bool create(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels);
    void write(std::span<const std::int32_t> samples);
    // Fills in the sizes and closes the file; false when a write failed.
    bool finish();

    std::uint64_t frames() const { return channels_ ? samples_ / channels_ : 0; }
    const std::string& error() const { return error_; }

private:
    std::FILE* file_ = nullptr;
    std::uint32_t rate_ = 0;
    std::uint16_t channels_ = 0;
    std::uint64_t samples_ = 0;
    bool failed_ = false;
    std::string error_;
};

}  // namespace render
