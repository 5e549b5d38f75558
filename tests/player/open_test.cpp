// Player::open: how a track reaches the device, against a scripted output.

#include "fixture.h"

#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using engine::output::FormatRequest;
using engine::output::OutputError;
using engine::output::OutputFormat;
using engine::output::OutputResult;
using engine::output::SampleFormat;
using test::request;

using OpenScript = std::function<OutputResult<OutputFormat>(const FormatRequest&, bool)>;

// Grants each request in the given sample format, whatever its rate. The lambda copies format and
// notes because it is called long after this function has returned.
OpenScript opens_as(SampleFormat format, std::vector<std::string> notes = {}) {
    return [=](const FormatRequest& r, bool exclusive) -> OutputResult<OutputFormat> {
        return test::opened_as(r, exclusive, format, notes);
    };
}

// Opens only these rates (and refuses DoP when asked to), as `format`.
OpenScript opens_rates(std::vector<std::uint32_t> rates, SampleFormat format = SampleFormat::Int32,
                       std::optional<OutputError> dop_refusal = std::nullopt, std::vector<std::string> notes = {}) {
    return [=](const FormatRequest& r, bool exclusive) -> OutputResult<OutputFormat> {
        // Comes before the rate check, so a DoP request gets this error even when its rate is on
        // the list.
        if (r.dop && dop_refusal) return std::unexpected(*dop_refusal);
        // For DoP the rate compared here is that of the PCM frames that carry the DSD bits, a
        // sixteenth of the DSD rate: DSD256 at 11289600 Hz asks for 705600 Hz.
        if (std::find(rates.begin(), rates.end(), r.rate) == rates.end()) {
            // The player passes this text on, so the rate shows up in the log lines the cases
            // expect.
            return std::unexpected(OutputError::unsupported_format(std::to_string(r.rate) + " Hz"));
        }
        return test::opened_as(r, exclusive, format, notes);
    };
}

// One way of opening a track and what should come of it. The cases name only the fields they need,
// and designated initialisers must follow the order of declaration, so a new field's place
// matters. Notes are compared exactly, so a case without them demands that there are none; log
// lines and options are checked only where given.
struct OpenCase {
    const char* what;
    std::string file = "a.flac";
    test::RampSpec track;
    // The formats the device says it takes. An empty list does not rule DoP out.
    std::vector<engine::output::SupportedFormat> probe;
    OpenScript open;
    bool exclusive = true;
    engine::player::PlayerOptions options;
    // Turns the equaliser on before opening. DoP needs the bits untouched, so active processing
    // forces a DSD file to PCM.
    bool eq_on = false;
    std::optional<engine::player::DsdHeader> dsd;
    // Expected:
    std::vector<std::string> notes;
    std::vector<std::string> log_lines;  // each must appear, in this order
    // What the decoder was asked for the last time the track was opened, after any fallbacks.
    std::optional<engine::DecodeOptions> final_options;
    // If set, the opening must fail with exactly this text, and the other expectations are not
    // looked at.
    std::optional<std::string> error;
};

// The order is PCM rate, DSD target, keep DSD. An empty rate leaves the choice to the decoder.
engine::DecodeOptions pcm_at(std::optional<std::uint32_t> rate) { return {rate, std::nullopt, false}; }
engine::DecodeOptions dop_kept() { return {std::nullopt, std::nullopt, true}; }

// Looks for the wanted lines as beginnings of messages, in order, with other messages allowed
// between them. Matching the beginning lets an expectation stop before a value it does not want to
// fix, such as the filter delay. An empty list is always satisfied.
bool in_order(const std::vector<std::string>& messages, const std::vector<std::string>& wanted) {
    auto at = messages.begin();
    for (const std::string& line : wanted) {
        at = std::find_if(at, messages.end(), [&](const std::string& m) { return m.starts_with(line); });
        if (at == messages.end()) return false;
        // Moves past the match so that one message cannot serve two wanted lines.
        ++at;
    }
    return true;
}

