/*
 * Checks how SampleSource turns the samples waiting in a ring into output buffers, and how the
 * ring itself behaves. A Rig writes counting samples at one end and pulls buffers with fill() at
 * the other, then compares the data with the flags and counters in PlaybackShared. A source stays
 * silent until enough is buffered, plays, falls back to waiting after an underrun, reports the end
 * once an ended input has run dry, and holds still while a flush is requested until flush() is
 * called. Apart from the two-thread stress test, both ends run on the test's own thread, so
 * results can be checked without waiting.
 */
#include "engine/source.h"

#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <thread>

namespace {

using engine::FillResult;
using engine::SampleSource;
using engine::player::PlaybackShared;

// A tiny output format: 100 Hz stereo, so the start threshold is 100 samples (50 frames).
constexpr std::uint32_t rate = 100;
constexpr std::size_t channels = 2;

// Both ends of one ring plus the state the source reports to. `shared` is the same object the
// source holds, so a test can set input_ended or flush_requested directly and see the effect in
// the next fill.
struct Rig {
    engine::SampleRingProducer producer;
    std::shared_ptr<PlaybackShared> shared;
    SampleSource source;
    std::int32_t next = 1;  // the value of the next sample written

    // Writes `samples` counting samples 1, 2, 3, ...
    void write(std::size_t samples) {
        // Values keep counting across calls, so a lost, repeated or reordered sample shows up as a
        // wrong number. The block must fit into the ring in one go.
        std::vector<std::int32_t> values(samples);
        std::iota(values.begin(), values.end(), next);
        next += static_cast<std::int32_t>(samples);
        ASSERT_EQ(producer.write(values), samples);
    }

