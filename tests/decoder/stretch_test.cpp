// Stretches of another format inside a stream (a mono intro, a jingle at another rate, a chained
// Ogg link, frames with a flipped rate bit) play on converted to the track's format, as FFmpeg's
// own decode of the same file plays them; nothing ends the track.

#include "helpers.h"

#include "engine/decode/format_conform.h"
#include "tests/common/log_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace decoder_test;

// ---- the conversion on its own --------------------------------------------------------------

TEST(ChannelMix, UsesTheUsualMatrixForEachCount) {
    constexpr double c = std::numbers::sqrt2 / 2;
    struct Case {
        std::uint16_t from, to;
        std::vector<double> weights;  // `to` rows of `from`
    };
    const double front = 1 / (1 + 2 * c);  // a 5.1 row: its front, centre and surround, unclipped
    const Case cases[] = {
        {1, 2, {1, 1}},
        {2, 1, {0.5, 0.5}},
        {2, 6, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {1, 6, {0, 0, 1, 0, 0, 0}},
        // FL FR FC LFE BL BR: the centre to both fronts, each surround to its side, no LFE.
        {6, 2, {front, 0, c * front, 0, c * front, 0, 0, front, c * front, 0, 0, c * front}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(fmt::format("{} -> {}", row.from, row.to));
        auto mix = engine::channel_mix(row.from, row.to);
        ASSERT_TRUE(mix);
        ASSERT_EQ(mix->size(), row.weights.size());
        for (std::size_t i = 0; i < row.weights.size(); ++i) EXPECT_NEAR((*mix)[i], row.weights[i], 1e-12) << i;
    }
    EXPECT_FALSE(engine::channel_mix(0, 2));
    EXPECT_FALSE(engine::channel_mix(2, 9));
}

std::vector<std::int32_t> tone(std::uint32_t rate, std::uint16_t channels, std::size_t frames, double hz) {
    std::vector<std::int32_t> samples(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::uint16_t ch = 0; ch < channels; ++ch) {
            const double x = 0.5 * std::sin(2 * std::numbers::pi * hz * (ch + 1) * static_cast<double>(f) / rate);
            samples[f * channels + ch] = static_cast<std::int32_t>(x * 2147483647.0);
        }
    }
    return samples;
}

// One stretch fed in pieces of any size comes out as the same stretch fed at once, whole: the
// resampler's state runs on across frames and its tail is flushed where the stretch ends.
TEST(FormatConform, AStretchIsResampledWithoutSeamsAndWhole) {
    const engine::SourceFormat track{44100, 16, 2};
    const auto jingle = tone(48000, 1, 23040, 440);
    const auto convert = [&](std::size_t piece) {
        engine::FormatConform conform(track);
        support::SampleBuffer out;
        for (std::size_t at = 0; at < jingle.size(); at += piece) {
            const auto part = std::span(jingle).subspan(at, std::min(piece, jingle.size() - at));
            EXPECT_TRUE(conform.convert(48000, 1, part, out));
        }
        conform.end_stretch(out);
        return std::vector<std::int32_t>(out.begin(), out.end());
    };
    const auto whole = convert(jingle.size());
    // 0.48 s at 44.1 kHz, both channels the same.
    ASSERT_EQ(whole.size(), 21168u * 2);
    for (std::size_t f = 0; f < 21168; ++f) ASSERT_EQ(whole[2 * f], whole[2 * f + 1]) << f;
    for (std::size_t piece : {1152u, 1229u, 7u}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(convert(piece), whole);
    }
}

// A format that nothing converts to the track's ends the track with a failure that names both.
TEST(FormatConform, AFormatWithoutAConversionIsAFailure) {
    engine::FormatConform conform(engine::SourceFormat{44100, 16, 2});
    support::SampleBuffer out;
    const std::vector<std::int32_t> samples(18, 0);
    auto converted = conform.convert(44100, 9, samples, out);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().kind(), engine::DecoderError::Kind::Decode);
    EXPECT_NE(converted.error().detail().find("44.1 kHz / 16 bit / 2 ch → 44.1 kHz / 16 bit / 9 ch"), std::string::npos)
        << converted.error().detail();
    EXPECT_TRUE(out.empty());
}

// ---- whole streams against FFmpeg's decode ----------------------------------------------------

bool run(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) ADD_FAILURE() << command << ": " << rc;
    return rc == 0;
}

// Each codec frame stands alone (no Xing or ID3 header), so that pieces glue into one stream.
constexpr const char* plain_mp3 = "-c:a libmp3lame -write_xing 0 -id3v2_version 0 -f mp3";

// MP3 pieces made by FFmpeg in a folder of the test's own, and files glued from them.
struct Pieces {
    test::TempDir dir;

