// Our Opus decoder on its own: frame counts per packet, pre-skip and trims, channel limits.

#include "engine/decode/opus.h"
#include "platform/ffmpeg.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using engine::CodecFailure;
using engine::OpusDecoder;

// Holds the codec parameters that OpusDecoder::create reads, with a hand-built Opus header as
// extradata. The destructor frees the parameters and the extradata with them, so a Params must
// outlive the create call that it is passed to.
struct Params {
    // `gain`: the header's output gain in 1/256 dB.
    explicit Params(int channels, int pre_skip = 0, std::int16_t gain = 0) : params(avcodec_parameters_alloc()) {
        params->codec_type = AVMEDIA_TYPE_AUDIO;
        params->codec_id = AV_CODEC_ID_OPUS;
        params->sample_rate = 48000;
        // With 0 channels the layout stays unset and the header's channel byte is 0 too, so
        // neither place gives a count.
        if (channels > 0) av_channel_layout_default(&params->ch_layout, channels);
        std::uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<std::uint8_t>(channels)};
        // Little-endian, low byte first: a pre-skip of 312 (0x0138) is stored as 0x38, 0x01.
        head[10] = static_cast<std::uint8_t>(pre_skip & 0xFF);
        head[11] = static_cast<std::uint8_t>(pre_skip >> 8);
        // The cast to unsigned keeps the two's complement bits of a negative gain: -12 dB is
        // -3072, or 0xF400, stored as 0x00, 0xF4.
        head[16] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(gain) & 0xFF);
        head[17] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(gain) >> 8);
        // This has to come from FFmpeg's allocator, because avcodec_parameters_free releases it.
        // The zeroed padding lies past the header and is not counted in extradata_size.
        params->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof head + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(params->extradata, head, sizeof head);
        params->extradata_size = sizeof head;
    }
    ~Params() { avcodec_parameters_free(&params); }
    AVCodecParameters* params;
};

// One tick is one frame at 48 kHz.
const AVRational time_base{1, 48000};

// One encoded packet of `frames` frames of a quiet tone; trims as the container would give them.
platform::ffmpeg::Packet encode(int channels, int frames, std::uint32_t trim_start = 0, std::uint32_t trim_end = 0) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
    std::vector<float> pcm(static_cast<size_t>(frames * channels));
    // A sawtooth that stays below 0.1, so even +6 dB of gain, about twice the level, keeps it far
    // from full scale.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * static_cast<float>((i % 97)) / 97.0f;
    std::vector<unsigned char> bytes(4000);
    // `frames` must be a duration Opus allows: at 48 kHz, 960 is 20 ms and 2880 is 60 ms. The
    // result is the packet's real length, and only that much of the buffer is copied.
    const int size = opus_encode_float(encoder, pcm.data(), frames, bytes.data(), static_cast<int>(bytes.size()));
    opus_encoder_destroy(encoder);
    platform::ffmpeg::Packet packet(av_packet_alloc());
    av_new_packet(packet.get(), size);
    std::memcpy(packet->data, bytes.data(), static_cast<size_t>(size));
    packet->pts = 0;
    if (trim_start || trim_end) {
        // Ten bytes: frames to drop at the start, frames to drop at the end, then two reason bytes
        // left 0. A packet without trims gets no side data at all.
        std::uint8_t* side = av_packet_new_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, 10);
        std::memset(side, 0, 10);
        std::memcpy(side, &trim_start, 4);
        std::memcpy(side + 4, &trim_end, 4);
    }
    return packet;
}

// Counts the first frame handed out; a failed decode is reported and counts as 0, as does a packet
// that yields no frame.
int decoded_frames(engine::AudioCodec& codec, const AVPacket& packet) {
    auto frames = codec.decode(packet);
    EXPECT_TRUE(frames) << frames.error().text;
    if (!frames || frames->empty()) return 0;
    return frames->front()->nb_samples;
}

TEST(OpusDecoder, FrameCountsFollowThePackets) {
    Params params(2);
    auto codec = OpusDecoder::create(*params.params, time_base);
    ASSERT_TRUE(codec);
    EXPECT_EQ((*codec)->short_name(), "opus");
    EXPECT_EQ((*codec)->long_name(), "Opus");
    EXPECT_EQ(decoded_frames(**codec, *encode(2, 960).get()), 960);
    // The same decoder takes a packet three times as long as the one before, then a short one
    // again.
    EXPECT_EQ(decoded_frames(**codec, *encode(2, 2880).get()), 2880);
    EXPECT_EQ(decoded_frames(**codec, *encode(2, 960).get()), 960);
}