    std::vector<std::int32_t> fill(std::size_t samples, FillResult* result = nullptr) {
        // The buffer starts as -1, which neither the ring nor the silence produces in the plain
        // tests, so a 0 in the result proves that fill() wrote it.
        std::vector<std::int32_t> buffer(samples, -1);
        FillResult got = source.fill(buffer);
        if (result) *result = got;
        return buffer;
    }
};

Rig make_rig(bool dop = false, std::unique_ptr<engine::SampleProcessor> dsp = nullptr, std::size_t ch = channels) {
    auto ends = engine::make_sample_ring(engine::SampleRing::capacity_for(rate, ch));
    auto shared = std::make_shared<PlaybackShared>();
    SampleSource source(engine::SampleReader(std::move(ends.consumer), ch), shared,
                        SampleSource::start_threshold_for(rate, ch), dop, std::move(dsp));
    return Rig{std::move(ends.producer), shared, std::move(source)};
}

TEST(SampleSource, FillCases) {
    struct Case {
        const char* name;
        std::size_t buffered;    // samples in the ring before the fill
        bool played_before;      // one fill of 100 samples has already primed the source
        bool input_ended;
        bool flush_requested;
        std::size_t len;         // samples asked for
        FillResult result;
        std::size_t from_ring;   // leading samples taken from the ring; the rest is silence
        std::uint64_t underruns;
        // Raised by an underrun only; the first wait for the threshold leaves it false.
        bool buffering;
        std::size_t left_in_ring;
    };
    // The cases with 6 or 7 samples ask for 10 frames and get 3. With the input still running that
    // is an underrun; with the input ended it is just the tail of the track. The seventh sample is
    // half a frame and stays in the ring until its partner arrives.
    const Case cases[] = {
        {"below the threshold", 98, false, false, false, 20, {0, false}, 0, 0, false, 98},
        {"at the threshold", 100, false, false, false, 20, {10, false}, 20, 0, false, 80},
        {"short track, input ended", 10, false, true, false, 20, {5, false}, 10, 0, false, 0},
        {"input ended, ring empty", 0, false, true, false, 20, {0, true}, 0, 0, false, 0},
        {"underrun mid-track", 6, true, false, false, 20, {3, false}, 6, 1, true, 0},
        {"padding at the end", 6, true, true, false, 20, {3, false}, 6, 0, false, 0},
        {"odd sample left in ring", 7, true, false, false, 20, {3, false}, 6, 1, true, 1},
        {"flush requested", 200, false, false, true, 20, {0, false}, 0, 0, false, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig = make_rig();
        std::uint64_t played = 0;
        if (c.played_before) {
            rig.write(100);
            // This takes all 100 samples, so afterwards the ring holds exactly what the case puts
            // in.
            rig.fill(100);
            played = 50;
        }
        // 1 for a fresh source, 101 after the priming fill. In the mid-track underrun the buffer
        // must therefore read 101 to 106, followed by 14 zeros.
        const std::int32_t first = rig.next;
        rig.write(c.buffered);
        rig.shared->input_ended = c.input_ended;
        rig.shared->flush_requested = c.flush_requested;

        FillResult result;
        auto buffer = rig.fill(c.len, &result);
        EXPECT_EQ(result, c.result);
        for (std::size_t i = 0; i < c.len; ++i) {
            ASSERT_EQ(buffer[i], i < c.from_ring ? first + static_cast<std::int32_t>(i) : 0) << "sample " << i;
        }
        EXPECT_EQ(rig.shared->underruns, c.underruns);
        EXPECT_EQ(rig.shared->buffering, c.buffering);
        EXPECT_EQ(rig.shared->frames_played, played + c.result.frames);
        EXPECT_EQ(rig.source.available(), c.left_in_ring);
    }
}

TEST(SampleSource, UnderrunWaitsForTheThresholdAgainAndLogsInFrames) {
    support::flush_realtime_log();  // lines of earlier tests go to their own sinks
    test::LogCapture log;
    Rig rig = make_rig();
    rig.write(100);
    // Leaves 6 of the 100 samples, less than the next fill asks for.
    rig.fill(94);
    FillResult result;
    rig.fill(20, &result);  // 6 samples left: 3 of 10 frames
    EXPECT_EQ(result.frames, 3u);
    EXPECT_FALSE(rig.source.primed());

    // 98 is two samples short of the threshold, though far more than the 20 wanted: after an
    // underrun the source waits for the full threshold and not just for enough to serve one fill.
    rig.write(98);
    rig.fill(20, &result);
    EXPECT_EQ(result.frames, 0u);  // silence until half a second is buffered again
    // The silent fill while waiting is not a second underrun.
    EXPECT_EQ(rig.shared->underruns, 1u);
    rig.write(2);
    rig.fill(20, &result);
    EXPECT_EQ(result.frames, 10u);
    EXPECT_FALSE(rig.shared->buffering);

    // The underrun line has to be flushed out before the capture can be read.
    support::flush_realtime_log();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, support::LogLevel::Warn);
    EXPECT_EQ(lines[0].target, "engine::source");
    EXPECT_EQ(lines[0].message, "언더런 1회: 10개 프레임 중 3개만 채움");
}

// Negates what it is given and records each call.
class Recorder final : public engine::SampleProcessor {
public:
    // Kept apart from the Recorder and shared with it, because the source takes ownership of the
    // Recorder while the test still needs to read the calls.
    struct Log {
        std::vector<std::pair<std::size_t, std::uint64_t>> calls;  // (samples, position)
        int resets = 0;
    };
    explicit Recorder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    void process(std::span<std::int32_t> samples, std::uint64_t position) override {
        // Negation marks processed samples, but it leaves 0 as it is, so only the recorded call
        // sizes can prove that padding was skipped.
        for (auto& s : samples) s = -s;
        log_->calls.emplace_back(samples.size(), position);
    }
    void reset() override { ++log_->resets; }

private:
    std::shared_ptr<Log> log_;
};

TEST(SampleSource, ProcessingSeesTheRingSamplesAtTheirPosition) {
    auto log = std::make_shared<Recorder::Log>();
    Rig rig = make_rig(false, std::make_unique<Recorder>(log));
    // 106 samples pass the threshold of 100 and leave 6 for the second fill, which then has to
    // pad.
    rig.write(106);
    auto first = rig.fill(100);
    auto second = rig.fill(20);
    EXPECT_EQ(first[0], -1);
    EXPECT_EQ(second[0], -101);
    EXPECT_EQ(second[5], -106);
    EXPECT_EQ(second[6], 0);  // padding is not processed
    ASSERT_EQ(log->calls.size(), 2u);
    EXPECT_EQ(log->calls[0], (std::pair<std::size_t, std::uint64_t>{100, 0}));
    // Sizes are in samples and positions in frames: 100 stereo samples move the position on by 50.
    EXPECT_EQ(log->calls[1], (std::pair<std::size_t, std::uint64_t>{6, 50}));

    // Nothing read, nothing processed.
    rig.fill(20);
    EXPECT_EQ(log->calls.size(), 2u);

    rig.shared->flush_requested = true;
    rig.source.flush();
    // A flush also resets the processor, so nothing it remembers carries over to the new position.
    EXPECT_EQ(log->resets, 1);
}

TEST(SampleSource, FlushDropsTheRingAndRestarts) {
    Rig rig = make_rig();
    rig.write(300);
    rig.fill(100);
    // Set by hand so that the flush has something to clear.
    rig.shared->drained = true;
    rig.shared->buffering = true;
    rig.shared->flush_requested = true;

    FillResult result;
    // A requested flush silences the source even though it is primed and has 200 samples waiting.
    auto silent = rig.fill(20, &result);
    EXPECT_EQ(result, (FillResult{0, false}));
    EXPECT_EQ(silent, std::vector<std::int32_t>(20, 0));
    EXPECT_EQ(rig.source.available(), 200u);  // untouched until the flush

    // fill() never carries out the request itself; whoever renders has to call flush(), as the
    // test does here.
    rig.source.flush();
    EXPECT_EQ(rig.source.available(), 0u);
    EXPECT_EQ(rig.shared->frames_played, 0u);
    EXPECT_FALSE(rig.shared->drained);
    EXPECT_FALSE(rig.shared->buffering);
    EXPECT_FALSE(rig.shared->flush_requested);
    EXPECT_FALSE(rig.source.primed());

    // It primes again from the new position.
    rig.write(98);
    // 98 samples stay silent and 100 play, so the flush has brought back the full threshold of a
    // new source.
    rig.fill(20, &result);
    EXPECT_EQ(result.frames, 0u);
    rig.write(2);
    rig.fill(20, &result);
    EXPECT_EQ(result.frames, 10u);
}

// Markers such as 0xFA set the sign bit, so the samples are compared as unsigned words.
std::uint32_t word(std::int32_t sample) { return static_cast<std::uint32_t>(sample); }

TEST(SampleSource, DopMarkersAlternateAcrossFills) {
    Rig rig = make_rig(true);
    // Idle before priming: the idle pattern under alternating markers, both channels alike.
    auto idle = rig.fill(6);
    // The marker is the top byte. It changes once per frame, not per sample, so the two channels
    // of a frame share it.
    const std::uint32_t expected_idle[] = {0x05696900, 0x05696900, 0xFA696900, 0xFA696900, 0x05696900, 0x05696900};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(word(idle[i]), expected_idle[i]) << i;

    // The next fill carries on with 0xFA; ring words keep bits 8-23 and lose bits 0-7.
    std::vector<std::int32_t> dsd(100, static_cast<std::int32_t>(0x7F12345Bu));
    // Exactly the start threshold, so the next fill plays from the ring.
    ASSERT_EQ(rig.producer.write(dsd), 100u);
    auto played = rig.fill(4);
    // 0x7F12345B becomes 0xFA123400: the marker replaces 0x7F, 0x1234 stays and 0x5B is cleared.
    EXPECT_EQ(word(played[0]), 0xFA123400u);
    EXPECT_EQ(word(played[1]), 0xFA123400u);
    EXPECT_EQ(word(played[2]), 0x05123400u);
    EXPECT_EQ(word(played[3]), 0x05123400u);

    // A trailing partial frame is left alone.
    std::vector<std::int32_t> odd(5, 0x11);
    // Five samples are two whole frames and one left over. The start value 0x11 shows that the
    // last one is still overwritten, with the idle pattern but no marker.
    rig.source.fill(odd);
    EXPECT_EQ(word(odd[0]), 0xFA123400u);
    EXPECT_EQ(word(odd[2]), 0x05123400u);
    EXPECT_EQ(word(odd[4]), 0x00696900u);  // padded, but not stamped
}

TEST(SampleSource, RecordOutputErrorLogsAndReplaces) {
    test::LogCapture log;
    PlaybackShared shared;
    engine::record_output_error(shared, "장치가 열려 있지 않아요");
    engine::record_output_error(shared, "출력 스레드가 중지됐어요");
    // The shared state keeps only the latest error, while the log keeps both.
    EXPECT_EQ(shared.output_error(), "출력 스레드가 중지됐어요");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, support::LogLevel::Error);
    EXPECT_EQ(lines[0].target, "engine::source");
    EXPECT_EQ(lines[0].message, "출력 오류: 장치가 열려 있지 않아요");
}

