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
    // A 6 s stereo song with `insert` glued in at `seconds`.
    std::filesystem::path song_with(const std::string& name, double seconds, const std::filesystem::path& insert) {
        const auto song = tone("song.mp3", 44100, 2, 6);
        return glue(name, {cut("head.mp3", song, seconds, true), insert, cut("tail.mp3", song, seconds, false)});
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

// The byte offsets of a file's frames, by a frame's length from its header.
template <typename FrameLength>
std::vector<size_t> frame_offsets(const std::vector<char>& bytes, FrameLength length_at) {
    std::vector<size_t> offsets;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const size_t length = length_at(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
        if (length == 0) break;
        offsets.push_back(at);
        at += length;
    }
    return offsets;
}

size_t mp3_frame_length(const std::uint8_t* h) {
    // MPEG-1 layer III only, as the fixture is.
    static constexpr int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr int rates[4] = {44100, 48000, 32000, 0};
    if (h[0] != 0xFF || (h[1] & 0xFE) != 0xFA || !kbps[h[2] >> 4] || !rates[(h[2] >> 2) & 3]) return 0;
    return static_cast<size_t>(144 * kbps[h[2] >> 4] * 1000 / rates[(h[2] >> 2) & 3] + ((h[2] >> 1) & 1));
}

size_t adts_frame_length(const std::uint8_t* h) {
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return 0;
    return static_cast<size_t>((h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5);
}

// An ADTS stream with one frame of another ADTS fixture glued in at its middle.
std::vector<char> with_adts_frame_of(std::vector<char> bytes, const char* other_file) {
    const auto other = fixture_bytes(other_file);
    const auto from = frame_offsets(other, adts_frame_length);
    const auto at = frame_offsets(bytes, adts_frame_length);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at[at.size() / 2]),
                 other.begin() + static_cast<std::ptrdiff_t>(from[10]), other.begin() + static_cast<std::ptrdiff_t>(from[11]));
    return bytes;
}

