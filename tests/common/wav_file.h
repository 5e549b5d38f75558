#pragma once
// A small WAV writer for tests that play real files through the engine's own decoders.

#include <filesystem>

namespace test {

// A 16-bit stereo 44.1 kHz WAV of a quiet 440 Hz sine.
void write_wav(const std::filesystem::path& path, double seconds);

}  // namespace test
