// Native FLAC files cut into frames, complete and while downloading: every frame of files with
// tags after the audio, cover art before it, odd stream information or a block size beyond the
// subset; a damaged frame costs that frame and nothing more; a failed download keeps the frames
// that arrived whole.

#include "helpers.h"

#include "engine/decode/flac_frames.h"
#include "engine/decode/framework.h"
#include "platform/ffmpeg.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <functional>

namespace {

using namespace decoder_test;

// How a file reaches the decoder.
enum class Path {
    Complete,     // a file on disk
    Downloaded,   // a download of unknown length that ended before the open
    Downloading,  // a download of unknown length held back at `hold` bytes until `first` frames are out
};

const char* name_of(Path path) {
    switch (path) {
        case Path::Complete: return "complete";
        case Path::Downloaded: return "downloaded";
        case Path::Downloading: return "downloading";
    }
    return "";
}

struct Played {
    std::vector<std::int32_t> samples;
    std::string failure;  // the decoder's error, or "" for a clean end
};

// Plays `bytes` (a FLAC file) to its end. Downloading: the first `first` frames must come out of
// the first `hold` bytes, or the failure says so.
Played play(const std::vector<char>& bytes, Path path, std::uint64_t hold = 0, std::uint64_t first = 4096) {
    test::TempDir dir;
    Played played;
    auto run = [&](engine::Decoder& decoder, const std::function<void()>& after_first) {
        bool completed = false;
        for (;;) {
            if (!completed && played.samples.size() >= first * decoder.info.delivered.channels) {
                after_first();
                completed = true;
            }
            auto block = decoder.next_block();
            if (!block) {
                played.failure = block.error().display();
                return;
            }
            if (!*block) return;
            played.samples.insert(played.samples.end(), (*block)->begin(), (*block)->end());
        }
    };
    if (path == Path::Complete) {
        const auto file = dir / "track.flac";
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        auto decoder = engine::open_decoder(file_at(file), {});
        if (!decoder) return {{}, decoder.error().display()};
        run(*decoder, [] {});
        return played;
    }
    const double share = path == Path::Downloaded ? 1.0 : static_cast<double>(hold) / static_cast<double>(bytes.size());
    const PartialDownload download(dir, "track.flac", bytes, share, PartialDownload::Length::Unknown);
    if (path == Path::Downloaded) download.complete();
    return guarded(download, [&] {
        auto decoder = engine::open_decoder(download.location(), {});
        if (!decoder) return Played{{}, decoder.error().display()};
        run(*decoder, [&] {
            if (download.state->finished() && path == Path::Downloading) {
                played.failure = "waited for the rest of the download";
            }
            download.complete();
        });
        if (path == Path::Downloading && !download.state->finished()) played.failure = "ended before the rest came";
        return played;
    });
}

constexpr std::uint64_t block = 4096;  // the fixtures' frames

bool warned_of_damage(const test::LogCapture& log) {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [](const test::CapturedLine& line) {
        return line.level == support::LogLevel::Warn && line.message.starts_with("손상된 패킷을 건너뜀: ");
    });
}
constexpr std::uint64_t channels = 2;

