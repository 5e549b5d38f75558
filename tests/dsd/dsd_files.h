#pragma once
// Writers of small DSF and DFF files from their public layout, a DSD tone maker, and reading
// helpers shared by the DSD tests.

#include "engine/decode/decoder.h"
#include "engine/decode/dsd.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace dsd_test {

using Bytes = std::vector<std::uint8_t>;
// One byte sequence per channel.
using Channels = std::vector<Bytes>;

inline void put_le(std::string& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
inline void put_be(std::string& out, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

struct DsfLayout {
    std::uint32_t rate = 2822400;
    std::uint32_t bits = 1;
    std::uint32_t block_size = 4096;
    // Sample count per channel; by default 8 × the bytes given.
    std::optional<std::uint64_t> samples;
};

// A DSF file with the bytes of each channel as they lie on disk (no bit reversal here), the last
// block group padded with zeros as writers do.
inline std::string dsf_file(const Channels& channels, const DsfLayout& layout = {}) {
    const std::uint64_t per_channel = channels.empty() ? 0 : channels[0].size();
    const std::uint64_t groups = (per_channel + layout.block_size - 1) / layout.block_size;
    std::string data;
    for (std::uint64_t g = 0; g < groups; ++g)
        for (const Bytes& channel : channels)
            for (std::uint64_t i = 0; i < layout.block_size; ++i) {
                const std::uint64_t at = g * layout.block_size + i;
                data.push_back(static_cast<char>(at < channel.size() ? channel[at] : 0));
            }
    std::string out = "DSD ";
    put_le(out, 28, 8);
    put_le(out, 92 + data.size(), 8);
    put_le(out, 0, 8);
    out += "fmt ";
    put_le(out, 52, 8);
    put_le(out, 1, 4);                        // format version
    put_le(out, 0, 4);                        // raw DSD
    put_le(out, channels.size() == 1 ? 1 : 2, 4);  // channel type
    put_le(out, channels.size(), 4);
    put_le(out, layout.rate, 4);
    put_le(out, layout.bits, 4);
    put_le(out, layout.samples.value_or(per_channel * 8), 8);
    put_le(out, layout.block_size, 4);
    put_le(out, 0, 4);
    out += "data";
    put_le(out, 12 + data.size(), 8);
    return out + data;
}

inline std::string dff_chunk(std::string_view id, std::string_view body) {
    std::string out(id);
    put_be(out, body.size(), 8);
    out += body;
    if (body.size() % 2) out.push_back('\0');
    return out;
}

// A PROP chunk with the sample rate, the channel count and the compression type.
inline std::string dff_prop(std::uint32_t rate, std::uint16_t channels, std::string_view compression = "DSD ") {
    std::string fs;
    put_be(fs, rate, 4);
    std::string chnl;
    put_be(chnl, channels, 2);
    for (std::uint16_t c = 0; c < channels; ++c) chnl += c == 0 ? "SLFT" : c == 1 ? "SRGT" : "C   ";
    std::string cmpr(compression);
    cmpr += "\x0eUncompressed\x00";
    return dff_chunk("PROP", "SND " + dff_chunk("FS  ", fs) + dff_chunk("CHNL", chnl) + dff_chunk("CMPR", cmpr));
}

// The "DSD " audio chunk: the channels' bytes interleaved one byte per channel in turn.
inline std::string dff_audio(const Channels& channels) {
    std::string body;
    const std::size_t per_channel = channels.empty() ? 0 : channels[0].size();
    for (std::size_t i = 0; i < per_channel; ++i)
        for (const Bytes& channel : channels) body.push_back(static_cast<char>(channel[i]));
    return dff_chunk("DSD ", body);
}

inline std::string dff_file(const std::string& chunks, std::string_view form_type = "DSD ") {
    std::string out = "FRM8";
    put_be(out, 4 + chunks.size(), 8);
    out += form_type;
    return out + chunks;
}

inline std::string dff_file(const Channels& channels, std::uint32_t rate = 2822400) {
    std::string version;
    put_be(version, 0x01050000, 4);
    return dff_file(dff_chunk("FVER", version) + dff_prop(rate, static_cast<std::uint16_t>(channels.size())) +
                    dff_audio(channels));
}

inline std::uint8_t reversed(std::uint8_t v) {
    std::uint8_t r = 0;
    for (int b = 0; b < 8; ++b)
        if (v & (1 << b)) r |= static_cast<std::uint8_t>(0x80 >> b);
    return r;
}

// A DSD stream (most significant bit first) of `amplitude` × sin(2π f t) from a second-order
// sigma-delta modulator; amplitude 0.25 is a tone at half of full scale after conversion.
inline Bytes dsd_tone(double freq, double amplitude, std::uint32_t dsd_rate, std::size_t bytes) {
    Bytes out(bytes);
    double first = 0, second = 0, y = 0;
    for (std::size_t i = 0; i < bytes * 8; ++i) {
        const double x = amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / dsd_rate);
        first += x - y;
        second += first - y;
        y = second >= 0 ? 1.0 : -1.0;
        if (y > 0) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

inline engine::MediaLocation file_at(const std::filesystem::path& path) {
    return engine::MediaLocation{engine::MediaLocation::File{path}};
}

inline std::filesystem::path write(const test::TempDir& dir, const std::string& name, const std::string& bytes) {
    const auto path = dir / name;
    test::write_file(path, bytes);
    return path;
}

inline const char* kernel_name(engine::DsdKernel kernel) {
    return kernel == engine::DsdKernel::Avx2 ? "avx2" : "portable";
}

inline engine::DsdReader reader_at(const std::filesystem::path& path, bool dop, std::uint32_t pcm_rate = 0,
                                   std::optional<engine::DsdKernel> kernel = std::nullopt) {
    auto source = engine::open_media(file_at(path));
    EXPECT_TRUE(source) << path;
    auto reader = engine::DsdReader::create(std::move(*source), dop, pcm_rate);
    if (!reader) ADD_FAILURE() << reader.error().display();
    if (kernel) {
        EXPECT_TRUE(reader->use_kernel(*kernel)) << kernel_name(*kernel);
    }
    return std::move(reader.value());
}

// Every sample the reader hands out.
inline std::vector<std::int32_t> decode_all(const std::function<engine::BlockResult()>& next) {
    std::vector<std::int32_t> all;
    for (;;) {
        auto block = next();
        if (!block) {
            ADD_FAILURE() << block.error().display();
            return all;
        }
        if (!*block) return all;
        all.insert(all.end(), (*block)->begin(), (*block)->end());
    }
}

}  // namespace dsd_test
