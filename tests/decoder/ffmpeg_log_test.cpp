// FFmpeg's own messages in our log: the component stays, its address goes; what a component says
// again is counted and told once, when it goes.
#include "platform/ffmpeg.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

namespace {

namespace ffmpeg = platform::ffmpeg;

TEST(FfmpegLog, ComponentWithoutItsAddress) {
    ffmpeg::route_log_to_logger();
    ffmpeg::CodecContext codec(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_FLAC)));
    ASSERT_TRUE(codec);
    test::LogCapture logs;
    av_log(codec.get(), AV_LOG_ERROR, "invalid residual\n");
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"[flac] invalid residual"});
}

TEST(FfmpegLog, OnlyAddressesInsideTheBracketsGo) {
    const std::pair<std::string, std::string> cases[] = {
        {"[flac @ 0x7fe47c010380] invalid residual", "[flac] invalid residual"},
        {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d0c0] [aac @ 0xAB12] x", "[mov,mp4,m4a,3gp,3g2,mj2] [aac] x"},
        {"no prefix @ 0x10 here", "no prefix @ 0x10 here"},
        {"[flac @ 0x] half", "[flac @ 0x] half"},
        {"tail @ 0x12", "tail @ 0x12"},
        {"", ""},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(ffmpeg::without_context_addresses(line), expected) << line;
}

// A stream FFmpeg cannot decode makes it say the same lines for every frame (whatever their
// numbers): each is logged once for the track, and the count when the track goes; the next track
// is heard anew, and a thread at work on no track logs every line.
TEST(FfmpegLog, RepeatsAreCountedPerTrack) {
    ffmpeg::route_log_to_logger();
    ffmpeg::CodecContext codec(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_FLAC)));
    ASSERT_TRUE(codec);
    test::LogCapture logs;
    for (int track = 0; track < 2; ++track) {
        ffmpeg::LogRepeats repeats;
        for (int frame = 0; frame < 1000; ++frame) {
            const ffmpeg::LogRepeats::Scope counted(repeats);
            av_log(codec.get(), AV_LOG_ERROR, "invalid subframe padding\n");
            av_log(codec.get(), AV_LOG_ERROR, "decode_frame() failed at frame %d\n", frame);
        }
    }
    av_log(codec.get(), AV_LOG_ERROR, "outside\n");
    av_log(codec.get(), AV_LOG_ERROR, "outside\n");
    std::vector<std::string> track{"[flac] invalid subframe padding", "[flac] decode_frame() failed at frame 0",
                                   "같은 FFmpeg 메시지 999번 더: [flac] invalid subframe padding",
                                   "같은 FFmpeg 메시지 999번 더: [flac] decode_frame() failed at frame 0"};
    std::vector<std::string> expected = track;
    expected.insert(expected.end(), track.begin(), track.end());
    expected.insert(expected.end(), {"[flac] outside", "[flac] outside"});
    EXPECT_EQ(logs.messages(), expected);
}

}  // namespace
