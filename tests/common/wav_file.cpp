/*
 * Assembles a PCM WAV in memory, header first and then the interleaved frames, and writes it in
 * one go.
 */
#include "tests/common/wav_file.h"

#include "tests/common/temp_dir.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace test {
namespace {

// Low byte first: 44100 is 0xAC44, so two bytes come out as 44 AC.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

void write_wav(const std::filesystem::path& path, double seconds) {
    const std::uint32_t rate = 44100;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    // Two channels of two bytes make four bytes a frame, so one second takes 176400.
    const std::uint32_t data_bytes = frames * 4;
    std::string out = "RIFF";
    // The RIFF size leaves out its own eight-byte chunk header: 44 header bytes less 8 is 36.
    put_le(out, 36 + data_bytes, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, 2, 2);
    put_le(out, rate, 4);
    put_le(out, rate * 4, 4);
    put_le(out, 4, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, data_bytes, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        auto sample = static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * 440.0 * i / rate));
        put_le(out, static_cast<std::uint16_t>(sample), 2);
        put_le(out, static_cast<std::uint16_t>(sample), 2);
    }
    write_file(path, out);
}

}  // namespace test