// Each file plays all its audio on every path, and a download its first frame before the rest:
// files with tags after the last frame, stream information naming no largest frame or too small
// a one, cover art before the audio (each with the audio of flac_noseek.flac), and frames of
// 65,535 samples of loud noise (the first is out once the second's header is in).
TEST(FlacFrames, EveryFrameOnEveryPath) {
    struct Case {
        const char* file;
        const char* audio;
        double hold = 0.1;
        std::uint64_t first = 4096;
    };
    const Case cases[] = {
        {"flac_id3v1.flac", "flac_noseek.flac"},       {"flac_apev2.flac", "flac_noseek.flac"},
        {"flac_maxframe0.flac", "flac_noseek.flac"},   {"flac_maxframe100.flac", "flac_noseek.flac"},
        {"flac_maxframe2000.flac", "flac_noseek.flac"}, {"flac_cover.flac", "flac_noseek.flac"},
        {"flac_b65535.flac", "flac_b65535.flac", 0.85, 65535},
    };
    for (const Case& c : cases) {
        const auto full = reference(c.audio);
        const auto bytes = fixture_bytes(c.file);
        for (const Path path : {Path::Complete, Path::Downloaded, Path::Downloading}) {
            SCOPED_TRACE(std::string(c.file) + ", " + name_of(path));
            const auto hold = static_cast<std::uint64_t>(c.hold * static_cast<double>(bytes.size()));
            const auto played = play(bytes, path, hold, c.first);
            EXPECT_EQ(played.failure, "");
            EXPECT_EQ(played.samples.size(), full.size());
            EXPECT_TRUE(played.samples == full);
        }
    }
}

// The frame index where `got` first leaves `full`, with one frame missing: that frame's index, or
// none when `got` is not `full` less exactly one whole frame.
std::optional<std::uint64_t> one_frame_missing(const std::vector<std::int32_t>& got, const std::vector<std::int32_t>& full) {
    if (got.size() + block * channels != full.size()) return std::nullopt;
    const auto differs = std::mismatch(got.begin(), got.end(), full.begin());
    const auto at = static_cast<std::uint64_t>(differs.first - got.begin()) / (block * channels);
    const auto gap = static_cast<std::ptrdiff_t>(at * block * channels);
    if (!std::equal(got.begin(), got.begin() + gap, full.begin())) return std::nullopt;
    if (!std::equal(got.begin() + gap, got.end(), full.begin() + gap + static_cast<std::ptrdiff_t>(block * channels))) {
        return std::nullopt;
    }
    return at;
}

// A frame damaged in its structure (16 bytes of 0xFF) or in one bit of its audio, which only its
// CRC-16 shows: the frame is skipped with a warning and every other frame plays, on every path,
// whether the stream information names the largest frame or not; a download goes on after the
// damage once the next frame is in.
TEST(FlacFrames, ADamagedFrameCostsOnlyItself) {
    const auto full = reference("flac_noseek.flac");
    const auto sound = fixture_bytes("flac_noseek.flac");
    for (const char* file : {"flac_corrupt.flac", "flac_bitflip.flac"}) {
        for (const bool largest_known : {true, false}) {
            auto bytes = fixture_bytes(file);
            if (!largest_known) std::fill(bytes.begin() + 15, bytes.begin() + 18, '\0');
            const auto damage = static_cast<std::uint64_t>(std::mismatch(bytes.begin() + 18, bytes.end(), sound.begin() + 18).first - bytes.begin());
            std::optional<std::uint64_t> damaged_frame;
            for (const Path path : {Path::Complete, Path::Downloaded, Path::Downloading}) {
                SCOPED_TRACE(std::string(file) + (largest_known ? "" : ", largest frame 0") + ", " + name_of(path));
                test::LogCapture log;
                // Downloading: held back three frames' bytes after the damage, enough for the
                // frame after the damaged one and the next header, until that frame is out.
                const std::uint64_t frame_bytes = bytes.size() * block / (full.size() / channels);
                const std::uint64_t through = damaged_frame ? (*damaged_frame + 1) * block : block;
                const auto played = play(bytes, path, damage + 3 * frame_bytes, through);
                EXPECT_EQ(played.failure, "");
                const auto missing = one_frame_missing(played.samples, full);
                EXPECT_TRUE(missing) << played.samples.size() / channels << " frames of " << full.size() / channels;
                if (path == Path::Complete) damaged_frame = missing;
                if (damaged_frame) {
                    EXPECT_EQ(missing, damaged_frame);
                }
                EXPECT_TRUE(warned_of_damage(log));
            }
        }
    }
}

