// The frame splitter against FFmpeg's own FLAC parser on sound input: the input's bytes are
// samples (its first bytes choose the channels, the sample size, the block size and what follows
// the last frame), FFmpeg's encoder makes FLAC frames of them, and those frames, then a tag as
// taggers append them (or none), reach the splitter in pieces of 1 to 4096 bytes (sizes drawn
// from the input), then the end. Every frame it cuts must be sound, and the samples decoded from
// its frames must be the ones decoded from the parser's frames of the bare frames, and the input.

#include "fuzz_check.h"

#include "engine/decode/flac_frames.h"
#include "platform/ffmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <array>
#include <vector>

namespace {

namespace ff = platform::ffmpeg;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int32_t>;

// `stream_info` is the 34-byte body of the STREAMINFO block, without a block header. `frames`
// holds the encoder's packets in the order they came out.
struct Encoded {
    Bytes stream_info;
    std::vector<Bytes> frames;
};

// `channels` runs from 1 to 8 and `block` is the number of samples per channel in a frame. The
// last frame may hold fewer.
struct Format {
    int channels;
    bool wide;  // 24-bit samples in 32, else 16-bit
    int block;
};

// The input's samples, interleaved, as `format` holds them (24-bit ones right-aligned).
Samples samples_of(std::span<const std::uint8_t> bytes, const Format& format) {
    const size_t width = format.wide ? 3 : 2;
    // The divisions round down, so bytes that fill no whole frame are dropped: 11 bytes of 16-bit
    // stereo give 11 / 2 / 2 = 2 frames, thus 4 samples, and 3 bytes go unused.
    const size_t frames = bytes.size() / width / static_cast<size_t>(format.channels);
    Samples samples(frames * static_cast<size_t>(format.channels));
    for (size_t i = 0; i < samples.size(); ++i) {
        const std::uint8_t* b = bytes.data() + i * width;
        // Shifting up by 8 puts the 24-bit sign at bit 31, and the signed shift back copies it
        // down: FF FF FF becomes 0xFFFFFF00, then -1.
        samples[i] = format.wide ? static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16) << 8) >> 8
                                 : static_cast<std::int16_t>(b[0] | b[1] << 8);
    }
    return samples;
}

std::optional<Encoded> encode(const Samples& samples, const Format& format) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLAC);
    if (!codec) return std::nullopt;
    ff::CodecContext context(avcodec_alloc_context3(codec));
    context->sample_rate = 44100;
    av_channel_layout_default(&context->ch_layout, format.channels);
    context->sample_fmt = format.wide ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S16;
    // S32 is only the container for 24-bit samples; this tells the encoder how many of its bits
    // count.
    context->bits_per_raw_sample = format.wide ? 24 : 16;
    context->frame_size = format.block;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;
    Encoded encoded;
    ff::Packet packet(av_packet_alloc());
    auto drain = [&] {
        // Runs until the encoder wants more input or has ended. The one packet is reused, so its
        // bytes are copied out before the unref.
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
            encoded.frames.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet.get());
        }
    };
    const size_t channels = static_cast<size_t>(format.channels);
    // `at` counts samples over all channels. With blocks of 16 and 40 stereo frames (80 samples)
    // it takes 0, 32 and 64, and the frames hold 16, 16 and 8 samples per channel.
    for (size_t at = 0; at < samples.size(); at += static_cast<size_t>(format.block) * channels) {
        ff::Frame frame(av_frame_alloc());
        frame->nb_samples = static_cast<int>(std::min(static_cast<size_t>(format.block), (samples.size() - at) / channels));
        frame->format = context->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        if (av_frame_get_buffer(frame.get(), 0) < 0) return std::nullopt;
        for (size_t i = 0; i < static_cast<size_t>(frame->nb_samples) * channels; ++i) {
            if (format.wide) {
                // FFmpeg keeps 24-bit samples in the top bits of S32. The product keeps the sign
                // and fits: -8388608 * 256 is exactly the smallest 32-bit value.
                reinterpret_cast<std::int32_t*>(frame->data[0])[i] = samples[at + i] * 256;
            } else {
                reinterpret_cast<std::int16_t*>(frame->data[0])[i] = static_cast<std::int16_t>(samples[at + i]);
            }
        }
        if (avcodec_send_frame(context.get(), frame.get()) < 0) return std::nullopt;
        drain();
    }
    // A null frame tells the encoder that the input has ended, so the second drain collects
    // whatever it still held.
    avcodec_send_frame(context.get(), nullptr);
    drain();
    if (!context->extradata || context->extradata_size < 34) return std::nullopt;
    encoded.stream_info.assign(context->extradata, context->extradata + 34);
    return encoded;
}

