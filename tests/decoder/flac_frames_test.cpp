// Native FLAC files cut into frames, complete and while downloading: every frame of files with
// tags after the audio, cover art before it, odd stream information or a block size beyond the
// subset; a damaged frame costs that frame and nothing more; a failed download keeps the frames
// that arrived whole.

#include "helpers.h"

#include "engine/decode/flac_frames.h"
#include "engine/decode/framework.h"
#include "platform/ffmpeg.h"
#include "tests/common/log_capture.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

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

// Tags as taggers append them after the audio.
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string syncsafe(std::uint32_t v) { return {char(v >> 21 & 0x7F), char(v >> 14 & 0x7F), char(v >> 7 & 0x7F), char(v & 0x7F)}; }
std::string id3v1() { return "TAG" + std::string("title").append(27, ' ') + std::string(95, ' ') + '\xFF'; }
// An APEv2 tag with one item, its footer's size `off` bytes from the truth, with a header or not.
// `value`: the one item's; binary (for example, bytes that look like a frame) when `binary`.
std::string apev2(bool header, std::int32_t off = 0, const std::string& value = "title", bool binary = false) {
    const std::string item = le32(static_cast<std::uint32_t>(value.size())) + le32(binary ? 2 : 0) + "Title" + '\0' + value;
    const auto size = static_cast<std::uint32_t>(static_cast<std::int32_t>(item.size() + 32) + off);
    auto block = [&](std::uint32_t flags) { return "APETAGEX" + le32(2000) + le32(size) + le32(1) + le32(flags) + std::string(8, '\0'); };
    return (header ? block(0xA0000000) : "") + item + block(header ? 0x80000000 : 0);
}
// Lyrics3v2 between the audio and an ID3v1 tag.
std::string lyrics3v2() {
    const std::string fields = "LYRICSBEGIN" "IND00002" "10" "LYR00011" "[00:01]la l";
    char size[7];
    std::snprintf(size, sizeof size, "%06zu", fields.size());
    return fields + size + "LYRICS200" + id3v1();
}
// An ID3v2.4 tag appended at the end, with its "3DI" footer.
std::string id3v24_appended() {
    const std::string frame = "TIT2" + syncsafe(6) + std::string(2, '\0') + '\x03' + "title";
    return "ID3\x04" + std::string(1, '\0') + '\x10' + syncsafe(static_cast<std::uint32_t>(frame.size())) + frame + "3DI\x04" +
           std::string(1, '\0') + '\x10' + syncsafe(static_cast<std::uint32_t>(frame.size()));
}

// The audio frames of a native FLAC file (after its metadata blocks), as one run of bytes.
std::span<const std::uint8_t> audio_of(const std::vector<char>& file) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    size_t audio = 4;
    for (bool last = false; !last;) {
        last = (bytes[audio] & 0x80) != 0;
        audio += 4 + (size_t{bytes[audio + 1]} << 16 | size_t{bytes[audio + 2]} << 8 | bytes[audio + 3]);
    }
    return bytes.subspan(audio);
}

// The first 40 bytes of flac_noseek.flac's first frame: its header and the start of its audio.
std::string first_frame_bytes() {
    const auto file = fixture_bytes("flac_noseek.flac");
    const auto audio = audio_of(file);
    return std::string(reinterpret_cast<const char*>(audio.data()), 40);
}

