// AAC, which the framework decoder plays, and what only the fall-back decoder plays, against
// FFmpeg's own decode of the same file: after a seek the frames are those of the whole decode at
// the target, and the length reported is the length delivered.

#include "helpers.h"
#include "tests/common/log_capture.h"
#include "tests/common/process.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

using namespace decoder_test;

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto done = test::run_process(argv);
    ASSERT_EQ(done.exit_code, 0) << done.err;
}

// FFmpeg's decode of the whole file as floats, limited to full scale as ours are.
std::vector<float> ffmpeg_decode(const std::filesystem::path& path, const test::TempDir& dir) {
    const auto out = dir / (path.filename().string() + ".f32");
    ffmpeg({"-i", path.string(), "-f", "f32le", out.string()});
    std::ifstream in(out, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    for (float& sample : samples) sample = std::clamp(sample, -1.0f, 1.0f);
    return samples;
}

// The largest difference, as a share of full scale, between our samples and FFmpeg's from `at` on.
double worst_difference(std::span<const std::int32_t> ours, const std::vector<float>& theirs, std::size_t at) {
    double worst = 0;
    for (std::size_t i = 0; i < ours.size() && at + i < theirs.size(); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(ours[i]) / 2147483648.0 - theirs[at + i]));
    return worst;
}

struct Fallback {
    const char* file;
    // What the file states as its length and the decoder delivers; none where it states none.
    std::optional<std::uint64_t> frames;
    engine::DecoderKindId kind = engine::DecoderKindId::Framework;
};

// AAC in MP4 (its sample table ends 820 frames before FFmpeg's decode of the last packet does),
// in Matroska (whose millisecond timestamps cannot place a frame, nor state a length in frames)
// and as bare ADTS frames; Opus in six channels, which only the fall-back plays.
const Fallback files[] = {{"aac.m4a", 132300},
                          {"aac.mka", std::nullopt},
                          {"aac_vbr.aac", std::nullopt},
                          {"opus_51.opus", 24000, engine::DecoderKindId::MediaFoundation}};

class DecoderFallBackFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ffmpeg({"-i", fixture("sweep44.wav").string(), "-c:a", "aac", "-b:a", "160k", (dir / "aac.mka").string()}));
    }
    std::filesystem::path path_of(const std::string& name) const {
        return std::filesystem::exists(dir / name) ? dir / name : fixture(name);
    }
    test::TempDir dir;
};

TEST_F(DecoderFallBackFiles, DeliverTheLengthTheyReport) {
    for (const Fallback& c : files) {
        SCOPED_TRACE(c.file);
        engine::Decoder decoder = open_file_at(path_of(c.file));
        ASSERT_EQ(decoder.kind_id(), c.kind);
        EXPECT_EQ(decoder.info.total_frames, c.frames);
        const auto all = decode_all(decoder);
        const auto theirs = ffmpeg_decode(path_of(c.file), dir);
        const std::size_t channels = decoder.info.delivered.channels;
        // What is cut is the encoder's padding at the end: the frames before it are FFmpeg's.
        EXPECT_EQ(all.size() / channels, c.frames.value_or(theirs.size() / channels));
        EXPECT_LE(worst_difference(all, theirs, 0), 1e-9);
    }
}

// Forwards, backwards, the start, odd frames and the end, on one decoder: the codec's state is
// built up before the target, so the frames match the whole decode's at once.
TEST_F(DecoderFallBackFiles, SeeksGiveTheWholeDecodesFrames) {
    for (const Fallback& c : files) {
        SCOPED_TRACE(c.file);
        const auto theirs = ffmpeg_decode(path_of(c.file), dir);
        engine::Decoder decoder = open_file_at(path_of(c.file));
        const std::size_t channels = decoder.info.delivered.channels;
        const std::uint64_t frames = theirs.size() / channels;
        for (std::uint64_t target : {std::uint64_t{44100}, std::uint64_t{0}, std::uint64_t{60017}, std::uint64_t{1000},
                                     std::uint64_t{12000}, frames - 3000}) {
            SCOPED_TRACE(target);
            if (target >= frames) continue;
            auto reached = decoder.seek(target);
            ASSERT_TRUE(reached) << reached.error().display();
            EXPECT_EQ(*reached, target);
            std::vector<std::int32_t> got;
            while (got.size() < 2048 * channels) {
                auto block = decoder.next_block();
                ASSERT_TRUE(block && *block) << "ended early";
                got.insert(got.end(), (*block)->begin(), (*block)->end());
            }
            // Noise substitution draws on a generator that runs from the start of the file: after
            // a seek into the file its noise differs (here by 60 dB below full scale at most).
            EXPECT_LE(worst_difference(std::span(got).first(2048 * channels), theirs, target * channels), 4e-3);
        }
    }
}

}  // namespace

namespace {

using namespace decoder_test;

// AAC plays while it downloads, as the complete file does, from the bytes that are there: in MP4
// with its index at the front (held back at a third) or at the end (held back once all of it
// is in, before the download has ended), and as bare ADTS frames without a stated length.
TEST(AacWhileDownloading, PlaysAsTheCompleteFileDoes) {
    for (const auto& [file, share] : {std::pair{"aac_front.m4a", 0.3}, std::pair{"aac.m4a", 1.0}, std::pair{"aac_vbr.aac", 0.3}}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(play_held_back_download(file, share), "");
    }
}

}  // namespace

namespace {

using namespace decoder_test;

// 32-bit FLAC, which flac 1.4 writes and FFmpeg's decoder refuses frame by frame: refused at open,
// complete or downloading (the fall-back decodes with FFmpeg too), and nothing in the log.
TEST(Flac32, IsRefusedAtOpen) {
    test::TempDir dir;
    const auto wav = dir / "s32.wav", flac = dir / "s32.flac";
    auto made = test::run_process({"/usr/bin/sox", "-V1", "-R", "-r", "44100", "-n", "-b", "32", "-c", "2", wav.string(), "synth",
                                   "0.5", "whitenoise", "vol", "0.3"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    made = test::run_process({"/usr/bin/flac", "-s", "-f", "-o", flac.string(), wav.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    test::LogCapture log;
    std::ifstream in(flac, std::ios::binary);
    const PartialDownload download(dir, "s32-download.flac", {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, 0.5);
    for (const auto& location : {file_at(flac), download.location()}) {
        auto opened = guarded(download, [&] { return engine::open_decoder(location, {}); });
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().display(), "지원하지 않는 형식이에요: 32bit FLAC (FFmpeg의 FLAC 디코더는 24bit까지 읽어요)");
    }
    for (const auto& line : log.lines()) {
        if (line.level <= support::LogLevel::Warn) ADD_FAILURE() << line.message;
    }
}

}  // namespace