// The frames' samples, interleaved and right-aligned, as FFmpeg's decoder gives them.
Samples decode(const std::vector<Bytes>& frames, const Bytes& stream_info, const Format& format) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_FLAC);
    ff::CodecContext context(avcodec_alloc_context3(codec));
    // The codec context frees its extradata itself, so this must come from FFmpeg's allocator. The
    // zeroed padding is there because FFmpeg's bit readers may read past the end.
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(stream_info.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(stream_info.begin(), stream_info.end(), context->extradata);
    context->extradata_size = static_cast<int>(stream_info.size());
    // A frame with a wrong checksum becomes an error instead of damaged samples, so a bad cut
    // shows up as missing samples.
    context->err_recognition = AV_EF_CRCCHECK | AV_EF_EXPLODE;
    FUZZ_CHECK(avcodec_open2(context.get(), codec, nullptr) == 0);
    Samples samples;
    ff::Packet packet(av_packet_alloc());
    ff::Frame frame(av_frame_alloc());
    for (const Bytes& bytes : frames) {
        FUZZ_CHECK(av_new_packet(packet.get(), static_cast<int>(bytes.size())) == 0);
        std::copy(bytes.begin(), bytes.end(), packet->data);
        const int sent = avcodec_send_packet(context.get(), packet.get());
        av_packet_unref(packet.get());
        // A refused packet does not end the run here; its samples are missing from the result, and
        // the caller's comparison finds that.
        if (sent < 0) continue;
        while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
            const int channels = frame->ch_layout.nb_channels;
            const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format));
            const bool wide = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format)) == 4;
            for (int i = 0; i < frame->nb_samples; ++i) {
                for (int c = 0; c < channels; ++c) {
                    // Planar audio has a plane per channel, interleaved audio only plane 0: sample
                    // 3 of stereo channel 1 is index 3 of plane 1, or index 3 * 2 + 1 = 7 of plane
                    // 0.
                    const int index = planar ? i : i * channels + c;
                    const std::uint8_t* plane = frame->extended_data[planar ? c : 0];
                    // Undoes the top alignment of 32-bit output: 8 bits down for 24-bit samples,
                    // 16 for 16-bit ones.
                    samples.push_back(wide ? reinterpret_cast<const std::int32_t*>(plane)[index] >> (format.wide ? 8 : 16)
                                           : reinterpret_cast<const std::int16_t*>(plane)[index]);
                }
            }
            av_frame_unref(frame.get());
        }
    }
    return samples;
}

