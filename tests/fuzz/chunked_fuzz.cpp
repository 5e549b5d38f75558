// A chunked reply body fed to ChunkedDecoder whole and in pieces. The pieces may only fail earlier
// (a size line is judged too long by what is pending when no CR LF has arrived yet); a body that
// decodes in pieces decodes the same whole, and never to more bytes than it holds.

#include "fuzz_check.h"
#include "output/net/http.h"

#include <algorithm>
#include <optional>

using veltaro_output::net::ChunkedDecoder;

namespace {

struct Decoded {
    std::optional<support::Bytes> body;  // nullopt: the decoder failed
    bool done = false;
};

template <typename NextSize>
Decoded decode(std::span<const std::uint8_t> input, NextSize next_size) {
    ChunkedDecoder decoder;
    support::Bytes body;
    for (std::size_t at = 0, k = 0; at < input.size(); ++k) {
        auto n = std::min(next_size(k), input.size() - at);
        auto piece = decoder.feed(input.subspan(at, n));
        if (!piece) {
            FUZZ_CHECK(piece.error().text == "음원 응답의 조각 구분이 잘못됐어요" ||
                       piece.error().text == "음원 응답의 조각 길이를 읽을 수 없어요");
            return {};
        }
        body.insert(body.end(), piece->begin(), piece->end());
        at += n;
    }
    return {std::move(body), decoder.done()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto text = fuzz::as_text(data, size);

    auto whole = decode(input, [&](std::size_t) { return input.size(); });
    if (whole.body) FUZZ_CHECK(whole.body->size() <= input.size());

    for (auto pieces : {decode(input, [](std::size_t) { return std::size_t{1}; }),
                        decode(input, [&](std::size_t k) { return fuzz::piece_size(text, k); })}) {
        if (!pieces.body) continue;
        FUZZ_CHECK(whole.body.has_value());
        FUZZ_CHECK(*pieces.body == *whole.body);
        FUZZ_CHECK(pieces.done == whole.done);
    }
    return 0;
}
