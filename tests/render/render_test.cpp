// The render tool plays through the whole engine; with no processing on a matching output what
// it writes is exactly what the decoder delivers.

#include "engine/decode/decoder.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(RENDER_FIXTURES) / name; }

std::vector<std::int32_t> decoded(const std::string& name) {
    auto decoder = engine::open_decoder(engine::MediaLocation{engine::MediaLocation::File{fixture(name)}}, {});
    EXPECT_TRUE(decoder) << decoder.error().display();
    std::vector<std::int32_t> all;
    while (decoder) {
        auto block = decoder->next_block();
        if (!block || !*block) break;
        all.insert(all.end(), (*block)->begin(), (*block)->end());
    }
    return all;
}

// The samples of a WAV file the tool wrote (its data chunk starts at byte 68).
std::vector<std::int32_t> rendered(const std::filesystem::path& wav) {
    const std::string bytes = test::read_file(wav);
    EXPECT_GE(bytes.size(), 68u);
    EXPECT_EQ(bytes.substr(60, 4), "data");
    std::vector<std::int32_t> samples((bytes.size() - 68) / 4);
    std::memcpy(samples.data(), bytes.data() + 68, samples.size() * 4);
    return samples;
}

int render(const std::string& args) { return std::system((std::string(RENDER_TOOL) + " " + args).c_str()); }

TEST(Render, NoProcessingOnAMatchingOutputIsBitPerfect) {
    test::TempDir dir;
    ASSERT_EQ(render(fixture("a.flac").string() + " " + (dir / "out.wav").string()), 0);
    const auto expected = decoded("a.flac");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(rendered(dir / "out.wav"), expected);
}

TEST(Render, GaplessPairIsTheExactConcatenation) {
    test::TempDir dir;
    ASSERT_EQ(render(fixture("a.flac").string() + " " + (dir / "out.wav").string() + " --next " +
                     fixture("b.flac").string()),
              0);
    auto expected = decoded("a.flac");
    const auto second = decoded("b.flac");
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(rendered(dir / "out.wav"), expected);
}

}  // namespace
