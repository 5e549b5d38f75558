// A chained Ogg Opus link of the same format plays by its own header: its output gain, its pre-skip.

#include "helpers.h"

#include <algorithm>

namespace {

using namespace decoder_test;

TEST(DecoderOpusChain, ALinkPlaysByItsOwnHeader) {
    // The second link is the first with +6 dB of output gain in its header.
    engine::Decoder first = open_file("opus.opus");
    engine::Decoder second = open_file("opus_gain.opus");
    auto expected = decode_all(first);
    const auto louder = decode_all(second);
    expected.insert(expected.end(), louder.begin(), louder.end());

    engine::Decoder chain = open_file("opus_chain_gain.opus");
    const auto got = decode_all(chain);
    ASSERT_EQ(got.size(), expected.size());
    const auto differ = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_TRUE(differ.first == got.end()) << "from sample " << differ.first - got.begin() << " on";
}

}  // namespace
