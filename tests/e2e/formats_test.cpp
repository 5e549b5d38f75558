// What listeners play, through the real program under `run`: deeper samples, lossy tracks joined
// gaplessly, cross-fades, normalisation gains, DSD as DoP and upsampling, each held against a
// decode the program had no part in.

#include "tests/e2e/run_fixture.h"

#include "tests/dsd/dsd_files.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace {

using namespace test::e2e;

std::string float_bytes(const std::vector<float>& samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
}

// The largest difference between two float streams over the length of `want`, with where it is.
struct Difference {
    double largest = 0;
    std::size_t at = 0;
};
Difference largest_difference(const std::vector<float>& got, const std::vector<float>& want) {
    Difference d;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const double delta = i < got.size() ? std::abs(double{got[i]} - want[i]) : std::abs(double{want[i]}) + 1;
        if (delta > d.largest) d = {delta, i};
    }
    return d;
}

// Encodes `from` with ffmpeg's arguments into `to`.
std::filesystem::path encoded(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", from.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(to.string());
    auto done = test::run_process(argv);
    if (done.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + done.err);
    return to;
}

// Two stereo tracks joined by an equal-power fade of `n` frames over the end of `a` and the start
// of `b`, in the 32-bit samples the engine mixes in, as the device gets them (floats).
std::vector<float> crossfaded(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b, std::size_t n) {
    const std::size_t fa = a.size() / 2;
    std::vector<float> out;
    auto put = [&](double sample) { out.push_back(static_cast<float>(sample * 0x1p-31)); };
    for (std::size_t i = 0; i < 2 * (fa - n); ++i) put(a[i]);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = (static_cast<double>(i) + 0.5) / static_cast<double>(n) * std::numbers::pi / 2;
        for (std::size_t c = 0; c < 2; ++c) {
            const double old_sample = a[2 * (fa - n + i) + c];
            const double new_sample = 2 * i + c < b.size() ? b[2 * i + c] : 0;
            const double mixed = std::clamp(old_sample * std::cos(x) + new_sample * std::sin(x), -2147483648.0, 2147483647.0);
            put(std::trunc(mixed));
        }
    }
    for (std::size_t i = 2 * n; i < b.size(); ++i) put(b[i]);
    return out;
}

// The device's samples from its first audible one, as many as `want` holds, with the leading
// silence of `want` (a decoder's first frames may be zero) lined up too.
std::vector<float> heard_as(const DeviceRun& run, const std::vector<float>& want) {
    std::size_t lead = 0;
    while (lead + 2 <= want.size() && want[lead] == 0 && want[lead + 1] == 0) lead += 2;
    const std::size_t from = run.audible_offset >= lead * 4 ? run.audible_offset - lead * 4 : 0;
    if (run.bytes.size() < from) return {};
    return samples<float>(std::string_view(run.bytes).substr(from, want.size() * 4));
}