    // `frames` codec frames (all when 0) of a tone: one per channel (300, 700 Hz), at `rate`.
    std::filesystem::path tone(const std::string& name, std::uint32_t rate, int channels, double seconds, int frames = 0) {
        const auto path = dir / name;
        const std::string source =
            channels == 1 ? fmt::format("sine=frequency=500:sample_rate={}:duration={}", rate, seconds)
                          : fmt::format("aevalsrc=0.4*sin(2*PI*300*t)|0.4*sin(2*PI*700*t):s={}:d={}", rate, seconds);
        run(fmt::format("ffmpeg -v error -y -f lavfi -i '{}' -ac {} -b:a {}k {} {} '{}'", source, channels,
                        channels == 1 ? 64 : 128, frames ? fmt::format("-frames:a {}", frames) : "", plain_mp3,
                        path.string()));
        return path;
    }
    // The frames of `from` before `seconds`, or those from it on.
    std::filesystem::path cut(const std::string& name, const std::filesystem::path& from, double seconds, bool head) {
        const auto path = dir / name;
        run(fmt::format("ffmpeg -v error -y {} -i '{}' {} -c:a copy -write_xing 0 -id3v2_version 0 -f mp3 '{}'",
                        head ? "" : fmt::format("-ss {}", seconds), from.string(),
                        head ? fmt::format("-t {}", seconds) : "", path.string()));
        return path;
    }
    std::filesystem::path glue(const std::string& name, const std::vector<std::filesystem::path>& parts) {
        const auto path = dir / name;
        std::string command = "cat";
        for (const auto& part : parts) command += " '" + part.string() + "'";
        run(command + " > '" + path.string() + "'");
        return path;
    }
    // FFmpeg's decode of `file` in `format` (converted there as FFmpeg converts).
    std::vector<std::int32_t> ffmpeg_decode(const std::filesystem::path& file, const engine::SourceFormat& format) {
        const auto out = dir / (file.filename().string() + ".s32");
        run(fmt::format("ffmpeg -v quiet -y -i '{}' -ac {} -ar {} -f s32le '{}'", file.string(), format.channels,
                        format.rate, out.string()));
        std::ifstream in(out, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::int32_t> samples(bytes.size() / 4);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
        return samples;
    }
};

// A stream with stretches of another format.
struct Stream {
    std::filesystem::path file;
    engine::SourceFormat track;  // the format it opens in
    // Where the other format is, in seconds of the track (empty when all of it plays as it is or
    // mixed only). Outside it the decode is FFmpeg's, frame for frame.
    double stretch_from = 0, stretch_to = 0;
    int stretches = 0;
    bool mono_in_stereo = false;  // the stretch is mono, duplicated to both channels
};

struct Shape {
    const char* name;
    std::function<Stream(Pieces&)> make;
};

const Shape shapes[] = {
    {"an MP3 whose first 12 frames are mono before a 6 s stereo song",
     [](Pieces& p) {
         // The track opens mono, as FFmpeg's decode does: the song is mixed down.
         return Stream{p.glue("intro.mp3", {p.tone("mono.mp3", 44100, 1, 1, 12), p.tone("song.mp3", 44100, 2, 6)}),
                       {44100, 0, 1}};
     }},
    {"12 mono frames glued in at 3 s",
     [](Pieces& p) {
         const auto song = p.tone("song.mp3", 44100, 2, 6);
         return Stream{p.glue("middle.mp3", {p.cut("head.mp3", song, 3, true), p.tone("mono.mp3", 44100, 1, 1, 12),
                                             p.cut("tail.mp3", song, 3, false)}),
                       {44100, 0, 2}, 3.0, 3.0 + 12 * 1152 / 44100.0, 1, true};
     }},
    {"a 0.48 s 48 kHz jingle inside a 44.1 kHz stream",
     [](Pieces& p) {
         const auto song = p.tone("song.mp3", 44100, 2, 6);
         return Stream{p.glue("jingle.mp3", {p.cut("head.mp3", song, 3, true), p.tone("jingle48.mp3", 48000, 2, 1, 20),
                                             p.cut("tail.mp3", song, 3, false)}),
                       {44100, 0, 2}, 3.0, 3.48, 1};
     }},
    {"5 mono frames",
     [](Pieces& p) {
         const auto song = p.tone("song.mp3", 44100, 2, 6);
         return Stream{p.glue("five.mp3", {p.cut("head.mp3", song, 2, true), p.tone("mono.mp3", 44100, 1, 1, 5),
                                           p.cut("tail.mp3", song, 2, false)}),
                       {44100, 0, 2}, 2.0, 2.0 + 5 * 1152 / 44100.0, 1, true};
     }},
    {"9 mono frames",
     [](Pieces& p) {
         const auto song = p.tone("song.mp3", 44100, 2, 6);
         return Stream{p.glue("nine.mp3", {p.cut("head.mp3", song, 4, true), p.tone("mono.mp3", 44100, 1, 1, 9),
                                           p.cut("tail.mp3", song, 4, false)}),
                       {44100, 0, 2}, 4.0, 4.0 + 9 * 1152 / 44100.0, 1, true};
     }},
    {"twelve single 48 kHz frames scattered between 1 s and 5 s",
     [](Pieces& p) {
         const auto song = p.tone("song.mp3", 44100, 2, 6);
         const auto odd = p.tone("single48.mp3", 48000, 2, 1, 1);
         std::vector<std::filesystem::path> parts{p.cut("head.mp3", song, 1, true)};
         for (int i = 0; i < 12; ++i) {
             parts.push_back(odd);
             parts.push_back(p.cut(fmt::format("part{}.mp3", i), p.cut(fmt::format("from{}.mp3", i), song, 1 + i / 3.0, false),
                                   1 / 3.0, true));
         }
         parts.push_back(p.cut("tail.mp3", song, 5, false));
         return Stream{p.glue("scattered.mp3", parts), {44100, 0, 2}, 1.0, 5.1, 12};
     }},
};

// Where `got` and `want` differ by more than a float's rounding, frame by frame from `from` to
// `to` (of `got`), `want` shifted by `shift` frames; "" when they do not.
std::string compare(const std::vector<std::int32_t>& got, const std::vector<std::int32_t>& want, std::size_t channels,
                    std::int64_t from, std::int64_t to, std::int64_t shift) {
    for (std::int64_t f = std::max<std::int64_t>(from, 0); f < to; ++f) {
        const std::int64_t w = f + shift;
        if (w < 0 || static_cast<std::size_t>(w) * channels >= want.size()) return fmt::format("frame {} has no match", f);
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const std::int64_t off = std::llabs(std::int64_t{got[f * channels + ch]} - want[w * channels + ch]);
            if (off > 1024) return fmt::format("frame {} channel {} differs by {}", f, ch, off);
        }
    }
    return "";
}

