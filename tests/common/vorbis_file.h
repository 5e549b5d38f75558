#pragma once
// Ogg Vorbis files for tests that play them through the engine or the program, encoded by ffmpeg
// from sox's noise.

#include <filesystem>

namespace test {

// `seconds` of noise at 44.1 kHz in `channels` channels, as Ogg Vorbis.
void write_vorbis(const std::filesystem::path& path, double seconds, unsigned channels = 2);

// A chained Ogg Vorbis file: `seconds` of stereo, then a link of ten channels, which nothing mixes
// to stereo: its decoder gives up there.
void write_failing_chain(const std::filesystem::path& path, double seconds);

}  // namespace test
