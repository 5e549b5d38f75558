// The modulator as a decoder kind: what it refuses, the track it describes, its coefficient sets,
// its packing, its frame accounting and its seeks.

#include "helpers.h"

#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

using namespace sdm_test;

// Each refusal has to come back from create as an Unsupported error with the same user-facing
// text, whichever condition caused it.
TEST(Modulator, RefusesWhatItCannotConvert) {
    struct Case {
        const char* what;
        PcmSpec spec;
        std::uint32_t dsd_rate;
    };
    // One DoP sample carries 16 DSD bits, so the DSD rate must divide by 16: 2822408 / 16 leaves a
    // remainder of 8.
    const Case cases[] = {
        {"a DSD rate that is not a multiple of 16", {}, dsd64 + 8},
        {"an inner decoder that delivers DoP", {.rate = 176400, .dop = true}, dsd64},
        {"a track without channels", {.channels = 0}, dsd64},
        {"a track without a rate", {.rate = 0}, dsd64},
    };
    for (const auto& c : cases) {
        // Calls create directly, since the modulator() helper would record the expected refusal as
        // a failure.
        auto made = engine::SigmaDeltaModulator::create(fake_decoder(c.spec), c.dsd_rate);
        ASSERT_FALSE(made) << c.what;
        EXPECT_EQ(made.error().kind(), engine::DecoderError::Kind::Unsupported) << c.what;
        EXPECT_EQ(made.error().display(), "지원하지 않는 형식이에요: 이 곡은 DSD로 변환할 수 없어요") << c.what;
    }
}

TEST(Modulator, DescribesTheTrackAsDoPWithItsNote) {
    struct Case {
        PcmSpec spec;
        std::uint32_t dsd_rate;
        std::uint64_t total_frames;
        std::string note;
    };
    // PCM is first brought to an eighth of the DSD rate, then two of those frames fill one DoP
    // frame. In the first case 44100 frames become 352800 and then 176400. The resampling clause
    // appears only when the source rate does not divide that intermediate rate, and a note from
    // the inner decoder comes first.
    const Case cases[] = {
        {{.rate = 44100, .frames = 44100}, dsd64, 176400, "PCM → DSD64 변환 (2.8224 MHz, 6차 델타-시그마)"},
        // 48000 frames become 5644800 / 8 = 705600 PCM frames, 352800 DoP frames.
        {{.rate = 48000, .frames = 48000},
         dsd128,
         352800,
         "48 kHz → 44.1 kHz 계열 리샘플링, PCM → DSD128 변환 (5.6448 MHz, 6차 델타-시그마)"},
        {{.rate = 22050, .frames = 1001},
         3072000,
         8717,  // ceil(1001 x 384000 / 22050) = 17433, halved up
         "22.05 kHz → 48 kHz 계열 리샘플링, PCM → DSD64 변환 (3.0720 MHz, 6차 델타-시그마)"},
        // No resampling at 352800: only the halving, rounding up.
        {{.rate = 352800, .frames = 1001}, dsd64, 501, "PCM → DSD64 변환 (2.8224 MHz, 6차 델타-시그마)"},
        {{.rate = 96000, .frames = 96000, .note = "실수 → 정수 변환 (32bit 실수 원본)"},
         6144000,
         384000,
         "실수 → 정수 변환 (32bit 실수 원본), PCM → DSD128 변환 (6.1440 MHz, 6차 델타-시그마)"},
    };
    for (const auto& c : cases) {
        auto m = modulator(c.spec, c.dsd_rate);
        ASSERT_TRUE(m);
        const engine::TrackInfo& info = m->info();
        EXPECT_EQ(info.total_frames, c.total_frames) << c.note;
        EXPECT_EQ(info.note, c.note);
        // The delivered rate counts 16-bit groups, 2822400 / 16 = 176400, while source below keeps
        // the rate of the inner track.
        EXPECT_EQ(info.delivered, (engine::SourceFormat{c.dsd_rate / 16, 24, 2})) << c.note;
        EXPECT_TRUE(info.delivered_is_dop);
        EXPECT_EQ(info.source, (engine::SourceFormat{c.spec.rate, 24, 2})) << c.note;
        EXPECT_EQ(info.codec, "flac");
        EXPECT_EQ(info.container, "flac");
        EXPECT_FALSE(info.source_is_dsd);
    }
    auto unknown = modulator({.length_known = false}, dsd64);
    EXPECT_FALSE(unknown->info().total_frames);
}