TEST(Open, DecidesConversionsNotesAndFallbacks) {
    // 64 times 44100 Hz. Carried as DoP it needs 2822400 / 16 = 176400 Hz; the R/32 case lands on
    // 88200 Hz.
    const std::uint32_t dsd64 = 2822400;
    // A depth of 0 stands for a lossy source. A float sample holds 24 bits exactly, so 24-bit
    // tracks pass without a note and 32-bit ones do not; the note gives the format's width, hence
    // "32bit → 32bit". Upsampling to at most 192000 Hz stops at 4 × 44100 = 176400. A DoP refusal
    // for the format leads to PCM, but a busy device ends the opening. With a limit of DSD256, the
    // 705600 Hz carrier is refused and DSD128, at 352800 Hz, is taken.
    const std::vector<OpenCase> cases = {
        {.what = "16-bit FLAC as it is",
         .track = {.rate = 44100, .bits = 16},
         .open = opens_as(SampleFormat::Int32),
         .log_lines = {"원본: 44.1 kHz / 16 bit / 2 ch (ramp, 컨테이너 ramp)"}},
        {.what = "24-bit on a 16-bit device",
         .track = {.bits = 24},
         .open = opens_as(SampleFormat::Int16),
         .notes = {"비트 깊이 줄임: 24bit → 16bit (장치가 24bit를 지원하지 않음, 디더)"},
         .log_lines = {"비트 깊이 줄임: 24bit → 16bit (장치가 24bit를 지원하지 않음)"}},
        {.what = "lossy on 16-bit",
         .track = {.bits = 0},
         .open = opens_as(SampleFormat::Int16),
         .notes = {"비트 깊이 줄임: 원본 → 16bit (장치가 24bit 이상을 지원하지 않음, 디더)"}},
        {.what = "lossy on 24-bit", .track = {.bits = 0}, .open = opens_as(SampleFormat::Int24In32)},
        {.what = "24-bit on float", .track = {.bits = 24}, .open = opens_as(SampleFormat::Float32)},
        {.what = "32-bit on float",
         .track = {.bits = 32},
         .open = opens_as(SampleFormat::Float32),
         .notes = {"비트 깊이 줄임: 32bit → 32bit (장치가 32bit를 지원하지 않음, 디더)"}},
        {.what = "an output's own depth note is not repeated",
         .track = {.bits = 24},
         .open = opens_as(SampleFormat::Int16, {"장치 비트 심도 16bit"}),
         .notes = {"장치 비트 심도 16bit"}},
        {.what = "shared mode keeps the depth",
         .track = {.bits = 24},
         .open = opens_as(SampleFormat::Int16),
         .exclusive = false},
        {.what = "44.1 kHz refused, 48 kHz taken",
         .probe = {{48000, 2, SampleFormat::Int32}},
         .open = opens_rates({48000}),
         .notes = {"리샘플링: 44.1 kHz → 48 kHz (장치가 44.1 kHz를 지원하지 않음)"},
         .log_lines = {"리샘플링 켬: 44.1 kHz → 48 kHz (독점 모드, 장치가 44.1 kHz를 지원하지 않음, 필터 지연 "}},
        {.what = "upsampling with the minimum-phase filter",
         .probe = {{176400, 2, SampleFormat::Int32}},
         .open = opens_rates({44100, 176400}),
         .options = {.upsample = 192000, .filter = engine::ResampleFilter::MinimumPhase},
         .notes = {"업샘플링: 44.1 kHz → 176.4 kHz (업샘플링 설정, 최소 위상 필터)"},
         .log_lines = {"업샘플링 켬: 44.1 kHz → 176.4 kHz (독점 모드, 업샘플링 설정, 필터 지연 0.0 ms)"}},
        {.what = "resampling note, then depth note, then the output's own",
         .track = {.bits = 24},
         .probe = {{48000, 2, SampleFormat::Int16}},
         .open = opens_rates({48000}, SampleFormat::Int16, std::nullopt, {"출력 자체 메모"}),
         .notes = {"리샘플링: 44.1 kHz → 48 kHz (장치가 44.1 kHz를 지원하지 않음)",
                   "비트 깊이 줄임: 24bit → 16bit (장치가 24bit를 지원하지 않음, 디더)", "출력 자체 메모"}},
        {.what = "DSF as DoP on a device that lists its rate",
         .file = "x.dsf",
         .track = {.rate = dsd64},
         .probe = {{176400, 2, SampleFormat::Int24In32}},
         .open = opens_as(SampleFormat::Int24In32),
         .options = {.dsd_dop = true},
         .dsd = engine::player::DsdHeader{dsd64, 2},
         .log_lines = {"원본: 2822.4 kHz / 1 bit / 2 ch (ramp, 컨테이너 ramp)"},
         .final_options = dop_kept()},
        {.what = "DSF on the silent output's empty list goes DoP",
         .file = "x.dsf",
         .track = {.rate = dsd64},
         .open = opens_as(SampleFormat::Int32),
         .options = {.dsd_dop = true},
         .dsd = engine::player::DsdHeader{dsd64, 2},
         .final_options = dop_kept()},
        {.what = "DSF while processing is active goes PCM at R/16",
         .file = "x.dsf",
         .track = {.rate = dsd64},
         .probe = {{176400, 2, SampleFormat::Int24In32}},
         .open = opens_as(SampleFormat::Int24In32),
         .options = {.dsd_dop = true},
         .eq_on = true,
         .dsd = engine::player::DsdHeader{dsd64, 2},
         .final_options = pcm_at(176400)},
        {.what = "DSF in shared mode leaves the rate to the decoder",
         .file = "x.dsf",
         .track = {.rate = dsd64},
         .probe = {{176400, 2, SampleFormat::Int24In32}},
         .open = opens_as(SampleFormat::Float32),
         .exclusive = false,
         .options = {.dsd_dop = true},
         .dsd = engine::player::DsdHeader{dsd64, 2},
         .final_options = pcm_at(std::nullopt)},
        {.what = "DSF on a device listing only 88.2 kHz goes PCM at R/32",
         .file = "x.dsf",
         .track = {.rate = dsd64},
         .probe = {{88200, 2, SampleFormat::Int24In32}},
         .open = opens_as(SampleFormat::Int24In32),
         .dsd = engine::player::DsdHeader{dsd64, 2},
         .final_options = pcm_at(88200)},
        {.what = "DoP refused as unsupported falls back to PCM",
         .file = "x.dsf",
         .track = {.rate = dsd64},
         .open = opens_rates({88200, 176400}, SampleFormat::Int32, OutputError::unsupported_format("DoP")),
         .options = {.dsd_dop = true},
         .dsd = engine::player::DsdHeader{dsd64, 2},
         .log_lines = {"장치가 DoP를 그대로 받지 못해 PCM으로 변환해요: 장치가 독점 모드에서 이 포맷을 지원하지 않아요: DoP"},
         .final_options = pcm_at(std::nullopt)},
        {.what = "DoP refused as busy fails",
         .file = "x.dsf",
         .track = {.rate = dsd64},
         .open = opens_rates({88200, 176400}, SampleFormat::Int32, OutputError::device_busy()),
         .options = {.dsd_dop = true},
         .dsd = engine::player::DsdHeader{dsd64, 2},
         .error = "다른 앱이 장치를 독점 모드로 사용 중이에요"},
        {.what = "PCM-to-DSD: a refused DSD256 gives way to DSD128",
         .open = opens_rates({44100, 352800}, SampleFormat::Int32),
         .options = {.pcm_to_dsd = 256},
         .log_lines = {"DSD256를 DoP로 보내지 못함: 장치가 독점 모드에서 이 포맷을 지원하지 않아요: 705600 Hz"},
         .final_options = engine::DecodeOptions{std::nullopt, 5644800, false}},
        {.what = "a track that does not open",
         .track = {.fail_open = true},
         .open = opens_as(SampleFormat::Int32),
         .error = "지원하지 않는 형식이에요: 오디오 트랙이 없어요"},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to exist before the track is opened, since the messages checked below are logged
        // during the opening.
        test::LogCapture log;
        test::PlayerFixture f;
        f.script.probe = c.probe;
        f.script.open = c.open;
        f.exclusive = c.exclusive;
        f.options = c.options;
        // The settings must be in place before the opening, as that is when the player decides
        // between DoP and PCM.
        if (c.eq_on) {
            engine::DspSettings eq;
            eq.eq_enabled = true;
            f.dsp->set_settings(eq);
        }
        // The library reports this header for the file, so it too is set before the player asks.
        if (c.dsd) f.tracks.set_dsd_header(c.dsd->dsd_rate, c.dsd->channels);
        auto player = f.open(request(f.tracks.add(c.file, c.track), 1));
        if (c.error) {
            ASSERT_FALSE(player);
            EXPECT_EQ(player.error().display(), *c.error);
            // A failed opening holds no player, so the checks below must not be reached.
            continue;
        }
        // A failed ASSERT leaves the whole test, so the cases after it do not run; a failed EXPECT
        // lets the loop go on.
        ASSERT_TRUE(player) << player.error().display();
        EXPECT_EQ(player->format().notes, c.notes);
        EXPECT_TRUE(in_order(log.messages(), c.log_lines)) << testing::PrintToString(log.messages());
        if (c.final_options) {
            // One track may be opened several times while the player tries targets, and the last
            // opening shows what it settled on.
            const engine::DecodeOptions used = f.tracks.openings().back().options;
            EXPECT_EQ(used.pcm_rate, c.final_options->pcm_rate);
            EXPECT_EQ(used.dsd_target, c.final_options->dsd_target);
            EXPECT_EQ(used.keep_dsd, c.final_options->keep_dsd);
        }
    }
}