// A copy of fixture `name` with `damage` done to it.
std::filesystem::path damaged(Pieces& p, const std::string& name, const std::function<std::vector<char>(std::vector<char>)>& damage) {
    const auto path = p.dir / name;
    const auto bytes = damage(fixture_bytes(name));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The seconds that fixture `name` plays.
double seconds_of(const std::string& name) {
    engine::Decoder decoder = open_file(name);
    return static_cast<double>(decode_all(decoder).size() / decoder.info.delivered.channels) / decoder.info.delivered.rate;
}

// A stream with stretches of another format.
struct Stream {
    std::filesystem::path file;
    engine::SourceFormat track;  // the format it opens in
    // Where the other format is, in seconds of the track (empty when all of it plays as it is or
    // mixed only). Outside it the decode is FFmpeg's, frame for frame.
    double stretch_from = 0, stretch_to = 0;
    int stretches = 0;
    bool mono_in_stereo = false;  // the stretch is mono, duplicated to both channels
    // Frames FFmpeg's decode plays that are no audio: the block a chained Vorbis link's decoder
    // primes with (128 frames at the link's rate); the first MP3 frame at another rate, played
    // at the rate of the frame before (93 frames more for 1152 at 48 kHz in 44.1).
    std::int64_t ffmpeg_extra = 0;
    // How far a sample outside the stretch may be from FFmpeg's: its float-to-integer conversion
    // rounds ties to even, ours away from zero; more where the audio is mixed, or decoded by
    // another Opus decoder.
    std::int64_t tolerance = 1;
};

// `frames` mono MP3 frames glued into the stereo song at `seconds`.
Stream mono_frames_in_song(Pieces& p, double seconds, int frames) {
    return Stream{p.song_with("mono_in_song.mp3", seconds, p.tone("mono.mp3", 44100, 1, 1, frames)),
                  {44100, 0, 2},
                  seconds,
                  seconds + frames * 1152 / 44100.0,
                  1,
                  true};
}

struct Shape {
    const char* name;
    std::function<Stream(Pieces&)> make;
};

const Shape shapes[] = {
    {"an MP3 whose first 12 frames are mono before a 6 s stereo song",
     [](Pieces& p) {
         // The track opens mono, as FFmpeg's decode does: the song is mixed down.
         Stream stream{p.glue("intro.mp3", {p.tone("mono.mp3", 44100, 1, 1, 12), p.tone("song.mp3", 44100, 2, 6)}),
                       {44100, 0, 1}};
         // FFmpeg mixes in 32-bit floats, whose step is 128 at this level.
         stream.tolerance = 128;
         return stream;
     }},
    {"12 mono frames glued in at 3 s", [](Pieces& p) { return mono_frames_in_song(p, 3.0, 12); }},
    {"a 0.48 s 48 kHz jingle inside a 44.1 kHz stream",
     [](Pieces& p) {
         return Stream{p.song_with("jingle.mp3", 3.0, p.tone("jingle48.mp3", 48000, 2, 1, 20)), {44100, 0, 2}, 3.0, 3.48, 1};
     }},
    {"5 mono frames", [](Pieces& p) { return mono_frames_in_song(p, 2.0, 5); }},
    {"9 mono frames", [](Pieces& p) { return mono_frames_in_song(p, 4.0, 9); }},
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
    // One frame of another format (damage, more often than not, but audio all the same).
    {"an MP3 frame with its rate bit flipped",
     [](Pieces& p) {
         std::size_t middle = 0;
         const auto file = damaged(p, "part44.mp3", [&](std::vector<char> bytes) {
             const auto frames = frame_offsets(bytes, mp3_frame_length);
             middle = frames.size() / 2;
             bytes[frames[middle] + 2] ^= 0x04;  // 44.1 kHz becomes 48 kHz
             return bytes;
         });
         const double at = static_cast<double>(middle * 1152) / 44100;
         return Stream{file, {44100, 0, 2}, at, at + 1152 / 44100.0, 1};
     }},
    {"one mono AAC frame glued in (the fall-back decoder)",
     [](Pieces& p) {
         const double at = seconds_of("aac_vbr.aac") / 2;
         return Stream{damaged(p, "aac_vbr.aac", [](std::vector<char> bytes) { return with_adts_frame_of(std::move(bytes), "aac_part_mono.aac"); }),
                       {44100, 0, 2}, at, at + 1024 / 44100.0, 1, true};
     }},
    {"one 48 kHz AAC frame glued in",
     [](Pieces& p) {
         const double at = seconds_of("aac_vbr.aac") / 2;
         return Stream{damaged(p, "aac_vbr.aac", [](std::vector<char> bytes) { return with_adts_frame_of(std::move(bytes), "aac_part48.aac"); }),
                       {44100, 0, 2}, at, at + 1024 / 44100.0, 1};
     }},
    // A part of another format to the end: chained Ogg links, radio switching rate.
    {"a chained Vorbis link at 48 kHz",
     [](Pieces&) { return Stream{fixture("vorbis_chain_rate.ogg"), {44100, 0, 2}, seconds_of("link44.ogg"), 1e9, 1, false, 117}; }},
    {"a chained mono Vorbis link",
     [](Pieces&) { return Stream{fixture("vorbis_chain_mono.ogg"), {44100, 0, 2}, seconds_of("link44.ogg"), 1e9, 1, true, 128}; }},
    {"a chained mono Opus link",
     [](Pieces&) {
         return Stream{fixture("opus_chain_mono.opus"), {48000, 0, 2}, seconds_of("opus.opus"), 1e9, 1, true, 0, 1 << 16};
     }},
    {"MP3 frames at 44.1 kHz, then at 48 kHz",
     [](Pieces&) { return Stream{fixture("mp3_rate_change.mp3"), {44100, 0, 2}, seconds_of("part44.mp3"), 1e9, 1, false, 93}; }},
    {"stereo AAC that turns mono for good",
     [](Pieces&) { return Stream{fixture("aac_chain_mono.aac"), {44100, 0, 2}, seconds_of("aac_vbr.aac"), 1e9, 1, true}; }},
    {"AAC that turns 48 kHz for good",
     [](Pieces&) { return Stream{fixture("aac_chain_rate.aac"), {44100, 0, 2}, seconds_of("aac_vbr.aac"), 1e9, 1}; }},
};

// Where `got` and `want` differ by more than `tolerance`, frame by frame from `from` to `to` (of
// `got`), `want` shifted by `shift` frames; "" when they do not.
std::string compare(const std::vector<std::int32_t>& got, const std::vector<std::int32_t>& want, std::size_t channels,
                    std::int64_t from, std::int64_t to, std::int64_t shift, std::int64_t tolerance) {
    for (std::int64_t f = std::max<std::int64_t>(from, 0); f < to; ++f) {
        const std::int64_t w = f + shift;
        if (w < 0 || static_cast<std::size_t>(w) * channels >= want.size()) return fmt::format("frame {} has no match", f);
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const std::int64_t off = std::llabs(std::int64_t{got[f * channels + ch]} - want[w * channels + ch]);
            if (off > tolerance) return fmt::format("frame {} channel {} differs by {}", f, ch, off);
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
        const auto ffmpeg_frames = static_cast<std::int64_t>(want.size() / channels) - stream.ffmpeg_extra;
        // The resamplers may round a stretch's length to another frame.
        EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(ffmpeg_frames), 32.0 * stream.stretches)
            << "frames played";

        // Before the stretch frame for frame; after it, counted from the end. A codec frame
        // either side of each junction decodes from another frame's overlap.
        const std::int64_t margin = 2 * 1152;
        const auto from = static_cast<std::int64_t>(stream.stretch_from * stream.track.rate) - margin;
        const auto to = static_cast<std::int64_t>(std::min(stream.stretch_to * stream.track.rate, 1e15)) + margin;
        if (stream.stretches == 0) {
            EXPECT_EQ(compare(got, want, channels, 0, frames, 0, stream.tolerance), "");
        } else {
            EXPECT_EQ(compare(got, want, channels, 0, from, 0, stream.tolerance), "") << "before the stretch";
            const auto shift = static_cast<std::int64_t>(want.size() / channels) - frames;
            EXPECT_EQ(compare(got, want, channels, to, frames, shift, stream.tolerance), "") << "after the stretch";
        }
        if (stream.mono_in_stereo) {
            std::int64_t unequal = -1;
            for (auto f = from + margin + 1152; f < std::min(to - margin, frames) - 1152 && unequal < 0; ++f) {
                if (got[2 * f] != got[2 * f + 1]) unequal = f;
            }
            EXPECT_EQ(unequal, -1) << "a frame of the mono stretch differs between its sides";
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

// A seek back from inside a stretch carries none of it over: what follows the target is the
// track as FFmpeg decodes it there, on both decoder kinds.
TEST(FormatStretch, ASeekBackFromInsideAStretchStartsAfresh) {
    struct Case {
        const char* name;
        std::size_t shape;  // of `shapes`
        double inside;      // seconds decoded first: the stretch is running then
        double target;      // before the stretch
    };
    const Case cases[] = {
        {"the 48 kHz jingle", 2, 3.2, 1.0},
        {"the 48 kHz jingle, to just before it", 2, 3.2, 2.9},
        {"an AAC link that turns 48 kHz", 14, 3.5, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pieces pieces;
        const Stream stream = shapes[c.shape].make(pieces);
        const std::size_t channels = stream.track.channels;
        engine::Decoder decoder = open_file_at(stream.file);
        const auto want = pieces.ffmpeg_decode(stream.file, decoder.info.delivered);
        std::size_t decoded = 0;
        while (decoded < static_cast<std::size_t>(c.inside * stream.track.rate) * channels) {
            auto block = decoder.next_block();
            ASSERT_TRUE(block && *block);
            decoded += (*block)->size();
        }
        const auto target = static_cast<std::int64_t>(c.target * stream.track.rate);
        ASSERT_EQ(decoder.seek(static_cast<std::uint64_t>(target)), static_cast<std::uint64_t>(target));
        std::vector<std::int32_t> got;
        while (got.size() < stream.track.rate * channels) {
            auto block = decoder.next_block();
            ASSERT_TRUE(block && *block);
            got.insert(got.end(), (*block)->begin(), (*block)->end());
        }
        // Up to where the stretch begins again.
        const auto before = static_cast<std::int64_t>(stream.stretch_from * stream.track.rate) - 2 * 1152 - target;
        EXPECT_EQ(compare(got, want, channels, 0, std::min<std::int64_t>(before, stream.track.rate), target, stream.tolerance), "");
    }
}

// Where no conversion exists (a chained link of ten channels, which no usual layout places), the
// track ends after what came before, with a failure that names both formats.
TEST(FormatStretch, AFormatWithoutAConversionEndsTheTrackWithItsFailure) {
    Pieces p;
    const auto ten = p.dir / "ten.ogg";
    const auto wav = p.dir / "ten.wav";
    run(fmt::format("sox -V1 -R -r 44100 -n -b 16 -c 10 '{}' synth 1 sine 500 gain -6 && "
                    "ffmpeg -v error -y -i '{}' -c:a libvorbis '{}'", wav.string(), wav.string(), ten.string()));
    const auto file = p.glue("chain_ten.ogg", {fixture("link44.ogg"), ten});
    engine::Decoder decoder = open_file_at(file);
    engine::Decoder first = open_file("link44.ogg");
    const auto before = decode_all(first);
    std::vector<std::int32_t> got;
    engine::BlockResult block;
    while ((block = decoder.next_block()) && *block) got.insert(got.end(), (*block)->begin(), (*block)->end());
    ASSERT_FALSE(block) << "played on: " << got.size() << " samples, " << before.size() << " before the link";
    EXPECT_EQ(block.error().kind(), engine::DecoderError::Kind::Decode);
    EXPECT_EQ(block.error().detail(),
              "재생 중에 오디오 형식이 바뀌었는데 바꿀 방법이 없어 곡을 끝냈어요: 44.1 kHz / 손실 압축 / 2 ch → "
              "44.1 kHz / 손실 압축 / 10 ch");
    EXPECT_TRUE(got == before) << got.size() << " samples, " << before.size() << " in the first link";
    auto after = decoder.next_block();
    EXPECT_TRUE(after && !*after) << "goes on after the failure";
}

}  // namespace