std::vector<char> with_tail(std::vector<char> bytes, const std::string& tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// `bytes` (a FLAC file) plays `full` on every path, without a warning of damage; a download its
// first `first` frames out of the first `hold` of its bytes (none held back: `hold` 1).
void expect_every_frame(const std::vector<char>& bytes, const std::vector<std::int32_t>& full, double hold = 0.1,
                        std::uint64_t first = 4096) {
    for (const Path path : {Path::Complete, Path::Downloaded, Path::Downloading}) {
        if (path == Path::Downloading && hold >= 1) continue;
        SCOPED_TRACE(name_of(path));
        test::LogCapture log;
        const auto played = play(bytes, path, static_cast<std::uint64_t>(hold * static_cast<double>(bytes.size())), first);
        EXPECT_FALSE(warned_of_damage(log)) << "a tag taken for a damaged frame";
        EXPECT_EQ(played.failure, "");
        EXPECT_EQ(played.samples.size(), full.size());
        EXPECT_TRUE(played.samples == full);
    }
}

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
        std::string tail = "";    // appended to the file
        const char* what = "";
    };
    const Case cases[] = {
        {"flac_id3v1.flac", "flac_noseek.flac"},       {"flac_apev2.flac", "flac_noseek.flac"},
        {"flac_maxframe0.flac", "flac_noseek.flac"},   {"flac_maxframe100.flac", "flac_noseek.flac"},
        {"flac_maxframe2000.flac", "flac_noseek.flac"}, {"flac_cover.flac", "flac_noseek.flac"},
        {"flac_b65535.flac", "flac_b65535.flac", 0.85, 65535},
        {"flac_noseek.flac", "flac_noseek.flac", 0.1, 4096, apev2(true), "APEv2 with a header"},
        {"flac_noseek.flac", "flac_noseek.flac", 0.1, 4096, apev2(false, 1), "APEv2 whose size is one too many"},
        {"flac_noseek.flac", "flac_noseek.flac", 0.1, 4096, apev2(true, -1) + id3v1(), "APEv2 one too few, then ID3v1"},
        {"flac_noseek.flac", "flac_noseek.flac", 0.1, 4096, lyrics3v2(), "Lyrics3v2 before ID3v1"},
        {"flac_noseek.flac", "flac_noseek.flac", 0.1, 4096, id3v24_appended(), "ID3v2.4 appended"},
        {"flac_b65535.flac", "flac_b65535.flac", 0.85, 65535, id3v24_appended() + apev2(true), "ID3v2.4 and APEv2"},
        {"flac_noseek.flac", "flac_noseek.flac", 0.1, 4096, apev2(true, 0, first_frame_bytes(), true) + id3v1(),
         "APEv2 holding the start of a frame, then ID3v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.what);
        expect_every_frame(with_tail(fixture_bytes(c.file), c.tail), reference(c.audio), c.hold, c.first);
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
    // The frames after the metadata blocks; the last frame is the shorter one.
    engine::FlacSplitter splitter;
    splitter.append(audio_of(file));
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

// The frames the splitter cuts from `bytes` handed over in pieces of `piece` bytes, then the end.
std::vector<std::vector<std::uint8_t>> split(std::span<const std::uint8_t> bytes, size_t piece, unsigned stream_bits = 0) {
    engine::FlacSplitter splitter(stream_bits);
    std::vector<std::vector<std::uint8_t>> frames;
    auto take = [&](engine::FlacSplitter::Ending ending) {
        while (auto frame = splitter.next(ending)) {
            const auto cut = splitter.front(frame->length);
            if (frame->sound) frames.emplace_back(cut.begin(), cut.end());
            splitter.consume(frame->length);
        }
    };
    for (size_t at = 0; at < bytes.size(); at += piece) {
        splitter.append(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        take(engine::FlacSplitter::Ending::Open);
    }
    take(engine::FlacSplitter::Ending::Clean);
    return frames;
}

// Bytes arriving one at a time, seven at a time or in pieces that end inside a header are cut
// into the same 33 frames as all of them at once: a header is judged only once all of it is in.
TEST(FlacFrames, PiecesOfAnySizeCutTheSameFrames) {
    const auto file = fixture_bytes("flac_noseek.flac");
    const auto audio = audio_of(file);
    const auto whole = split(audio, audio.size());
    ASSERT_EQ(whole.size(), (132301 + block - 1) / block);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4099}}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(split(audio, piece).size(), whole.size());
        EXPECT_TRUE(split(audio, piece) == whole);
    }
}

