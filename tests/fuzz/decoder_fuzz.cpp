// A track as a Core could send it, complete or cut short, through the decoder front end: the
// first byte's low seven bits pick the file name's extension (and so the decoder kind: the
// framework with its containers and our Opus codec, WavPack, APE, DSF and DFF), its high bit
// whether the track is a finished download or a complete plain file (only those reach the
// fall-back's full set of FFmpeg decoders when the framework refuses the format; AAC is the
// framework's own, downloading or not); the rest is the file.
// Whatever the bytes, opening fails with a DecoderError or gives a track the player can use,
// every block holds whole frames, and seeks answer.

#include "fuzz_check.h"

#include "engine/decode/decoder.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr std::array<const char*, 14> extensions = {"wav", "aiff", "flac", "ogg", "opus", "mka", "webm",
                                                    "mp3", "m4a", "wv",   "ape",  "dsf", "dff",  "aac"};
constexpr std::uint8_t plain_file = 0x80;
// Enough blocks to cross several packets; a track of garbage must not keep the run long.
constexpr int max_blocks = 32;

bool reads_whole_frames(engine::Decoder& decoder, int blocks) {
    const std::uint64_t channels = decoder.info.delivered.channels;
    for (int i = 0; i < blocks; ++i) {
        auto block = decoder.next_block();
        if (!block || !*block) return true;  // a failure ends the track, as it does for the player
        if ((*block)->size() % channels != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::filesystem::path folder = std::filesystem::current_path();
    const std::filesystem::path path =
        folder / ("decoder-input-" + std::to_string(::getpid()) + "." +
                  extensions[(data[0] & ~plain_file) % extensions.size()]);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    const engine::MediaLocation location = [&] {
        if (data[0] & plain_file) return engine::MediaLocation{engine::MediaLocation::File{path}};
        auto state = engine::StreamState::create(size - 1);
        state->raise_written(size - 1);
        state->fail();  // ended cleanly
        return engine::MediaLocation{engine::MediaLocation::Stream{path, state}};
    }();

    auto decoder = engine::open_decoder(location, {});
    if (decoder) {
        const engine::TrackInfo& info = decoder->info;
        FUZZ_CHECK(info.delivered.rate > 0);
        FUZZ_CHECK(info.delivered.channels > 0);
        (void)info.duration();
        FUZZ_CHECK(reads_whole_frames(*decoder, max_blocks));
        const std::uint64_t middle = info.total_frames.value_or(info.delivered.rate) / 2;
        if (decoder->seek(middle)) FUZZ_CHECK(reads_whole_frames(*decoder, 4));
        if (decoder->seek(0)) FUZZ_CHECK(reads_whole_frames(*decoder, 2));
    } else {
        FUZZ_CHECK(!decoder.error().display().empty());
    }
    std::filesystem::remove(path);
    return 0;
}
