// Cue-sheet segments through the whole engine: a real WAV, the front end's segment bounds and the
// player. Every frame of the file names itself, so what is heard says where it came from.

#include "fixture.h"

#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using engine::MediaLocation;
using engine::player::PlaybackState;
using test::eventually;

constexpr std::uint32_t kRate = 44100;
constexpr std::uint64_t kSecond = kRate;  // frames; a segment's 75 units
constexpr std::uint64_t kFileFrames = 4 * kSecond;

// A 16-bit stereo WAV whose frame n holds n: the low 16 bits on the left, the high on the right.
void write_counting_wav(const std::filesystem::path& path, std::uint64_t frames) {
    std::string data;
    for (std::uint64_t n = 0; n < frames; ++n) {
        for (const auto half : {n & 0xFFFF, n >> 16}) {
            data.push_back(static_cast<char>(half & 0xFF));
            data.push_back(static_cast<char>(half >> 8));
        }
    }
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const auto size = static_cast<std::uint32_t>(data.size());
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << u32(36 + size) << "WAVEfmt " << u32(16) << u16(1) << u16(2) << u32(kRate) << u32(kRate * 4)
        << u16(4) << u16(16) << "data" << u32(size) << data;
}

// The frame each delivered stereo frame names.
std::vector<std::uint64_t> frames_named(const std::vector<std::int32_t>& samples) {
    std::vector<std::uint64_t> frames;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const auto low = static_cast<std::uint16_t>(static_cast<std::uint32_t>(samples[i]) >> 16);
        const auto high = static_cast<std::uint16_t>(static_cast<std::uint32_t>(samples[i + 1]) >> 16);
        frames.push_back(low | (std::uint64_t{high} << 16));
    }
    return frames;
}

std::vector<std::uint64_t> run_of(std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint64_t> frames(count);
    for (std::uint64_t i = 0; i < count; ++i) frames[i] = first + i;
    return frames;
}

class SegmentPlayback : public testing::Test {
protected:
    SegmentPlayback() {
        write_counting_wav(file_, kFileFrames);
        f_.options.timings.decoder.flush_limit = 20ms;  // the test pulls only after a seek
    }

    // The segment from second `from` to second `to` (none: to the file's end).
    engine::player::TrackRequest segment(std::uint64_t from, std::optional<std::uint64_t> to, std::uint64_t token) {
        MediaLocation whole{MediaLocation::File{file_}};
        MediaLocation part{MediaLocation::Segment(from * 75, to ? std::optional(*to * 75) : std::nullopt, whole)};
        return test::request(std::move(part), token);
    }
    engine::player::Player open(engine::player::TrackRequest request) {
        auto player = engine::player::Player::open(std::move(request),
                                                   std::make_unique<test::PlayerOutput>(f_.script, f_.output), true,
                                                   f_.dsp, f_.options, engine::player::TrackOpeners::standard());
        if (!player) ADD_FAILURE() << player.error().display();
        return std::move(*player);
    }
    test::PlayerPull& output() { return *f_.output; }

    test::TempDir dir_;
    std::filesystem::path file_ = dir_.path() / "album.wav";
    test::PlayerFixture f_;
};

TEST_F(SegmentPlayback, PlaysFromItsStartToItsEndAndNothingElse) {
    struct Case {
        const char* name;
        std::uint64_t from;
        std::optional<std::uint64_t> to;
    };
    const Case cases[] = {{"first", 0, 1}, {"inside", 1, 3}, {"last, to the file's end", 3, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        output().clear_taken();
        auto player = open(segment(c.from, c.to, 1));
        const std::uint64_t end = c.to ? *c.to * kSecond : kFileFrames;
        EXPECT_EQ(player.status().duration, std::chrono::nanoseconds((end / kSecond - c.from) * 1s));
        output().pull_to_end();
        EXPECT_EQ(frames_named(output().taken()), run_of(c.from * kSecond, end - c.from * kSecond));
        ASSERT_TRUE(eventually([&] { return player.status().state == PlaybackState::Finished; }));
        EXPECT_EQ(player.status().position, player.status().duration);
    }
}

TEST_F(SegmentPlayback, ASeekCountsFromTheSegmentsStartAndStopsAtItsEnd) {
    test::LogCapture log;
    auto player = open(segment(1, 3, 1));
    output().pull_until(1000);
    player.seek(1500ms);
    ASSERT_TRUE(eventually([&] { return log.contains("탐색: 1.500초"); }));
    output().clear_taken();
    output().pull_to_end();
    // From 1.5 s into the segment (2.5 s into the file) to the segment's end, and no further.
    EXPECT_EQ(frames_named(output().taken()), run_of(5 * kSecond / 2, kSecond / 2));
    ASSERT_TRUE(eventually([&] { return player.status().state == PlaybackState::Finished; }));
    EXPECT_EQ(player.status().position, 2s);
}

TEST_F(SegmentPlayback, TheNextSegmentFollowsGaplessWithItsOwnTokenAndPosition) {
    test::LogCapture log;
    auto player = open(segment(1, 2, 1));
    player.queue_next(segment(2, std::nullopt, 2));
    const std::string joined = "갭리스로 이어 붙임: " + file_.string() + " (44.1 kHz / 16 bit / 2 ch)";
    ASSERT_TRUE(eventually([&] { return log.contains(joined); })) << testing::PrintToString(log.messages());
    output().pull_until(kSecond - 100);
    EXPECT_EQ(player.status().token, 1u);
    output().pull_until(300);
    const auto status = player.status();
    EXPECT_EQ(status.token, 2u);
    EXPECT_EQ(status.position, std::chrono::nanoseconds(std::llround(200 / 44100.0 * 1e9)));
    EXPECT_EQ(status.duration, 2s);
    output().pull_to_end();
    // The file from 1 s to its end, every frame once: the join drops and repeats nothing.
    EXPECT_EQ(frames_named(output().taken()), run_of(kSecond, kFileFrames - kSecond));
}

}  // namespace