// Where a frame's bits end, read from its subframes, is where the splitter cut it, for frames of
// every kind the fixtures hold: 16 and 24 bits, stereo decorrelation, 5.1 and 7.1, constant and
// verbatim subframes of 65,535 samples; and nowhere in a frame cut short.
TEST(FlacFrames, TheSubframesTellWhereAFrameEnds) {
    for (const char* name : {"flac_noseek.flac", "flac_s24.flac", "flac_51.flac", "flac_71.flac", "flac_b65535.flac"}) {
        SCOPED_TRACE(name);
        const auto file = fixture_bytes(name);
        const auto frames = split(audio_of(file), 1 << 16);
        ASSERT_GT(frames.size(), 1u);
        for (const auto& frame : frames) {
            EXPECT_EQ(engine::flac_frame_length(frame), frame.size());
            EXPECT_EQ(engine::flac_frame_length(std::span(frame).first(frame.size() - 1)), std::nullopt);
        }
    }
}

// A damaged last frame before a tag is no sound frame: it is skipped with a warning, and every
// frame before it plays.
TEST(FlacFrames, ADamagedLastFrameBeforeATagIsSkipped) {
    const auto full = reference("flac_noseek.flac");
    const auto sound = fixture_bytes("flac_noseek.flac");
    const std::uint64_t last = 132301 % block;
    for (const auto& [tail, what] : {std::pair{id3v1(), "ID3v1"}, std::pair{apev2(true), "APEv2"}, std::pair{id3v24_appended(), "ID3v2.4"}}) {
        for (const size_t from_end : {size_t{3}, size_t{200}}) {  // its CRC-16, or its audio
            SCOPED_TRACE(std::string(what) + ", " + std::to_string(from_end) + " bytes before the end");
            auto bytes = with_tail(sound, tail);
            bytes[sound.size() - from_end] ^= 0x10;
            test::LogCapture log;
            const auto played = play(bytes, Path::Complete);
            EXPECT_EQ(played.failure, "");
            EXPECT_EQ(played.samples.size(), full.size() - last * channels);
            EXPECT_TRUE(std::equal(played.samples.begin(), played.samples.end(), full.begin()));
            EXPECT_TRUE(warned_of_damage(log));
        }
    }
}

// The CRC-8 of a frame header.
std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
    std::uint8_t crc = 0;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
    }
    return crc;
}

// Runs a fixture tool; fails the test when it fails.
void run_tool(const std::vector<std::string>& argv) {
    const auto done = test::run_process(argv);
    ASSERT_EQ(done.exit_code, 0) << argv[0] << ": " << done.err;
}

// FFmpeg's own decode of a file, as the fixture script makes the references.
std::vector<std::int32_t> ffmpeg_s32(const std::filesystem::path& file) {
    const auto done = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "s32le", "-"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    std::vector<std::int32_t> samples(done.out.size() / 4);
    std::memcpy(samples.data(), done.out.data(), samples.size() * 4);
    return samples;
}

// Subframes whose widths are not the frame's sample size, in the last frame before a tag, where
// only the subframes tell where the frame ends: 16-bit audio stored as 24 bits (every subframe
// with 8 wasted bits), and stereo in antiphase, whose side channel (one bit wider) is verbatim.
TEST(FlacFrames, TheLastFrameBeforeATagWithWastedBitsOrAVerbatimSide) {
    test::TempDir dir;
    const std::string sox = "/usr/bin/sox", flac = "/usr/bin/flac";
    const auto wav16 = (dir / "16.wav").string(), wav24 = (dir / "24.wav").string(), anti = (dir / "anti.wav").string();
    // Loud noise, which no predictor shortens: its subframes are verbatim, whose length is all
    // width (a Rice-coded residual would find its way back after a misread width).
    ASSERT_NO_FATAL_FAILURE(run_tool({sox, "-V1", "-R", "-r", "44100", "-n", "-b", "16", "-c", "2", wav16, "synth", "20001s",
                                      "whitenoise", "vol", "0.9"}));
    ASSERT_NO_FATAL_FAILURE(run_tool({sox, "-V1", wav16, "-b", "24", wav24}));
    ASSERT_NO_FATAL_FAILURE(run_tool({sox, "-V1", "-R", "-r", "44100", "-n", "-b", "16", "-c", "2", anti, "synth", "20001s",
                                      "whitenoise", "vol", "0.9", "remix", "1", "1v-1"}));
    for (const auto& [wav, name] : {std::pair{wav24, "wasted.flac"}, std::pair{anti, "side.flac"}}) {
        SCOPED_TRACE(name);
        const auto file = dir / name;
        ASSERT_NO_FATAL_FAILURE(run_tool({flac, "-s", "-f", "--no-seektable", "-o", file.string(), wav}));
        const auto full = ffmpeg_s32(file);
        ASSERT_EQ(full.size(), 20001u * channels);
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        expect_every_frame(with_tail(bytes, id3v1()), full, 0.5);
    }
}