// Shared mode: every row plays on the program's own device opening and is compared sample for
// sample with ffmpeg's decode (or a join computed from it), within the row's tolerance.
TEST_F(RunE2e, WhatListenersPlayIsHeardAsAnIndependentDecodeGivesIt) {
    const auto& media = renderer_->media();
    const auto deep = test::make_track(media, "deep.flac", 1.0, 44100, 24);
    // Long enough that the next track is queued before the decoder reaches the end of this one.
    const auto noise_a = test::make_track(media, "a.flac", 6.0);
    const auto noise_b = test::make_track(media, "b.flac", 1.0);
    const auto lossy_a = encoded(noise_a, media / "a.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"});
    const auto lossy_b = encoded(noise_b, media / "b.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"});
    serve("deep", deep, {{"content_type", "audio/flac"}});
    serve("noise-a", noise_a, {{"content_type", "audio/flac"}});
    serve("noise-b", noise_b, {{"content_type", "audio/flac"}});
    serve("lossy-a", lossy_a, {{"content_type", "audio/mpeg"}});
    serve("lossy-b", lossy_b, {{"content_type", "audio/mpeg"}});

    const double gain_db = -6.0206;
    std::vector<float> gained = samples<float>(test::decode(noise_a));
    for (float& s : gained) s = static_cast<float>(s * std::pow(10.0, gain_db / 20));

    struct Row {
        std::string name;
        Json play;                 // the play command's keys
        std::optional<Json> next;  // the next command's keys, when the row joins two tracks
        std::optional<Json> dsp;   // sent before the play
        std::vector<float> expected;
        double tolerance;  // largest difference allowed per sample
    };
    const Row rows[] = {
        // 24 bits reach a float device exactly.
        {"24-bit FLAC", {{"track_id", "deep"}}, std::nullopt, std::nullopt, samples<float>(test::decode(deep)), 0},
        // ffmpeg trims the encoder's delay and padding from the LAME header; the join has no gap.
        // The engine's 32-bit samples round what the decoder's floats hold below 2^-31.
        {"MP3 gapless",
         {{"track_id", "lossy-a"}},
         Json{{"track_id", "lossy-b"}},
         std::nullopt,
         samples<float>(test::decode(lossy_a) + test::decode(lossy_b)),
         0x1p-31},
        {"cross-fade of 0.5 s",
         {{"track_id", "noise-a"}},
         Json{{"track_id", "noise-b"}, {"crossfade_ms", 500}},
         std::nullopt,
         crossfaded(samples<std::int32_t>(test::decode(noise_a, "s32le")),
                    samples<std::int32_t>(test::decode(noise_b, "s32le")), 22050),
         0},
        // Normalisation on: the track's gain scales every sample from its first on.
        {"gain_db with normalisation",
         {{"track_id", "noise-a"}, {"gain_db", gain_db}},
         std::nullopt,
         Json{{"normalize", "track"}},
         gained,
         0x1p-22},
    };

    std::uint64_t token = 200;
    std::size_t opening = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.dsp) render({{"cmd", "dsp"}, {"settings", *row.dsp}});
        Json play = row.play;
        play["cmd"] = "play";
        play["token"] = ++token;
        const double sent = render(play);
        if (row.next) {
            Json next = *row.next;
            next["cmd"] = "next";
            next["token"] = ++token;
            render(next);
        }
        ASSERT_TRUE(status_after(sent, state_is("finished", token), 30s));
        const auto run = device_played(row.expected.size() * 4, opening++);
        EXPECT_EQ(run.rate, 44100u);
        const auto got = heard_as(run, row.expected);
        ASSERT_EQ(got.size(), row.expected.size()) << run.bytes.size() << " bytes played";
        const auto d = largest_difference(got, row.expected);
        EXPECT_LE(d.largest, row.tolerance) << "at sample " << d.at << " of " << row.expected.size() << ": got "
                                            << got[d.at] << ", want " << row.expected[d.at];
        // Nothing more than the track (or the joined pair) was heard.
        EXPECT_EQ(without_silence(run.bytes.substr(run.audible_offset)).size(),
                  without_silence(float_bytes(row.expected)).size());
    }
}