TEST(Open, PcmToDsdCandidatesRunHighestFirstWithinTheLimit) {
    test::PlayerFixture f;
    // The carriers for DSD256, DSD128 and DSD64 are 705600, 352800 and 176400 Hz, none of them on
    // the list.
    f.script.open = opens_rates({44100});  // refuses every DoP rate
    f.options.pcm_to_dsd = 256;
    test::LogCapture log;
    auto player = f.open(request(f.tracks.add("a.flac", {}), 1));
    ASSERT_TRUE(player);
    std::vector<std::optional<std::uint32_t>> targets;
    for (const auto& opening : f.tracks.openings()) targets.push_back(opening.options.dsd_target);
    // The track is first opened plainly, then once for each DSD target from 256 × 44100 down to 64
    // × 44100, and at last plainly again, as PCM, after the third refusal.
    const std::vector<std::optional<std::uint32_t>> expected = {std::nullopt, 11289600, 5644800, 2822400, std::nullopt};
    EXPECT_EQ(targets, expected);
    EXPECT_TRUE(in_order(log.messages(), {"DSD256를 DoP로 보내지 못함: ", "DSD128를 DoP로 보내지 못함: ",
                                          "DSD64를 DoP로 보내지 못함: "}));
}

TEST(Open, SignalPathListsProcessingNotesAndTheCrossfade) {
    test::PlayerFixture f;
    f.script.open = opens_as(SampleFormat::Int16);
    engine::DspSettings settings;
    settings.headroom_db = -3;
    f.dsp->set_settings(settings);
    // The 441000 frames make 10 seconds at 44.1 kHz, so the track is longer than the crossfade
    // queued next.
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.bits = 24, .frames = 441000, .note = "실수 → 정수 변환 (32bit 실수 원본)"}), 1));
    // The 2500 ms are shown as 3 seconds below: the text rounds to whole seconds, with the half
    // going up.
    player.queue_next(request(f.tracks.add("b.flac", {}), 2).with_crossfade(2500ms));
    // The order is part of the check: sound processing first, then the decoder's note, the cut in
    // depth, and the crossfade last.
    const std::vector<std::string> expected = {"헤드룸 -3.0 dB", "실수 → 정수 변환 (32bit 실수 원본)",
                                               "비트 깊이 줄임: 24bit → 16bit (장치가 24bit를 지원하지 않음, 디더)",
                                               "크로스페이드: 곡이 바뀔 때 앞뒤 곡을 3초 겹침"};
    // Polled because the decoder thread works at its own pace, so the path may not be complete
    // right after queue_next returns.
    EXPECT_TRUE(test::eventually([&] { return player.signal_path() == expected; }))
        << testing::PrintToString(player.signal_path());
}