// Bits written most significant first.
class BitWriter {
public:
    void put(std::uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if (value >> i & 1) bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | 0x80 >> (used_ % 8));
            ++used_;
        }
    }
    void align() { put(0, static_cast<unsigned>((8 - used_ % 8) % 8)); }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t used_ = 0;
};

// How one residual partition of a hand-made subframe is coded: Rice with parameter `rice`, or
// escaped, its residuals stored in `raw` bits each (0: all of them zero). `method` 1 has 5-bit
// parameters, whose escape code is 31 instead of 15.
struct Partition {
    unsigned method;
    std::optional<unsigned> rice;
    unsigned raw = 0;
};

// A fixed-blocksize 16-bit stereo frame (left and right coded apart), each channel a FIXED
// subframe of order 1 with two residual partitions as `plans` says. `samples` by channel.
std::vector<std::uint8_t> hand_made_frame(std::uint8_t number, const std::array<std::vector<std::int16_t>, 2>& samples,
                                          const std::array<std::array<Partition, 2>, 2>& plans) {
    const auto block = static_cast<std::uint32_t>(samples[0].size());
    BitWriter bits;
    // 44.1 kHz, two independent channels, 16 bits, the block size minus one after the number.
    for (const std::uint8_t b : {std::uint8_t{0xFF}, std::uint8_t{0xF8}, std::uint8_t{6 << 4 | 9}, std::uint8_t{0x18}, number,
                                 static_cast<std::uint8_t>(block - 1)}) {
        bits.put(b, 8);
    }
    bits.put(crc8(bits.bytes()), 8);
    for (size_t channel = 0; channel < 2; ++channel) {
        const auto& x = samples[channel];
        bits.put(0, 1);
        bits.put(9, 6);  // FIXED, order 1
        bits.put(0, 1);  // no wasted bits
        bits.put(static_cast<std::uint16_t>(x[0]), 16);
        bits.put(plans[channel][0].method, 2);
        bits.put(1, 4);  // two partitions
        for (size_t p = 0; p < 2; ++p) {
            const Partition& plan = plans[channel][p];
            const unsigned parameter_bits = plan.method == 0 ? 4 : 5;
            bits.put(plan.rice.value_or(plan.method == 0 ? 15 : 31), parameter_bits);
            if (!plan.rice) bits.put(plan.raw, 5);
            for (size_t i = std::max<size_t>(p * block / 2, 1); i < (p + 1) * block / 2; ++i) {
                const int residual = x[i] - x[i - 1];
                if (!plan.rice) {
                    bits.put(static_cast<std::uint32_t>(residual) & ((1u << plan.raw) - 1), plan.raw);
                    continue;
                }
                const auto folded = static_cast<std::uint32_t>(residual >= 0 ? 2 * residual : -2 * residual - 1);
                bits.put(1, (folded >> *plan.rice) + 1);  // the quotient in unary
                bits.put(folded & ((1u << *plan.rice) - 1), *plan.rice);
            }
        }
    }
    bits.align();
    const std::uint16_t crc = engine::flac_crc16(bits.bytes());
    bits.put(crc, 16);
    return bits.bytes();
}