// AAC as listeners get it: in MP4 with its index first (as stores sell it) fetched at 1.5 times its
// byte rate, with its index last at full speed, and as a radio stream of bare ADTS frames without
// a length; each heard while it downloads, sample for sample as ffmpeg decodes it. MP3 at the same
// rate beside them gives the start latency to hold AAC's against.
TEST_F(RunE2e, AacPlaysWhileItDownloadsAsAnIndependentDecodeGivesIt) {
    const auto& media = renderer_->media();
    const double seconds = 3.0;
    const auto noise = test::make_track(media, "noise.flac", seconds);
    const auto front = encoded(noise, media / "front.m4a", {"-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart"});
    const auto last = encoded(noise, media / "last.m4a", {"-c:a", "aac", "-b:a", "160k"});
    const auto adts = encoded(noise, media / "radio.aac", {"-c:a", "aac", "-b:a", "128k", "-f", "adts"});
    const auto mp3 = encoded(noise, media / "beside.mp3", {"-c:a", "libmp3lame", "-b:a", "160k"});
    const auto at = [&](const std::filesystem::path& file, double speed) {
        return speed * static_cast<double>(std::filesystem::file_size(file)) / seconds;
    };
    struct Row {
        std::string name;
        std::string id;
        std::filesystem::path file;
        Json spec;
        std::size_t frames;  // compared from the first heard on
    };
    const std::size_t whole = static_cast<std::size_t>(seconds * 44100);
    const Row rows[] = {
        {"MP4 index first at 1.5x", "front", front, {{"content_type", "audio/mp4"}, {"rate", at(front, 1.5)}}, whole},
        {"MP4 index last at full speed", "last", last, {{"content_type", "audio/mp4"}}, whole},
        // A station: its frames again and again, at 1.5 times their rate, until the listener leaves.
        {"ADTS radio without a length", "webradio:aac", adts,
         {{"content_type", "audio/aac"}, {"framing", "close"}, {"loop", true}, {"rate", at(adts, 1.5)}}, whole - 2048},
        {"MP3 at 1.5x", "mp3", mp3, {{"content_type", "audio/mpeg"}, {"rate", at(mp3, 1.5)}}, whole},
    };
    std::uint64_t token = 500;
    std::size_t opening = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve(row.id, row.file, row.spec);
        std::vector<float> want = samples<float>(test::decode(row.file));
        want.resize(std::min(want.size(), 2 * row.frames));
        for (float& sample : want) sample = std::clamp(sample, -1.0f, 1.0f);
        const double sent = render({{"cmd", "play"}, {"track_id", row.id}, {"token", ++token}});
        const auto run = device_played(want.size() * 4, opening++);
        ASSERT_TRUE(run.audible) << "nothing was heard";
        RecordProperty(row.id + "_start_ms", static_cast<int>((*run.audible - sent) * 1000));
        const auto got = heard_as(run, want);
        ASSERT_EQ(got.size(), want.size()) << run.bytes.size() << " bytes played";
        const auto d = largest_difference(got, want);
        EXPECT_LE(d.largest, 0x1p-31) << "at sample " << d.at << " of " << want.size() << ": got " << got[d.at]
                                      << ", want " << want[d.at];
        // Heard while it downloads (a station's download has no end of its own).
        if (row.spec.contains("rate") && !row.spec.contains("loop")) {
            const auto ended = download_end(row.id, 20s);
            ASSERT_TRUE(ended);
            EXPECT_LT(*run.audible, (*ended)["t"].get<double>()) << "heard only once the download had ended";
        }
        render({{"cmd", "stop"}});
        ASSERT_TRUE(test::eventually([&] { return device(opening - 1).ended.has_value(); }, 20s, 20ms));
    }
}

// MPEG audio layer 2, which only the fall-back plays, and only from a complete file: refused while
// it downloads, played again once the download is complete, from the cache without a second
// download.
TEST_F(RunE2e, ATrackRefusedWhileDownloadingPlaysFromTheCacheOnceComplete) {
    const auto& media = renderer_->media();
    const auto noise = test::make_track(media, "noise.flac", 2.0);
    const auto mp2 = encoded(noise, media / "layer2.mp2", {"-c:a", "mp2", "-b:a", "192k"});
    // At three times its byte rate: the play is refused before the download is complete.
    serve("mp2", mp2, {{"content_type", "audio/mpeg"}, {"rate", 3 * 192000 / 8}});
    const auto downloads = [&] {
        std::size_t started = 0;
        for (const auto& entry : core_.audio_log()) started += entry["id"] == "mp2" && entry["event"] == "start";
        return started;
    };

    const double first = render({{"cmd", "play"}, {"track_id", "mp2"}, {"token", 601}});
    const auto refused = core_.wait_status(first, [](const Json& s) { return s.contains("error"); }, 20s);
    ASSERT_TRUE(refused) << "refused while downloading";
    EXPECT_NE((*refused)["in"]["error"].get<std::string>().find("지원하지 않는 형식이에요"), std::string::npos);
    const auto end = download_end("mp2", 20s);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["how"], "complete");
    const double again = render({{"cmd", "play"}, {"track_id", "mp2"}, {"token", 602}});
    ASSERT_TRUE(status_after(again, state_is("playing", 602))) << "the complete download was not played";
    EXPECT_EQ(downloads(), 1u);
}