TEST(SampleRing, TwoThreadStress) {
    // Frames of 3 samples carrying a running count; the consumer checks that nothing is lost,
    // repeated or torn while both ends work at once round a small ring.
    constexpr std::size_t frame = 3;
    constexpr std::int32_t total_frames = 200'000;
    // The capacity is a whole number of frames, 192 samples, small enough for the positions to
    // wrap many times.
    auto ends = engine::make_sample_ring(frame * 64);
    engine::SampleReader reader(std::move(ends.consumer), frame);

    // The thread touches only the producer end; the consumer end has already moved into the
    // reader.
    std::thread producer([&producer_end = ends.producer] {
        // The fixed seeds repeat the sequence of random numbers, while the timing of the two
        // threads still varies.
        std::mt19937 random(1);
        std::vector<std::int32_t> chunk;
        std::int32_t next = 0;
        while (next < total_frames) {
            std::size_t frames = 1 + random() % 40;
            // Rounded down to whole frames that fit. Only the reader changes the free space from
            // the other side, and it can only add to it, so the write below must take the whole
            // chunk.
            frames = std::min<std::size_t>({frames, producer_end.free() / frame,
                                            static_cast<std::size_t>(total_frames - next)});
            if (frames == 0) {
                std::this_thread::yield();
                continue;
            }
            chunk.clear();
            for (std::size_t f = 0; f < frames; ++f) {
                // Each value names its frame and its place in it: frame 5 is 20, 21, 22. The
                // factor 4 leaves a gap between frames, so a shifted sample cannot pass for the
                // right one.
                for (std::size_t c = 0; c < frame; ++c) chunk.push_back(next * 4 + static_cast<std::int32_t>(c));
                ++next;
            }
            ASSERT_EQ(producer_end.write(chunk), chunk.size());
        }
    });

    std::mt19937 random(2);
    std::vector<std::int32_t> buffer(frame * 50);
    std::int32_t expected = 0;
    while (expected < total_frames) {
        std::size_t len = frame * (1 + random() % 50);
        std::size_t got = reader.read(std::span(buffer).first(len));
        // The reader hands out whole frames only, even when the ring holds less than was asked
        // for.
        ASSERT_EQ(got % frame, 0u);
        for (std::size_t i = 0; i < got; ++i) {
            ASSERT_EQ(buffer[i], expected * 4 + static_cast<std::int32_t>(i % frame));
            if (i % frame == frame - 1) ++expected;
        }
        if (got == 0) std::this_thread::yield();
    }
    producer.join();
    // The loop ends only after the last frame has been checked, so anything still in the ring
    // would be surplus.
    EXPECT_EQ(reader.available(), 0u);
}

TEST(SampleRing, WrapsAndDiscards) {
    auto ends = engine::make_sample_ring(8);
    const std::int32_t six[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ends.producer.write(six), 6u);
    std::int32_t out[8] = {};
    // Leaves 5 and 6 in the ring and 6 places free, just enough for the second write.
    EXPECT_EQ(ends.consumer.read(std::span(out).first(4)), 4u);
    EXPECT_EQ(ends.producer.write(six), 6u);  // wraps round the end
    EXPECT_EQ(ends.producer.write(six), 0u);  // full
    EXPECT_EQ(ends.consumer.read(out), 8u);
    const std::int32_t expected[] = {5, 6, 1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(std::equal(std::begin(out), std::end(out), std::begin(expected)));
    // The discard has to return all the places to the producer, not just hide the samples from the
    // consumer.
    ends.producer.write(six);
    ends.consumer.discard_all();
    EXPECT_EQ(ends.consumer.available(), 0u);
    EXPECT_EQ(ends.producer.free(), 8u);
}

}  // namespace