TEST(Modulator, LogsItsStages) {
    // The capture has to exist before the modulator is made, because the line under test is
    // written during creation.
    test::LogCapture log;
    ASSERT_TRUE(modulator({.rate = 44100}, dsd64));
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, support::LogLevel::Info);
    EXPECT_EQ(lines.back().target, "engine::sdm");
    EXPECT_EQ(lines.back().message, "PCM → DSD64: 44100 Hz → 352800 Hz (보간 8배) → 2822400 Hz");
}

TEST(Modulator, PicksTheShaperByRate) {
    struct Case {
        std::uint32_t rate;
        double b1;
        double a1;
    };
    // A coefficient set applies from its own rate up to the next one: 5644799 still gets the set
    // of 2822400, and 5644800 is the first to get the next. Rates above the last set keep using
    // it, as 45158400 does. The two highest sets share a1, so only b1 tells 11289600 from
    // 22579200.
    const Case cases[] = {
        {2822400, -5.997297092574794, -5.3269518471475035},
        {5644799, -5.997297092574794, -5.3269518471475035},
        {5644800, -5.99932421478982, -5.327960020993529},
        {11289600, -5.999831050050162, -5.328212053469109},
        {22579200, -5.999957762284581, -5.328212053469109},
        {45158400, -5.999957762284581, -5.328212053469109},
    };
    for (const auto& c : cases) {
        const engine::NoiseShaper shaper = engine::noise_shaper_for_rate(c.rate);
        EXPECT_EQ(shaper.feedback_coefs[0], c.a1) << c.rate;
        // The shaper stores the difference b - a, not b itself. The comparison is exact, so the
        // expected value must be formed by the same subtraction.
        EXPECT_EQ(shaper.loop_coefs[0], c.b1 - c.a1) << c.rate;
        EXPECT_EQ(shaper.shaper_state, (std::array<double, 6>{})) << c.rate;
        EXPECT_EQ(shaper.resets, 0u);
    }
    // The last coefficients of set 1, which differ from the others in b6.
    const engine::NoiseShaper first = engine::noise_shaper_for_rate(dsd64);
    EXPECT_EQ(first.loop_coefs[5], 0.9999999999999998 - 0.509514911211555);
    EXPECT_EQ(first.feedback_coefs[5], 0.509514911211555);
    // The modulator's own shapers follow its rate.
    EXPECT_EQ(modulator({}, dsd128)->shapers().at(1).feedback_coefs[0], -5.327960020993529);
}

TEST(Modulator, PacksSixteenBitsPerSampleEarliestInBit23) {
    // At 1/8 of the DSD rate nothing is resampled, and a constant input is not interpolated, so the
    // bits are those of a lone shaper fed the constant at half scale.
    const double value = 0.3;
    // 64 frames at 352800 Hz stand for 64 x 8 = 512 DSD bits, which fill 32 samples of 16 bits.
    auto m = modulator({.rate = dsd64 / 8, .channels = 1, .frames = 64, .signal = dc(value)}, dsd64);
    const auto dop = drain(*m);
    ASSERT_EQ(dop.size(), 32u);
    engine::NoiseShaper shaper = engine::noise_shaper_for_rate(dsd64);
    // Goes through level() so that the reference sees the same rounded integer as the modulator,
    // then halves it: 0.3 becomes about 0.15. Any other value could flip bits, and the comparison
    // is bit for bit.
    const double u = static_cast<double>(level(value)) / full_scale * 0.5;
    for (std::size_t i = 0; i < dop.size(); ++i) {
        std::uint32_t word = 0;
        // Each step advances the shaper's state, so it must run exactly once per bit and in order.
        // The first bit ends up in bit 15 of the word, and the shift by 8 below moves it to bit
        // 23.
        for (int b = 0; b < 16; ++b) word = word * 2 + (shaper.step(u) ? 1u : 0u);
        EXPECT_EQ(static_cast<std::uint32_t>(dop[i]), word << 8) << "sample " << i;
    }
}