// A 32-bit FLAC (flac 1.4 writes them; FFmpeg's decoder refuses every frame) is refused at open,
// and the Core is told why: not a track played to its end in silence.
TEST_F(RunE2e, A32BitFlacIsRefusedWithItsReason) {
    const auto& media = renderer_->media();
    const auto wav = media / "s32.wav", flac = media / "s32.flac";
    auto made = test::run_process({"/usr/bin/sox", "-V1", "-R", "-r", "44100", "-n", "-b", "32", "-c", "2", wav.string(), "synth",
                                   "1", "whitenoise", "vol", "0.3"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    made = test::run_process({"/usr/bin/flac", "-s", "-f", "-o", flac.string(), wav.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    serve("deep", flac, {{"content_type", "audio/flac"}});
    const double sent = render({{"cmd", "play"}, {"track_id", "deep"}, {"token", 701}});
    const auto refused = core_.wait_status(sent, [](const Json& s) { return s.contains("error"); }, 20s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["in"]["error"], "지원하지 않는 형식이에요: 32bit FLAC (FFmpeg의 FLAC 디코더는 24bit까지 읽어요)");
    for (const auto& entry : core_.received("render_status")) EXPECT_NE(entry["in"].value("state", ""), "finished") << entry;
}

// Exclusive mode with DoP and an upsampling limit: DSD reaches the device as DoP, its bits
// unchanged; a 44.1 kHz track is upsampled to the highest multiple within the limit.
class ExclusiveDopUpsamplingE2e : public RunE2e {
    std::vector<std::pair<std::string, std::string>> settings() const override {
        return {{"exclusive", "on"}, {"dsd-dop", "on"}, {"upsample", "96000"}};
    }
};

// The bytes of one device sample in a format ALSA names, as a signed value scaled to ±1.
struct SampleLayout {
    std::size_t bytes = 0;
    int shift = 0;  // left shift that puts the sample's top bit at bit 31
    bool is_float = false;
};
SampleLayout layout_of(const std::string& format) {
    if (format == "S16_LE") return {2, 16, false};
    if (format == "S24_3LE") return {3, 8, false};
    if (format == "S24_LE") return {4, 8, false};
    if (format == "S32_LE") return {4, 0, false};
    return {4, 0, true};  // FLOAT_LE
}

// The device's samples as 32-bit words, their top bit at bit 31.
std::vector<std::uint32_t> device_words(const DeviceRun& run, std::size_t from = 0) {
    const SampleLayout layout = layout_of(run.format);
    std::vector<std::uint32_t> out;
    for (std::size_t i = from; i + layout.bytes <= run.bytes.size(); i += layout.bytes) {
        std::uint32_t word = 0;
        for (std::size_t b = 0; b < layout.bytes; ++b)
            word |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(run.bytes[i + b])) << (8 * b);
        out.push_back(word << layout.shift);
    }
    return out;
}

TEST_F(ExclusiveDopUpsamplingE2e, DsdGoesOutAsDopBitForBit) {
    // 0.5 s of DSD64 whose bytes differ from frame to frame, in the DFF layout (most significant
    // bit first, the order of DoP).
    const std::size_t bytes = 2822400 / 8 / 2;
    dsd_test::Channels data(2, dsd_test::Bytes(bytes));
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < bytes; ++i) data[c][i] = static_cast<std::uint8_t>(i * 13 + c * 101 + i / 256);
    const auto track = renderer_->media() / "tone.dff";
    test::write_file(track, dsd_test::dff_file(data));
    serve("dsd", track, {{"content_type", "audio/x-dff"}});

    const double sent = render({{"cmd", "play"}, {"track_id", "dsd"}, {"token", 301}});
    ASSERT_TRUE(status_after(sent, state_is("finished", 301), 30s));
    const std::size_t frames = bytes / 2;
    DeviceRun run;
    ASSERT_TRUE(test::eventually(
        [&] { return device_words(run = device(0)).size() >= 2 * frames; }, 20s, 20ms))
        << run.bytes.size() << " bytes played";
    EXPECT_EQ(run.rate, 176400u);
    EXPECT_EQ(run.channels, 2u);
    const auto words = device_words(run);
    // DoP frames are never zero: the first one is the track's first.
    std::uint8_t marker = 0x05;
    for (std::size_t j = 0; j < frames; ++j, marker = marker == 0x05 ? 0xFA : 0x05) {
        for (std::size_t c = 0; c < 2; ++c) {
            const std::uint32_t word = words[2 * j + c];
            ASSERT_EQ(word >> 24, marker) << "frame " << j << ", channel " << c;
            ASSERT_EQ((word >> 8) & 0xFFFF, static_cast<std::uint32_t>(data[c][2 * j] << 8 | data[c][2 * j + 1]))
                << "frame " << j << ", channel " << c;
        }
    }
}

TEST_F(ExclusiveDopUpsamplingE2e, UpsamplesLikeAnIndependentResampler) {
    // A band-limited track: two good resamplers differ only in their transition bands.
    const auto track = renderer_->media() / "tones.flac";
    auto made = test::run_process({"/usr/bin/sox", "-R", "-n", "-r", "44100", "-b", "16", "-c", "2", track.string(),
                                   "synth", "1.5", "sine", "997", "sine", "6100", "vol", "0.4", "remix", "1", "2"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    serve("tones", track, {{"content_type", "audio/flac"}});
    const auto reference = samples<float>(test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i",
                                                             track.string(), "-af",
                                                             "aresample=88200:resampler=soxr:precision=28", "-f",
                                                             "f32le", "-"})
                                              .out);

    const double sent = render({{"cmd", "play"}, {"track_id", "tones"}, {"token", 302}});
    ASSERT_TRUE(status_after(sent, state_is("finished", 302), 30s));
    const DeviceRun run = device_played(reference.size() * 4);
    EXPECT_EQ(run.rate, 88200u);
    // From the first audible frame on; the filters' delays differ by less than the lags tried.
    std::vector<double> got;
    const SampleLayout layout = layout_of(run.format);
    const std::size_t audible = run.audible_offset / (2 * layout.bytes) * (2 * layout.bytes);
    if (layout.is_float) {
        for (float v : samples<float>(std::string_view(run.bytes).substr(audible))) got.push_back(v);
    } else {
        for (std::uint32_t w : device_words(run, audible)) got.push_back(static_cast<std::int32_t>(w) * 0x1p-31);
    }
    // Line the two up by the lag with the smallest residual, over the steady middle of the track.
    const std::size_t from = 2 * 22050, count = 2 * 88200;
    ASSERT_GE(reference.size(), from + count);
    double best = 1e9, signal = 0;
    for (std::size_t i = from; i < from + count; ++i) signal += double{reference[i]} * reference[i];
    for (long lag = -400; lag <= 400; lag += 1) {
        double residual = 0;
        for (std::size_t i = from; i < from + count && residual < best; ++i) {
            const long at = static_cast<long>(i) + 2 * lag;
            const double g = at >= 0 && static_cast<std::size_t>(at) < got.size() ? got[static_cast<std::size_t>(at)] : 0;
            residual += (g - reference[i]) * (g - reference[i]);
        }
        best = std::min(best, residual);
    }
    const double residual_db = 10 * std::log10(best / signal);
    EXPECT_LT(residual_db, -90) << "the upsampled track differs from an independent resampler's by " << residual_db << " dB";
    EXPECT_TRUE(renderer_->logged("업샘플링: 44.1 kHz → 88.2 kHz (업샘플링 설정)"));
}

}  // namespace