// What follows the last frame: nothing, or a tag of one of the kinds found after FLAC audio.
Bytes tail_of(int kind) {
    // A literal is read only up to its first NUL, so zero bytes in the tags are added as separate
    // `Bytes`.
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    auto le32 = [](std::uint32_t v) { return Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Bytes id3v1 = join({text("TAG"), Bytes(125, ' ')});
    const Bytes item = join({le32(5), le32(0), text("Title"), Bytes{0}, text("title")});
    auto ape = [&](std::uint32_t flags, std::uint32_t size) {
        return join({text("APETAGEX"), le32(2000), le32(size), le32(1), le32(flags), Bytes(8, 0)});
    };
    // The item's 19 bytes and the 32-byte footer make 51; a header is not counted.
    const auto size = static_cast<std::uint32_t>(item.size() + 32);
    const Bytes id3v2_frame = join({text("TIT2"), Bytes{0, 0, 0, 6, 0, 0, 3}, text("title")});
    const Bytes id3v2_size{0, 0, 0, static_cast<std::uint8_t>(id3v2_frame.size())};
    switch (kind) {
        case 1: return id3v1;
        case 2: return join({ape(0xA0000000, size), item, ape(0x80000000, size)});  // with a header
        // The footer claims 52 bytes where item and footer fill 51, so a start counted back from
        // the end falls on the last byte of the audio.
        case 3: return join({item, ape(0, size + 1)});                               // its size one too many
        // 000021 is the length of what precedes it: 11 + 8 + 2 characters.
        case 4: return join({text("LYRICSBEGIN" "IND00002" "10" "000021" "LYRICS200"), id3v1});
        case 5: return join({text("ID3\x04"), Bytes{0, 0x10}, id3v2_size, id3v2_frame, text("3DI\x04"), Bytes{0, 0x10}, id3v2_size});
        default: return {};
    }
}

std::vector<Bytes> split(const Bytes& stream, std::uint32_t draw, unsigned stream_bits) {
    engine::FlacSplitter splitter(stream_bits);
    std::vector<Bytes> frames;
    // Takes out every frame the splitter can give at this point. An unsound one fails the run,
    // since the audio came straight from the encoder; bytes of the tag must not come out as a
    // frame either.
    auto take = [&](engine::FlacSplitter::Ending ending) {
        while (auto frame = splitter.next(ending)) {
            FUZZ_CHECK(frame->sound);
            const auto bytes = splitter.front(frame->length);
            FUZZ_CHECK(engine::flac_header(bytes) && engine::flac_frame_complete(bytes));
            frames.emplace_back(bytes.begin(), bytes.end());
            splitter.consume(frame->length);
        }
    };
    for (size_t at = 0; at < stream.size();) {
        draw = draw * 1103515245u + 12345u;
        // At least one byte goes in each time, so the loop ends. The same input gives the same
        // pieces, which keeps a failure repeatable.
        const size_t piece = std::min<size_t>(stream.size() - at, 1 + (draw >> 8) % 4096);
        splitter.append(std::span(stream).subspan(at, piece));
        at += piece;
        take(engine::FlacSplitter::Ending::Open);
    }
    // Only now does the splitter learn that nothing follows, so a frame held back for want of
    // later bytes can come out.
    take(engine::FlacSplitter::Ending::Clean);
    return frames;
}

std::vector<Bytes> parse(const Bytes& stream) {
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_FLAC);
    ff::CodecContext context(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_FLAC)));
    std::vector<Bytes> frames;
    auto parse_piece = [&](const std::uint8_t* data, int size) {
        std::uint8_t* out = nullptr;
        int out_size = 0;
        const int used = av_parser_parse2(parser, context.get(), &out, &out_size, data, size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // The output belongs to the parser and lasts only until the next call, hence the copy.
        if (out_size > 0) frames.emplace_back(out, out + out_size);
        return std::pair{std::max(used, 0), out_size > 0};
    };
    for (size_t at = 0; at < stream.size();) {
        const auto [used, out] = parse_piece(stream.data() + at, static_cast<int>(std::min<size_t>(1024, stream.size() - at)));
        // A call may give a frame without using input, which is still progress; neither one would
        // loop forever.
        if (used == 0 && !out) break;
        at += static_cast<size_t>(used);
    }
    // Empty input marks the end, and each call then hands out one of the frames still buffered.
    while (parse_piece(nullptr, 0).second) {
    }
    av_parser_close(parser);
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // FFmpeg's remarks on odd channel layouts are no findings.
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    static constexpr std::array<int, 8> blocks{16, 17, 192, 576, 1024, 1152, 4096, 4608};
    // Bytes 1, 7, 2 give stereo, 24-bit and blocks of 192; the 7 also picks tail (7 >> 1) % 6 = 3.
    const Format format{1 + data[0] % 8, (data[1] & 1) != 0, blocks[data[2] % blocks.size()]};
    const int tail_kind = (data[1] >> 1) % 6;
    const auto samples = samples_of(std::span(data + 4, size - 4), format);
    if (samples.empty()) return 0;
    const auto encoded = encode(samples, format);
    if (!encoded) return 0;
    Bytes stream;
    for (const Bytes& frame : encoded->frames) stream.insert(stream.end(), frame.begin(), frame.end());

    Bytes tagged = stream;
    const Bytes tail = tail_of(tail_kind);
    tagged.insert(tagged.end(), tail.begin(), tail.end());
    // The sample size less one is five bits across two bytes: the low bit of byte 12, then the
    // high half of byte 13. For 24 bits that is 1 and 7: 16 + 7 + 1 = 24.
    const unsigned bits = ((encoded->stream_info[12] & 1u) << 4 | encoded->stream_info[13] >> 4) + 1;
    const auto ours = decode(split(tagged, data[3] | 1u, bits), encoded->stream_info, format);
    // FLAC is lossless, so the samples must match exactly, tag or no tag.
    FUZZ_CHECK(ours == samples);
    // The parser gets the stream without the tag, so the tail cannot disturb the reference.
    FUZZ_CHECK(ours == decode(parse(stream), encoded->stream_info, format));
    return 0;
}
