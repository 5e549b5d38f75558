/*
 * Checks how an HTTP/1.1 request is written and how its reply is read, mostly by scripting the
 * reads a peer would produce and running the coroutine under test to its end. The helpers at the
 * top cover the head alone, a whole exchange, and the chunk decoder fed in pieces. Where a read
 * ends matters as much as what it holds, so many cases cut the same bytes in different places, and
 * the count of unused script steps shows when reading stopped. One test depends on real time and
 * brings its own slow stream. Failure texts are compared in full, so a reworded message has to be
 * changed here too.
 */
#include "net_test_support.h"

#include "output/net/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

using namespace veltaro_output::net;
using nettest::ScriptedStream;
using nettest::bytes_of;
using nettest::text_of;

namespace {

// The 20,000 ms given here must reach the stream's read_some unchanged; the one-byte-per-read test
// compares it with last_limit.
support::Result<ResponseHead> read_head(ScriptedStream& stream) {
    return nettest::run_task(read_response_head(stream, std::chrono::milliseconds(20000)));
}

// Sets only what the caller of the network code would set; request_head adds Host, Connection and
// a Content-Length taken from the body.
HttpRequest post(std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/pair/code/start";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = bytes_of(body);
    return request;
}

// The request is the same empty POST each time, so the result depends on the script alone. A
// script that runs out counts as the peer closing, which is why cases without a length need no
// explicit Closed step.
support::Result<std::pair<std::uint16_t, support::Bytes>> exchange(ScriptedStream& stream,
                                                                  std::size_t max_body = kMaxWholeBody) {
    return nettest::run_task(http_exchange(stream, post(""), NetTimings{}, max_body));
}

// Feeds `body` to a new decoder in pieces cut at `cuts`; gives the output, or the failure text.
support::Result<std::string> decode_chunked(std::string_view body, std::vector<std::size_t> cuts, bool* done = nullptr) {
    // One decoder takes all the pieces, because a size line or delimiter cut in two has to be
    // remembered from one feed to the next.
    ChunkedDecoder decoder;
    std::string out;
    std::size_t from = 0;
    // The end of the body is the last cut, so an empty list feeds everything at once. Cuts must
    // ascend, since `to - from` is unsigned; two equal cuts feed an empty piece, which the decoder
    // has to accept.
    cuts.push_back(body.size());
    for (auto to : cuts) {
        auto piece = decoder.feed(support::as_bytes(body.substr(from, to - from)));
        if (!piece) return std::unexpected(piece.error());
        out += text_of(*piece);
        from = to;
    }
    // Reached only on success: after a failure the caller's flag keeps the value it had.
    if (done) *done = decoder.done();
    return out;
}

}  // namespace

TEST(RequestHead, IsWrittenByteForByte) {
    EXPECT_EQ(request_head(post("")),
              "POST /api/pair/code/start HTTP/1.1\r\nHost: core.veltaro.local\r\nConnection: close\r\n"
              "Content-Length: 0\r\nContent-Type: application/json\r\n\r\n");
    // The script ends right after the head, so the body is read up to the close and comes back
    // empty; the exchange still succeeds and `written` holds the full request.
    ScriptedStream stream({"HTTP/1.1 200 OK\r\n\r\n"});
    ASSERT_TRUE(exchange(stream));
    EXPECT_EQ(stream.written, request_head(post("")));  // an empty body adds no bytes
}

TEST(ResponseHead, ArrivingOneBytePerReadIsFoundAtTheFourthByteOfTheBlankLine) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    auto steps = ScriptedStream::byte_by_byte(head + "ok");
    ScriptedStream stream(steps);
    auto result = read_head(stream);
    ASSERT_TRUE(result) << result.error().text;
    // The head is 17 + 19 + 2 = 38 bytes, so 38 reads suffice. A 39th would have taken the "o" of
    // the body, which is why body_start must be empty too.
    EXPECT_EQ(stream.reads, static_cast<int>(head.size()));
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->body_start.empty());
    EXPECT_EQ(stream.last_limit, std::chrono::milliseconds(20000));
}

