// A DSF or DFF file as a Core could send it: the header, the block layout and the reading of the
// audio, as DoP and as PCM, with seeks inside and past the end. Whatever the bytes, a refusal is
// Io or Unsupported, a header that passes holds values the reader can work with, and every block
// holds whole frames.

#include "fuzz_check.h"
#include "memory_source.h"

#include "engine/decode/dsd.h"

#include <limits>
#include <memory>

using engine::DecoderError;
using engine::DsdReader;

namespace {

// The PCM converter's cost grows with the DSD rate; its tables are the same code at every rate,
// so the fuzzer converts only up to DSD256 and reads the faster rates as DoP.
constexpr std::uint32_t max_converted_rate = 4 * 2822400;

// A block of whole frames, the end, or Io: a header may place audio beyond any file offset.
void check_block(const engine::BlockResult& block, std::uint64_t channels) {
    if (!block) {
        FUZZ_CHECK(block.error().kind() == DecoderError::Kind::Io);
        return;
    }
    if (!*block) return;
    FUZZ_CHECK((*block)->size() % channels == 0);
    FUZZ_CHECK((*block)->size() / channels <= 4096);
}

void read_through(DsdReader& reader) {
    const std::uint64_t channels = reader.channels();
    check_block(reader.decode(), channels);
    const std::uint64_t total = reader.total_frames();
    FUZZ_CHECK(reader.seek(total / 2) == total / 2);
    check_block(reader.decode(), channels);
    FUZZ_CHECK(reader.seek(std::numeric_limits<std::uint64_t>::max()) == total);
    auto end = reader.decode();
    FUZZ_CHECK(end.has_value() && !*end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto header = DsdReader::open_header(std::make_unique<fuzz::MemorySource>(bytes));
    if (!header) {
        const auto kind = header.error().kind();
        FUZZ_CHECK(kind == DecoderError::Kind::Io || kind == DecoderError::Kind::Unsupported);
        return 0;
    }
    FUZZ_CHECK(header->channels() >= 1 && header->channels() <= 8);
    FUZZ_CHECK(header->dsd_rate() > 0);
    FUZZ_CHECK(header->container() == "dsf" || header->container() == "dff");

    const std::uint32_t rate = header->dsd_rate();
    auto dop = DsdReader::create(std::make_unique<fuzz::MemorySource>(bytes), true, 0);
    FUZZ_CHECK(dop.has_value());
    read_through(*dop);
    if (rate <= max_converted_rate) {
        auto pcm = DsdReader::create(std::make_unique<fuzz::MemorySource>(bytes), false, rate % 44100 == 0 ? 88200 : 96000);
        // A rate that is no whole byte ratio of the PCM rate is refused, never misread.
        if (pcm) read_through(*pcm);
    }
    return 0;
}