// Residual partitions that store their values raw behind the escape code, which no encoder here
// writes: in hand-made frames, both Rice methods, 8 bits and 0 bits (all zero), before and after
// a Rice-coded partition, the last frame before a tag. Each frame's subframes end where it does,
// and the file plays every sample on every path.
TEST(FlacFrames, EscapedResidualPartitions) {
    const std::array<std::array<Partition, 2>, 2> plans{{
        {{{0, 4}, {0, std::nullopt, 8}}},
        {{{1, std::nullopt, 0}, {1, std::nullopt, 6}}},
    }};
    std::mt19937 random(7);
    std::vector<std::int32_t> full;
    std::string file = "fLaC";
    std::vector<std::vector<std::uint8_t>> frames;
    const std::uint32_t blocks[] = {64, 64, 64, 40};
    for (size_t f = 0; f < std::size(blocks); ++f) {
        std::array<std::vector<std::int16_t>, 2> x;
        for (size_t channel = 0; channel < 2; ++channel) {
            x[channel].push_back(static_cast<std::int16_t>(random() % 2000) - 1000);
            for (size_t i = 1; i < blocks[f]; ++i) {
                const Partition& plan = plans[channel][i < blocks[f] / 2 ? 0 : 1];
                // What the partition's coding holds: raw values within their bits.
                const int reach = plan.rice ? 300 : plan.raw == 0 ? 0 : (1 << (plan.raw - 1)) - 1;
                const int step = reach == 0 ? 0 : static_cast<int>(random() % static_cast<unsigned>(2 * reach + 1)) - reach;
                x[channel].push_back(static_cast<std::int16_t>(x[channel].back() + step));
            }
        }
        for (size_t i = 0; i < blocks[f]; ++i) {
            for (size_t channel = 0; channel < 2; ++channel) full.push_back(static_cast<std::int32_t>(x[channel][i]) * 65536);
        }
        frames.push_back(hand_made_frame(static_cast<std::uint8_t>(f), x, plans));
        EXPECT_EQ(engine::flac_frame_length(frames.back()), frames.back().size()) << "frame " << f;
    }
    // The stream information: blocks of 64, frame sizes unknown, 44.1 kHz, stereo, 16 bits, the
    // frame count, no MD5.
    BitWriter info;
    for (const auto& [value, count] : std::initializer_list<std::pair<std::uint64_t, unsigned>>{
             {0x80, 8}, {34, 24}, {64, 16}, {64, 16}, {0, 24}, {0, 24}, {44100, 20}, {1, 3}, {15, 5}, {232, 36}}) {
        info.put(value, count);
    }
    info.bytes().resize(4 + 34);
    file.append(info.bytes().begin(), info.bytes().end());
    for (const auto& frame : frames) file.append(frame.begin(), frame.end());
    file += id3v1();
    // A file this short is opened only once it is all there.
    expect_every_frame(std::vector<char>(file.begin(), file.end()), full, 1);
}

// Frame headers of every block-size code, each with its CRC-8: the block each one states.
TEST(FlacFrames, HeadersStateTheirBlockSize) {
    struct Row {
        std::uint8_t code;
        std::vector<std::uint8_t> after;  // the block size at the end of the header, for codes 6 and 7
        std::optional<std::uint32_t> block;
    };
    const Row rows[] = {
        {0, {}, std::nullopt}, {1, {}, 192},       {2, {}, 576},       {3, {}, 1152},      {4, {}, 2304},
        {5, {}, 4608},         {6, {99}, 100},     {7, {0x12, 0x33}, 0x1234}, {7, {0xFF, 0xFE}, 65535},
        {8, {}, 256},          {9, {}, 512},       {10, {}, 1024},     {11, {}, 2048},     {12, {}, 4096},
        {13, {}, 8192},        {14, {}, 16384},    {15, {}, 32768},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int{row.code});
        // Fixed blocks, 44.1 kHz, stereo, 16 bits, frame 0.
        std::vector<std::uint8_t> header{0xFF, 0xF8, static_cast<std::uint8_t>(row.code << 4 | 9), 0x18, 0x00};
        header.insert(header.end(), row.after.begin(), row.after.end());
        header.push_back(crc8(header));
        header.resize(header.size() + 8);  // the subframes
        const auto read = engine::flac_header(header);
        EXPECT_EQ(read ? std::optional(read->block) : std::nullopt, row.block);
        if (read) {
            EXPECT_EQ(read->length, 6 + row.after.size());
        }
    }
}

}  // namespace