TEST(ResponseHead, SizeLimitAtItsBoundary) {
    // 65,536 bytes without a blank line keep reading; the read that passes them fails.
    const std::string filler(65536, 'a');
    {
        // The four bytes bring the total to 65,540, yet the blank line among them still counts:
        // the failure comes from parsing the status line, not from the size.
        ScriptedStream stream({filler, "\r\n\r\n"});
        auto result = read_head(stream);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "응답을 읽을 수 없어요");  // read on, then a status line of one field
    }
    {
        // Byte 65,537 arrives without a blank line. That no step is left shows the reader did ask
        // again at exactly 65,536 and failed only on passing it.
        ScriptedStream stream({filler, "b"});
        auto result = read_head(stream);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "응답 머리말이 너무 길어요");
        EXPECT_EQ(stream.steps_left(), 0u);
    }
    {
        // The blank line may end exactly at the limit's edge.
        std::string head = "HTTP/1.1 204 No Content\r\nX: " + std::string(65536 - 32, 'v') + "\r\n\r\n";
        // The 32 bytes around the filler are 25 for the status line, 3 for "X: " and 4 for the
        // closing line breaks.
        ASSERT_EQ(head.size(), 65536u);
        ScriptedStream stream({head});
        auto result = read_head(stream);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->status, 204);
    }
}

// The status is the second field of the first line, whatever the first one says, so "ICY 200 OK"
// passes. Fields may be parted by several blanks or a tab. The number may carry a plus but no
// minus and has to fit 16 bits: 65535 is read, 65536 is refused. "2OO" is spelt with letters.
TEST(ResponseHead, StatusAndHeaderLines) {
    struct Case {
        std::string head;
        std::optional<std::uint16_t> status;  // nullopt: "응답을 읽을 수 없어요"
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},        {"HTTP/1.1 +204", 204},         {"ICY 200 OK", 200},
        {"HTTP/1.1   404\tNot Found", 404}, {"HTTP/1.1 65535", 65535},    {"HTTP/1.1 65536 Big", std::nullopt},
        {"HTTP/1.1", std::nullopt},      {"HTTP/1.1 2OO OK", std::nullopt}, {"HTTP/1.1 -200", std::nullopt},
        {"HTTP/1.1 +", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        // For the empty case the stream carries only the blank line, so the head is found but has
        // no status field.
        ScriptedStream stream({c.head + "\r\n\r\n"});
        auto result = read_head(stream);
        if (c.status) {
            ASSERT_TRUE(result) << result.error().text;
            EXPECT_EQ(result->status, *c.status);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, "응답을 읽을 수 없어요");
        }
    }

    // A line is split at its first colon, so "X-A:b:c" keeps "b:c" as its value. Blanks around
    // name and value go, a line without a colon is skipped, and a repeated name keeps both entries
    // in order.
    ScriptedStream stream({"HTTP/1.1 200 OK\r\nX-A:b:c\r\nno colon here\r\n  Set : one \r\nSet: two\r\n\r\nbody"});
    auto result = read_head(stream);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->headers, (HeaderList{{"X-A", "b:c"}, {"Set", "one"}, {"Set", "two"}}));
    // Bytes that came in the same read as the blank line are already taken from the stream;
    // body_start is the only way they reach the reader of the body.
    EXPECT_EQ(text_of(result->body_start), "body");

    EXPECT_EQ(split_header_line("X-A:b:c"), (std::pair<std::string, std::string>{"X-A", "b:c"}));
    EXPECT_EQ(split_header_line("no colon"), std::nullopt);
}

