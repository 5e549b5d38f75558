// FFmpeg's own messages in our log: the component stays, its address goes.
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

}  // namespace