TEST(OpusDecoder, DropsThePreSkipAndTheContainersTrims) {
    Params params(1, 312);
    auto codec = OpusDecoder::create(*params.params, time_base);
    ASSERT_TRUE(codec);
    // The pre-skip of 312: the 313th decoded frame comes first.
    EXPECT_EQ(decoded_frames(**codec, *encode(1, 960).get()), 960 - 312);
    EXPECT_EQ(decoded_frames(**codec, *encode(1, 960).get()), 960);
    // A packet whose container trims 100 frames at its end.
    EXPECT_EQ(decoded_frames(**codec, *encode(1, 960, 0, 100).get()), 860);
    // The pre-skip is not restored by a reset.
    (*codec)->reset();
    // A pre-skip applied again would leave 648 frames here.
    EXPECT_EQ(decoded_frames(**codec, *encode(1, 960).get()), 960);
}

// The header's output gain is applied to every sample, after a reset too (as a player must: a
// file may be stored quieter or louder than it is meant to play).
TEST(OpusDecoder, AppliesTheHeadersOutputGain) {
    // One packet serves every run and each run has a new decoder, so the gain is all that may
    // change the samples.
    const auto packet = encode(2, 960);
    auto samples = [&](std::int16_t gain, bool reset) {
        Params params(2, 0, gain);
        auto codec = OpusDecoder::create(*params.params, time_base);
        EXPECT_TRUE(codec);
        if (reset) (*codec)->reset();
        auto frames = (*codec)->decode(*packet.get());
        EXPECT_TRUE(frames && frames->size() == 1);
        const AVFrame& frame = *frames->front();
        // Copied out, because the decoded frames end with the lambda.
        return std::vector<float>(reinterpret_cast<const float*>(frame.extended_data[0]),
                                  reinterpret_cast<const float*>(frame.extended_data[0]) + frame.nb_samples);
    };
    const auto plain = samples(0, false);
    struct Case {
        std::int16_t gain;  // 1/256 dB
        double factor;
    };
    // The factor is 10^(gain / 256 / 20): 6 * 256 is 6 dB, or 1.9952623. The 128 is half a decibel
    // and sits wholly in the header's low gain byte, which the other two leave at 0.
    for (const Case& c : {Case{6 * 256, 1.9952623}, Case{-12 * 256, 0.2511886}, Case{128, 1.0592537}}) {
        for (const bool reset : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.gain << (reset ? " after a reset" : ""));
            const auto gained = samples(c.gain, reset);
            // Stops the test on a mismatch, since the loop below indexes both by plain's size.
            ASSERT_EQ(gained.size(), plain.size());
            double worst = 0;
            for (std::size_t i = 0; i < plain.size(); ++i)
                worst = std::max(worst, std::abs(gained[i] - plain[i] * c.factor));
            EXPECT_LT(worst, 1e-5);
        }
    }
}

TEST(OpusDecoder, RefusesWhatItCannotPlay) {
    struct Case {
        int channels;
        const char* text;
    };
    // Both are refused at creation, before any packet is seen.
    for (const Case& c : {Case{6, "opus: 모노·스테레오만 재생할 수 있어요"}, Case{0, "opus: 채널 수를 알 수 없어요"}}) {
        SCOPED_TRACE(c.channels);
        Params params(c.channels);
        auto codec = OpusDecoder::create(*params.params, time_base);
        ASSERT_FALSE(codec);
        EXPECT_EQ(codec.error().kind, CodecFailure::Kind::Unsupported);
        EXPECT_EQ(codec.error().text, c.text);
    }

    Params params(2);
    auto codec = OpusDecoder::create(*params.params, time_base);
    ASSERT_TRUE(codec);
    // Frame count code 3 with no frames: no valid Opus packet.
    platform::ffmpeg::Packet damaged(av_packet_alloc());
    av_new_packet(damaged.get(), 2);
    // The low two bits of the first byte are the frame count code, and the low six bits of the
    // second are the count itself.
    damaged->data[0] = 0x03;
    damaged->data[1] = 0x00;
    auto frames = (*codec)->decode(*damaged.get());
    ASSERT_FALSE(frames);
    // A bad packet is Damaged, unlike the Unsupported of a format refused at creation.
    EXPECT_EQ(frames.error().kind, CodecFailure::Kind::Damaged);
    EXPECT_EQ(frames.error().text, "opus: 패킷을 디코딩하지 못했어요");
}

}  // namespace