// Chunked coding is preferred, then the first Content-Length, and without a usable one the body
// runs to the end of the connection. Header names and "Chunked" match in either case. An end or a
// read error inside the body gives what has arrived, and bytes beyond the length that came along
// with the head are not cut off.
TEST(Body, DelimitedByLengthChunksOrTheEndOfTheConnection) {
    struct Case {
        const char* name;
        std::vector<ScriptedStream::Step> steps;
        std::string body;
        std::size_t steps_left = 0;  // reads the body must not have made
    } cases[] = {
        {"head and body in one read", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "hello"},
        {"length over several reads", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe", "l", "lo", "unread"}, "hello", 1},
        {"bytes beyond the length stay", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello"}, "hello"},
        {"first of two lengths counts", {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nContent-Length: 9\r\n\r\nhi", "more"}, "hi", 1},
        {"bad length runs to the end", {"HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\nab", "cd", ScriptedStream::Closed{}}, "abcd"},
        {"no length runs to the end", {"HTTP/1.1 200 OK\r\n\r\nab", "cd"}, "abcd"},
        {"early end is no failure", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", ScriptedStream::Failed{"reset"}}, "ab"},
        {"zero length", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "unread"}, "", 1},
        {"chunked beats a length",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5\r\nhe", "llo\r\n0\r\n\r\n", "x"},
         "hello", 1},
        {"chunked ending early", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}, "hel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream(c.steps);
        auto result = exchange(stream);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->first, 200);
        EXPECT_EQ(text_of(result->second), c.body);
        // A body complete by its length or its last chunk must end without another read, which a
        // silent peer would leave waiting; the unused step shows that none was made.
        EXPECT_EQ(stream.steps_left(), c.steps_left);
    }
}

// Here a close is a failure because the head is incomplete, while the same close inside a body
// merely ends it. A time-out fails in both places, even with "ab" already read. In "1\r\nabc" the
// single data byte is "a", so "bc" stands where the line break belongs.
TEST(Exchange, FailuresWhileReadingTheReply) {
    struct Case {
        const char* name;
        std::vector<ScriptedStream::Step> steps;
        std::string error;
    } cases[] = {
        {"closed inside the head", {"HTTP/1.1 200 OK\r\n"}, "Core가 연결을 닫았어요"},
        {"closed before the head", {}, "Core가 연결을 닫았어요"},
        {"head time-out", {"HTTP/1.1 200", ScriptedStream::TimedOut{}}, "Core가 응답하지 않아요"},
        {"head read error", {ScriptedStream::Failed{"Connection reset by peer"}}, "Connection reset by peer"},
        {"time-out drops what was read", {"HTTP/1.1 200 OK\r\n\r\nab", ScriptedStream::TimedOut{}}, "Core가 응답하지 않아요"},
        {"bad chunk delimiter", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc"}, "음원 응답의 조각 구분이 잘못됐어요"},
        {"bad chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, "음원 응답의 조각 길이를 읽을 수 없어요"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream(c.steps);
        auto result = exchange(stream);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.error);
    }
}

// A peer that sends its reply one byte at a time, each within the per-read limit.
namespace asio = boost::asio;

class TricklingStream final : public ByteStream {
public:
    TricklingStream(std::string reply, std::chrono::milliseconds gap) : reply_(std::move(reply)), gap_(gap) {}

    // The per-read limit is ignored, since each byte comes after `gap_` anyway. The buffer must
    // have room for at least one byte.
    asio::awaitable<ReadOutcome> read_some(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
        if (sent_ == reply_.size()) co_return ReadOutcome::closed();
        asio::steady_timer timer(co_await asio::this_coro::executor, gap_);
        // as_tuple hands back the wait's error as a value instead of throwing it, so a cancelled
        // timer can be reported as a failed read.
        auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (cancelled) co_return ReadOutcome::failed("cancelled");
        // Counted only after the wait, so sent() gives the bytes actually delivered.
        buffer[0] = static_cast<std::uint8_t>(reply_[sent_++]);
        co_return ReadOutcome::data(1);
    }
    asio::awaitable<support::Status> write_all(std::span<const std::uint8_t>) override { co_return support::Status{}; }

    std::size_t sent() const { return sent_; }

private:
    std::string reply_;
    std::chrono::milliseconds gap_;
    std::size_t sent_ = 0;
};

TEST(Exchange, OneLimitHoldsTheWholeReplyHoweverSlowlyItTrickles) {
    using namespace std::chrono_literals;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n";
    const std::string body = std::string(40, 'x');
    NetTimings timings;
    // Only the limit on the whole exchange is lowered. At 20 ms a byte, about 15 bytes arrive
    // within 300 ms, well short of the 71-byte head, although no single read is slow.
    timings.whole_exchange = 300ms;
    for (const auto& reply : {head + body, head.substr(0, head.size() - 2)}) {
        TricklingStream stream(reply, 20ms);  // over a second and a half in all
        auto result = nettest::run_task(http_exchange(stream, post(""), timings));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "Core가 응답하지 않아요");
        // Bytes still unsent show that the exchange was given up midway and not judged after the
        // reply had ended.
        EXPECT_LT(stream.sent(), reply.size());
    }
    // Within the limit the same reply is read whole.
    TricklingStream quick(head + body, 0ms);
    auto result = nettest::run_task(http_exchange(quick, post(""), NetTimings{}));
    ASSERT_TRUE(result);
    EXPECT_EQ(text_of(result->second), body);
}

// Exactly 1,048,576 bytes pass; one more fails.
TEST(Body, ReadWholeIsCappedAtOneMebibyte) {
    const std::string mebibyte(kMaxWholeBody, 'x');
    {
        ScriptedStream stream({"HTTP/1.1 200 OK\r\n\r\n", mebibyte});
        auto result = exchange(stream);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->second.size(), kMaxWholeBody);
    }
    // The cap holds for each way of delimiting a body: to the end of the connection, by a length
    // of 2,000,000, and by a chunk of hexadecimal 200000, which is 2,097,152 bytes. The script
    // supplies one byte more than the cap.
    for (auto head : {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n",
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n"}) {
        SCOPED_TRACE(head);
        ScriptedStream stream({head, mebibyte, "y"});
        auto result = exchange(stream);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "응답 본문이 너무 길어요 (최대 1 MiB)");
    }
}

// The chunk extension ";x=1" and the trailer line must leave no trace in the output. Cuts at 0 and
// at the full size feed an empty piece first or last.
TEST(ChunkedDecoder, DecodesTheExampleSplitAtEveryPosition) {
    const std::string body = "5;x=1\r\nhello\r\n0\r\nTrailer: t\r\n\r\n";
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        SCOPED_TRACE(cut);
        bool done = false;
        auto out = decode_chunked(body, {cut}, &done);
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_EQ(*out, "hello");
        EXPECT_TRUE(done);
    }
    std::vector<std::size_t> every;
    // Cuts after each byte but the last, so the decoder gets a single byte per feed.
    for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
    bool done = false;
    EXPECT_EQ(decode_chunked(body, every, &done), "hello");
    EXPECT_TRUE(done);

    // Two chunks, split at every pair of positions.
    const std::string two = "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n";
    // Starting b at a includes empty middle pieces. The 28 bytes give 435 pairs, so one run can
    // cut both a size line and a delimiter. The size "A" is hexadecimal for ten.
    for (std::size_t a = 0; a <= two.size(); ++a) {
        for (std::size_t b = a; b <= two.size(); ++b) {
            ASSERT_EQ(decode_chunked(two, {a, b}), "abc0123456789") << a << " " << b;
        }
    }
}

// The size is judged by its value, not its digits: sixteen f's fit 64 bits, while 1 followed by
// sixteen zeros does not. A plus, surrounding blanks and an extension are accepted. A size line
// may grow to 1,024 bytes without its line break and fails on the next. `done` is already true
// after the "0" line, even without the closing blank line.
TEST(ChunkedDecoder, SizeLinesAndDelimiters) {
    const std::string kBadSize = "음원 응답의 조각 길이를 읽을 수 없어요";
    const std::string kBadDelimiter = "음원 응답의 조각 구분이 잘못됐어요";
    struct Case {
        std::string input;
        std::optional<std::string> error;  // nullopt: no failure
        bool done;
    } cases[] = {
        {"ffffffffffffffff\r\n", std::nullopt, false},        // the largest unsigned 64-bit size
        {"10000000000000000\r\n", kBadSize, false},           // seventeen digits: too large
        {"0000000000000000001\r\nx\r\n0\r\n\r\n", std::nullopt, true},  // nineteen digits reading 1
        {"+1\r\nx\r\n0\r\n", std::nullopt, true},
        {" 1 ; ext\r\nx\r\n0\r\n", std::nullopt, true},
        {"\r\n", kBadSize, false},
        {"+\r\n", kBadSize, false},
        {"-1\r\n", kBadSize, false},
        {"1x\r\n", kBadSize, false},
        {"5\r\nhello12", kBadDelimiter, false},
        {"5\r\nhello\rx", kBadDelimiter, false},  // each byte of the delimiter counts
        {"5\r\nhellox\n", kBadDelimiter, false},
        {"5\r\nhello\r", std::nullopt, false},  // one byte after the data: waits
        {std::string(1024, '0'), std::nullopt, false},
        {std::string(1025, '0'), kBadSize, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        bool done = false;
        // No cuts: the whole input goes in with one feed, and a failure then returns none of the
        // data decoded before it.
        auto out = decode_chunked(c.input, {}, &done);
        if (c.error) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().text, *c.error);
        } else {
            ASSERT_TRUE(out) << out.error().text;
            EXPECT_EQ(done, c.done);
        }
    }
    // Fed as its seven data bytes arrive, the bad delimiter shows once both bytes after the five are there.
    ChunkedDecoder decoder;
    // Data is handed out as it arrives, before its delimiter has been checked, so a caller may
    // already hold "hello" when the chunk turns out to be bad.
    EXPECT_EQ(text_of(*decoder.feed(support::as_bytes("5\r\nhello1"))), "hello");
    auto failed = decoder.feed(support::as_bytes("2"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, kBadDelimiter);
}

// Anything but a JSON object with a string under "error" gives an empty string. In the last case
// the JSON escapes become real control characters: ESC goes but the printable "[31m" stays, the
// line break turns into a blank, and U+0085 goes although it takes two bytes in UTF-8.
TEST(HttpHelpers, ErrorFromBody) {
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {R"({"error":"x"})", "x"},
        {R"({"error":7})", ""},
        {R"(["error"])", ""},
        {"not json", ""},
        {"", ""},
        {R"({"error":"a\u001b[31mb\nc\u0085d"})", "a[31mb cd"},  // a peer's text reaches the console without controls; a break is a blank
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(error_from_body(support::as_bytes(c.body)), c.error);
    }
}

// Encoding works on bytes, so "é" gives two escapes, and a slash is escaped as well, which keeps a
// value within one path segment. Content types are matched with regard to case, after dropping
// parameters and outer blanks; an unknown or absent type gives "bin".
TEST(HttpHelpers, PercentEncodeAndContentTypes) {
    EXPECT_EQ(percent_encode("a b"), "a%20b");
    EXPECT_EQ(percent_encode("é"), "%C3%A9");
    EXPECT_EQ(percent_encode("AZaz09-._~/?&="), "AZaz09-._~%2F%3F%26%3D");

    struct Case {
        std::optional<std::string_view> type;
        std::string extension;
    } cases[] = {
        {"audio/mp4", "m4a"},    {"audio/wav", "wav"},      {"audio/x-wav", "wav"},    {"audio/ogg", "ogg"},
        {"audio/flac", "flac"},  {"audio/mpeg", "mp3"},     {"audio/aiff", "aiff"},    {"audio/x-aiff", "aiff"},
        {"audio/opus", "opus"},  {"audio/webm", "webm"},    {"audio/x-ape", "ape"},    {"audio/x-dsf", "dsf"},
        {"audio/x-dff", "dff"},  {"audio/x-wavpack", "wv"}, {" audio/flac; rate=44100", "flac"},
        {"Audio/FLAC", "bin"},   {"video/mp4", "bin"},      {"", "bin"},               {std::nullopt, "bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.value_or("(absent)"));
        EXPECT_EQ(extension_for_content_type(c.type), c.extension);
    }
}
