/*
 * Writes 32-bit samples to a WAV file whose length isn't known until the end. create() puts down a
 * header with a data size of zero, write() appends samples and counts them, and finish() goes back
 * to overwrite the header with the real sizes. A failed write is remembered in `failed_` and
 * reported by finish().
 */
#include "wav_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace render {

namespace {

// Low byte first, as WAV requires: 0xFFFE is stored as FE FF.
void put16(std::array<unsigned char, 68>& header, std::size_t at, std::uint16_t value) {
    header[at] = static_cast<unsigned char>(value);
    header[at + 1] = static_cast<unsigned char>(value >> 8);
}
void put32(std::array<unsigned char, 68>& header, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// WAVE_FORMAT_EXTENSIBLE with 32-bit integer PCM; the data chunk starts at byte 68.
std::array<unsigned char, 68> header_for(std::uint32_t rate, std::uint16_t channels, std::uint64_t data_bytes) {
    std::array<unsigned char, 68> h{};
    // The size fields hold 32 bits, so longer data is capped, leaving room for the 60 added below.
    // That 60 is the 68-byte header less the 8 bytes of "RIFF" and its size.
    const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes, 0xFFFFFFFFu - 60));
    std::memcpy(h.data(), "RIFF", 4);
    put32(h, 4, 60 + data);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(h, 16, 40);
    put16(h, 20, 0xFFFE);
    put16(h, 22, channels);
    put32(h, 24, rate);
    // Bytes per second: 48000 Hz stereo gives 384000.
    put32(h, 28, rate * channels * 4u);
    put16(h, 32, static_cast<std::uint16_t>(channels * 4));
    put16(h, 34, 32);
    put16(h, 36, 22);
    put16(h, 38, 32);
    put32(h, 40, 0);
    // KSDATAFORMAT_SUBTYPE_PCM
    static constexpr unsigned char pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    std::memcpy(h.data() + 44, pcm, 16);
    std::memcpy(h.data() + 60, "data", 4);
    put32(h, 64, data);
    return h;
}

}  // namespace

// Closes a file that finish() never reached; its header keeps the zero data size.
WavWriter::~WavWriter() {
    if (file_) std::fclose(file_);
}

bool WavWriter::create(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error_ = std::strerror(errno);
        return false;
    }
    channels_ = channels;
    const auto header = header_for(rate, channels, 0);
    failed_ = std::fwrite(header.data(), 1, header.size(), file_) != header.size();
    rate_ = rate;
    return !failed_;
}

void WavWriter::write(std::span<const std::int32_t> samples) {
    if (!file_ || samples.empty()) return;
    // Little-endian on every machine this runs on.
    if (std::fwrite(samples.data(), sizeof(std::int32_t), samples.size(), file_) != samples.size()) failed_ = true;
    samples_ += samples.size();
}

bool WavWriter::finish() {
    if (!file_) return false;
    // For 1000 stereo frames `samples_` is 2000, giving 8000 data bytes and a RIFF size of 8060.
    const auto header = header_for(rate_, channels_, samples_ * 4);
    if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
        failed_ = true;
    }
    // Closing flushes buffered samples, so a full disk may show up only here.
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    if (failed_ && error_.empty()) error_ = std::strerror(errno);
    return !failed_;
}

}  // namespace render