// A download that fails after its last byte arrived, or halfway: every frame that arrived whole
// plays, then the failure; the frame the failure cut off is not taken for damage.
TEST(FlacFrames, AFailedDownloadHandsOutItsWholeFrames) {
    const auto full = reference("flac_noseek.flac");
    for (const double share : {1.0, 0.5}) {
        SCOPED_TRACE(share);
        test::LogCapture log;
        test::TempDir dir;
        const PartialDownload download(dir, "flac_noseek.flac", share, PartialDownload::Length::Unknown);
        download.state->fail("연결이 끊겼어요");
        const auto played = guarded(download, [&] {
            Played got;
            auto decoder = engine::open_decoder(download.location(), {});
            if (!decoder) return Played{{}, decoder.error().display()};
            for (;;) {
                auto next = decoder->next_block();
                if (!next) return Played{got.samples, next.error().display()};
                if (!*next) return got;
                got.samples.insert(got.samples.end(), (*next)->begin(), (*next)->end());
            }
        });
        EXPECT_EQ(played.failure, "파일을 열 수 없어요: 연결이 끊겼어요");
        const auto whole_frames = share == 1.0 ? full.size() / channels
                                               : static_cast<std::uint64_t>(share * static_cast<double>(full.size() / channels)) / block * block - block;
        EXPECT_GE(played.samples.size(), whole_frames * channels);
        EXPECT_TRUE(std::equal(played.samples.begin(), played.samples.end(), full.begin()));
        EXPECT_FALSE(warned_of_damage(log));
    }
}

// A packet that holds a sound frame and then bytes that are none (the tag after the last frame,
// as FFmpeg's parser leaves it): the codec delivers the frame it decoded before failing on the rest.
TEST(FlacFrames, TheCodecDeliversTheFrameBeforeWhatFollowsIt) {
    const auto file = fixture_bytes("flac_noseek.flac");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    // The metadata blocks, then the frames; the last frame is the shorter one.
    size_t audio = 4;
    for (bool last = false; !last;) {
        last = (bytes[audio] & 0x80) != 0;
        audio += 4 + (size_t{bytes[audio + 1]} << 16 | size_t{bytes[audio + 2]} << 8 | bytes[audio + 3]);
    }
    engine::FlacSplitter splitter;
    splitter.append(bytes.subspan(audio));
    std::vector<std::uint8_t> last_frame;
    while (auto frame = splitter.next(engine::FlacSplitter::Ending::Clean)) {
        const auto cut = splitter.front(frame->length);
        last_frame.assign(cut.begin(), cut.end());
        splitter.consume(frame->length);
    }
    ASSERT_EQ(engine::flac_header(last_frame)->block, 132301u % block);

    AVCodecParameters* params = avcodec_parameters_alloc();
    params->codec_type = AVMEDIA_TYPE_AUDIO;
    params->codec_id = AV_CODEC_ID_FLAC;
    params->sample_rate = 44100;
    av_channel_layout_default(&params->ch_layout, 2);
    params->extradata = static_cast<std::uint8_t*>(av_mallocz(34 + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(params->extradata, bytes.data() + 8, 34);
    params->extradata_size = 34;
    auto codec = engine::CodecRegistry::instance().make(*params, AVRational{1, 44100});
    avcodec_parameters_free(&params);
    ASSERT_TRUE(codec);

    const std::string tag = "TAG" + std::string(125, ' ');
    platform::ffmpeg::Packet packet(av_packet_alloc());
    ASSERT_EQ(av_new_packet(packet.get(), static_cast<int>(last_frame.size() + tag.size())), 0);
    std::memcpy(packet->data, last_frame.data(), last_frame.size());
    std::memcpy(packet->data + last_frame.size(), tag.data(), tag.size());
    auto frames = (*codec)->decode(*packet.get());
    ASSERT_TRUE(frames) << frames.error().text;
    int decoded = 0;
    for (const AVFrame* frame : *frames) decoded += frame->nb_samples;
    EXPECT_EQ(decoded, static_cast<int>(132301u % block));
}

}  // namespace