TEST(Modulator, DeliversExactlyTheFramesItAnnounces) {
    struct Case {
        PcmSpec spec;
        std::uint32_t dsd_rate;
    };
    // The block sizes rarely line up with whole DoP frames. With one-frame blocks at 352800 Hz a
    // block holds only half a DoP frame, so the remainder must carry over to the next; 3 such
    // frames give 2 DoP frames, the second padded.
    const Case cases[] = {
        {{.rate = 44100, .frames = 44100, .block = 4096}, dsd64},
        {{.rate = 44100, .frames = 1001, .block = 333}, dsd64},
        {{.rate = 48000, .frames = 12345, .block = 1000}, dsd128},
        {{.rate = 96000, .channels = 1, .frames = 777, .block = 100}, 3072000},
        {{.rate = 352800, .frames = 1001, .block = 333}, dsd64},  // odd: padded with one zero frame
        {{.rate = 352800, .channels = 6, .frames = 3, .block = 1}, dsd64},
        {{.rate = 705600, .frames = 1, .block = 1}, dsd128},
    };
    for (const auto& c : cases) {
        auto m = modulator(c.spec, c.dsd_rate);
        ASSERT_TRUE(m);
        const auto dop = drain(*m);
        const std::uint64_t channels = c.spec.channels;
        ASSERT_EQ(dop.size() % channels, 0u);
        EXPECT_EQ(dop.size() / channels, m->info().total_frames.value())
            << c.spec.rate << " Hz, " << c.spec.frames << " frames to " << c.dsd_rate;
        // The top byte must be zero as well as the low one: the modulator leaves the marker byte
        // empty.
        for (const std::int32_t sample : dop) ASSERT_EQ(static_cast<std::uint32_t>(sample) & 0xFF0000FFu, 0u);
        // After the end it stays ended.
        auto after = m->decode();
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
    }
}

TEST(Modulator, SeeksTheInnerDecoderInItsOwnFrames) {
    // 44100 Hz inner, DoP at 176400: four DoP frames per inner frame.
    auto inner = std::make_unique<FakePcm>(PcmSpec{.rate = 44100, .frames = 44100, .seek_early = 100});
    // The modulator takes ownership below, so this pointer is valid only while m lives. It gives
    // access to the recorded seeks.
    FakePcm* fake = inner.get();
    engine::TrackInfo info = inner->info();
    auto m = engine::SigmaDeltaModulator::create(engine::Decoder(info, std::nullopt, std::move(inner)), dsd64);
    ASSERT_TRUE(m);
    // Draining first puts the modulator in its ended state, so the later drain shows that a seek
    // clears it.
    const auto whole = drain(**m);
    const std::array<double, 6> state = (*m)->shapers()[0].shaper_state;

    // 88201 / 4 is 22050.25, rounded down to inner frame 22050. The fake lands 100 frames early on
    // 21950, and the modulator must report that landing point in DoP frames, 87800, not the
    // requested target.
    auto reached = (*m)->seek(88201);
    ASSERT_TRUE(reached);
    EXPECT_EQ(fake->seeks, std::vector<std::uint64_t>{22050});
    EXPECT_EQ(*reached, 21950u * 4);
    // The shapers run on; the input restarts from the landing frame, which ended state no longer hides.
    EXPECT_EQ((*m)->shapers()[0].shaper_state, state);
    const auto rest = drain(**m);
    // What remains is counted from the landing frame: (44100 - 21950) x 4 = 88600 DoP frames.
    EXPECT_EQ(rest.size() / 2, (44100 - 21950) * 4);
    EXPECT_EQ(whole.size() / 2, 44100u * 4);
}

TEST(Modulator, PassesTheInnerDecodersFailuresOn) {
    const auto decode_error = engine::DecoderError::decode("손상된 데이터");
    // Creation has to succeed even though every inner decode fails; the error surfaces on the
    // first decode, with its text unchanged.
    auto failing = modulator({.decode_error = decode_error}, dsd64);
    auto block = failing->decode();
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().display(), "디코딩 오류: 손상된 데이터");

    // DoP frame 1000 is inner frame 250, well inside the track, so the failure can only come from
    // the inner decoder. Its Seek kind must survive.
    auto refusing = modulator({.seek_error = engine::DecoderError::seek("범위 밖")}, dsd64);
    auto reached = refusing->seek(1000);
    ASSERT_FALSE(reached);
    EXPECT_EQ(reached.error().kind(), engine::DecoderError::Kind::Seek);
    EXPECT_EQ(reached.error().display(), "탐색 실패: 범위 밖");
}