// Without any sound processing, a track resampled or cut to the device's depth is still
// requantised to that depth with dither; one that reaches the device as it is stays bit-exact.
TEST(Open, DithersAfterResamplingAndAfterBitDepthReduction) {
    // Samples are compared as 32-bit integers, so one step of a 16-bit device is 2^16 = 65536 and
    // one of a 24-bit device is 2^8 = 256.
    struct Case {
        const char* what;
        test::RampSpec track;
        SampleFormat device;
        std::uint32_t device_rate;  // 0: the track's
        std::int32_t step;          // 0: bit-exact
    };
    const Case cases[] = {
        {"24-bit on a 16-bit device", {.bits = 24, .frames = 20000}, SampleFormat::Int16, 0, 65536},
        {"resampled to 48 kHz on a 24-bit device", {.bits = 24, .frames = 20000}, SampleFormat::Int24In32, 48000, 256},
        {"16-bit on a 16-bit device", {.bits = 16, .frames = 20000}, SampleFormat::Int16, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::PlayerFixture f;
        const std::uint32_t rate = c.device_rate;
        const SampleFormat device = c.device;
        f.script.open = [=](const FormatRequest& r, bool exclusive) -> OutputResult<OutputFormat> {
            // Refusing the track's own rate is what makes the player resample.
            if (rate != 0 && r.rate != rate) return std::unexpected(OutputError::unsupported_format("rate"));
            return test::opened_as(r, exclusive, device);
        };
        // The device must also list the rate, so that the player has one to resample to.
        if (rate != 0) f.script.probe = {{rate, 2, device}};
        auto player = f.open_ok(request(f.tracks.add("a.flac", c.track), 1));
        f.output->pull_until(4000);
        const auto taken = f.output->taken();
        // 4000 frames of two channels.
        ASSERT_EQ(taken.size(), 8000u);
        // Without a cut or a resampling the output must equal the source sample for sample, so
        // even the smallest dither would fail here.
        if (c.step == 0) {
            EXPECT_EQ(taken, test::ramp(1, 0, 4000));
            continue;
        }
        // On the device's grid, and not merely rounded to it: dither moves some samples a step.
        std::size_t off_nearest = 0;
        for (std::size_t i = 0; i < taken.size(); ++i) {
            // A remainder would mean bits below the device's depth, which it could not play.
            ASSERT_EQ(taken[i] % c.step, 0) << i;
            // Only at an unchanged rate does each output sample have a source sample to be held
            // against; after resampling the positions no longer correspond.
            if (rate == 0) {
                // The samples are interleaved, so index 5 is frame 2, channel 1. Dividing by the
                // step, rounding and multiplying again gives the value that plain rounding would
                // have produced.
                const double nearest = std::round(static_cast<double>(test::ramp(1, i / 2, 1)[i % 2]) / c.step) * c.step;
                if (taken[i] != nearest) ++off_nearest;
            }
        }
        if (rate == 0) {
            // Rounding alone would leave the count at 0; dither has to move more than 800 of the
            // 8000 samples.
            EXPECT_GT(off_nearest, taken.size() / 10);
        }
    }
}

// One nanosecond over the limit is cut as well, so the comparison is not made in whole seconds,
// and 9.5 seconds pass through unrounded.
TEST(TrackRequest, CrossfadeIsHeldAtTenSeconds) {
    test::RampLibrary tracks;
    EXPECT_EQ(request(tracks.add("a", {}), 1).with_crossfade(12s).crossfade, 10s);
    EXPECT_EQ(request(tracks.add("a", {}), 1).with_crossfade(10s + 1ns).crossfade, 10s);
    EXPECT_EQ(request(tracks.add("a", {}), 1).with_crossfade(9500ms).crossfade, 9500ms);
}

}  // namespace