TEST(FormatStretch, PlaysConvertedAsFfmpegDecodesIt) {
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Pieces pieces;
        const Stream stream = shape.make(pieces);
        test::LogCapture log;
        engine::Decoder decoder = open_file_at(stream.file);
        ASSERT_EQ(decoder.info.delivered.rate, stream.track.rate);
        ASSERT_EQ(decoder.info.delivered.channels, stream.track.channels);
        const auto got = decode_all(decoder);
        const auto want = pieces.ffmpeg_decode(stream.file, decoder.info.delivered);
        const std::size_t channels = stream.track.channels;
        const auto frames = static_cast<std::int64_t>(got.size() / channels);
        const auto ffmpeg_frames = static_cast<std::int64_t>(want.size() / channels);
        // The resamplers may round a stretch's length to another frame.
        EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(ffmpeg_frames), 32.0 * stream.stretches)
            << frames << " frames, FFmpeg " << ffmpeg_frames;

        // Before the stretch frame for frame; after it, counted from the end. A codec frame
        // either side of each junction decodes from another frame's overlap.
        const std::int64_t margin = 2 * 1152;
        const auto from = static_cast<std::int64_t>(stream.stretch_from * stream.track.rate) - margin;
        const auto to = static_cast<std::int64_t>(stream.stretch_to * stream.track.rate) + margin;
        if (stream.stretches == 0) {
            EXPECT_EQ(compare(got, want, channels, 0, frames, 0), "");
        } else {
            EXPECT_EQ(compare(got, want, channels, 0, from, 0), "") << "before the stretch";
            EXPECT_EQ(compare(got, want, channels, to, frames, ffmpeg_frames - frames), "") << "after the stretch";
        }
        if (stream.mono_in_stereo) {
            for (auto f = from + margin + 1152; f < to - margin - 1152; ++f) {
                ASSERT_EQ(got[2 * f], got[2 * f + 1]) << "frame " << f << " is not the mono stretch on both sides";
            }
        }
        // One warning names the first stretch, however many there are.
        std::size_t warnings = 0;
        for (const auto& line : log.lines()) {
            if (line.target == "engine::decoder" && line.level <= support::LogLevel::Warn &&
                line.message.starts_with("곡과 다른 형식의 구간을 곡의 형식으로 바꿔 재생해요: ")) {
                ++warnings;
            }
        }
        EXPECT_EQ(warnings, 1u);
    }
}

}  // namespace
