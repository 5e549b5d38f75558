/*
 * Checks how an output format is settled with a device that may refuse it: which rates and bit
 * depths are tried, in what order, and what is returned or logged on the way. A scripted output
 * stands in for the device; negotiate_output opens and stops it, a function supplied by the test
 * answers each opening, and the recorded calls are compared with the expected sequence. Two table
 * tests pin the candidate lists that this order builds on, rates from high to low and depths
 * within each rate. The log tests check that a refusal is explained and that an opening which came
 * out shared isn't reported as one.
 */
#include "engine/output/negotiate.h"

#include "tests/common/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace engine::output;

namespace {

// An output that plays a script: a probe list (or a failed probe) and, per opening, the result;
// it records every opening and stop in order.
class ScriptedOutput : public AudioOutput {
public:
    using OpenScript = std::function<OutputResult<OutputFormat>(const FormatRequest&, bool exclusive)>;

    ScriptedOutput(OutputResult<std::vector<SupportedFormat>> probe, OpenScript open)
        : probe_(std::move(probe)), open_(std::move(open)) {}

    // Not recorded in calls, so the expected sequences say nothing about when or how often the
    // probe is asked. A failed probe is handed out the same way as a list.
    OutputResult<std::vector<SupportedFormat>> probe() override { return probe_; }
    // Records the request before the script answers, so refused openings appear as well. A DoP
    // request for 176400 Hz, 24 bits and 2 channels in exclusive mode reads "open 176400/24/2 excl
    // dop".
    OutputResult<OutputFormat> open(const FormatRequest& r, bool exclusive) override {
        calls.push_back(fmt::format("open {}/{}/{}{}{}", r.rate, r.bits, r.channels, exclusive ? " excl" : "",
                                    r.dop ? " dop" : ""));
        return open_(r, exclusive);
    }
    OutputStatus play(engine::SampleSource) override { return {}; }
    OutputStatus pause() override { return {}; }
    OutputStatus resume() override { return {}; }
    // Recorded so that a test can see an unwanted opening being closed before the next one is
    // tried.
    OutputStatus stop() override {
        calls.push_back("stop");
        return std::unexpected(OutputError::not_open());  // a failed stop is ignored
    }
    // Stays empty even after a successful opening, so the negotiation has to go by the format that
    // open returned.
    std::optional<OutputFormat> current_format() const override { return std::nullopt; }
    bool exclusive_reaches_device() override { return reaches_device; }

    std::vector<std::string> calls;
    // Answers exclusive_reaches_device. When false, an exclusive request is opened at the source
    // rate without trying the upsampling rates first. A test sets it before negotiating.
    bool reaches_device = true;

private:
    OutputResult<std::vector<SupportedFormat>> probe_;
    OpenScript open_;
};

// Rate and share mode are the two things a script varies to imitate a device that opens
// differently from what was asked, for instance at 96000 Hz for a request of 176400.
OutputFormat opened(std::uint32_t rate, ShareMode share) {
    OutputFormat f;
    f.device = "시험 장치";
    f.rate = rate;
    f.channels = 2;
    f.share = share;
    return f;
}

// The channel count matters: rates listed for 6 channels don't count for a 2-channel request.
std::vector<SupportedFormat> lists(std::vector<std::uint32_t> rates, std::uint16_t channels = 2) {
    std::vector<SupportedFormat> out;
    for (auto r : rates) out.push_back({r, channels, SampleFormat::Int32});
    return out;
}

// Accepts exactly the listed (rate, bits) pairs, opening as asked; refuses the rest as unsupported.
ScriptedOutput::OpenScript accepts(std::vector<std::pair<std::uint32_t, std::uint16_t>> formats) {
    // Captures the list by value, because the returned function outlives this call and is kept in
    // the case tables. It compares rate and bits and ignores channels and DoP.
    return [formats](const FormatRequest& r, bool exclusive) -> OutputResult<OutputFormat> {
        for (auto [rate, bits] : formats) {
            if (rate == r.rate && bits == r.bits) return opened(r.rate, exclusive ? ShareMode::Exclusive : ShareMode::Shared);
        }
        return std::unexpected(OutputError::unsupported_format(fmt::format("{} Hz", r.rate)));
    };
}

// Equal to the refusal accepts gives at 44100 Hz. As the text carries the rate, a refusal from a
// later try at 48000 Hz would not match it.
const OutputError kUnsupported = OutputError::unsupported_format("44100 Hz");

}  // namespace

// The source rate is doubled repeatedly and the standard rates among the results are kept, highest
// first. For 44100 up to 192000 that is 88200 and 176400, while 352800 is too high. A rate that
// isn't standard is skipped without ending the search, as 11025 shows.
TEST(UpsampleCandidates, PowersOfTwoWithinTheLimit) {
    struct Case {
        // The limit isn't a plain maximum: 352800 admits 384000 for a 48000 Hz source, though
        // 192000 doesn't admit 352800 for 44100. Zero on either side gives no candidates. Doubling
        // 3000000000 no longer fits in 32 bits, and that must not produce a candidate either.
        std::uint32_t source, limit;
        // Rates the device lists. An empty list means nothing is known and filters nothing;
        // otherwise a candidate has to be in it, so {48000, 96000} leaves none for 44100.
        std::vector<std::uint32_t> device;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {44100, 192000, {}, {176400, 88200}},
        {44100, 384000, {}, {352800, 176400, 88200}},
        {48000, 352800, {}, {384000, 192000, 96000}},
        {44100, 96000, {}, {88200}},
        {22050, 96000, {}, {88200, 44100}},
        {96000, 192000, {}, {192000}},
        {44100, 192000, {48000, 96000}, {}},
        {44100, 192000, {88200, 96000}, {88200}},
        {0, 192000, {}, {}},
        {44100, 0, {}, {}},
        {11025, 768000, {}, {705600, 352800, 176400, 88200, 44100}},  // 22050 is not a standard rate
        // A hand-edited limit at the top of the range ends past the highest standard rate.
        {44100, 4294967295u, {}, {705600, 352800, 176400, 88200}},
        {1, 4294967295u, {}, {}},
        {3000000000u, 4294967295u, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " up to " << c.limit);
        EXPECT_EQ(upsample_candidates(c.source, c.limit, c.device), c.expected);
    }
}

// Sources below 24 bits try 24 first, then their own depth, then 16, without repeats: 20 gives 24,
// 20, 16. A 32-bit source starts with its own depth. Zero, which the lossy source below uses,
// gives just itself.
TEST(BitDepthCandidates, TrialOrder) {
    struct Case {
        std::uint16_t bits;
        std::vector<std::uint16_t> expected;
    } cases[] = {{0, {0}}, {8, {24, 8, 16}}, {16, {24, 16}}, {20, {24, 20, 16}}, {24, {24, 16}}, {32, {32, 24, 16}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(bit_depth_candidates(c.bits), c.expected);
    }
}

// The cases follow the stages in order: upsampling, for exclusive requests without DoP; the plain
// opening as requested; other depths at the source rate, when exclusive and the device lists that
// rate; then other rates. The fall-back keeps the requested share mode.
TEST(NegotiateOutput, Scenarios) {
    struct Case {
        const char* name;
        OutputResult<std::vector<SupportedFormat>> probe;
        ScriptedOutput::OpenScript open;
        FormatRequest request;
        bool exclusive;
        // An upper limit, not a target: 192000 leads a 44100 Hz source to 176400.
        std::optional<std::uint32_t> upsample;
        std::vector<std::string> calls;
        std::optional<std::uint32_t> rate;        // the opened rate, when it opens
        // The rate the audio has to be converted to, set both after upsampling and after falling
        // back to another rate. Empty when the device opened at the source rate.
        std::optional<std::uint32_t> resample;
        // A case without an error must give a rate, because the check below dereferences it.
        std::optional<OutputError> error;
    };
    const Case cases[] = {
        {"silent output upsamples to the highest multiple",
         std::vector<SupportedFormat>{}, accepts({{176400, 24}, {44100, 16}}), {44100, 16, 2, false}, true, 192000,
         {"open 176400/24/2 excl"}, 176400, 176400, std::nullopt},
        {"upsampling tries depths, then lower multiples",
         lists({44100, 88200, 176400}), accepts({{88200, 16}}), {44100, 16, 2, false}, true, 192000,
         {"open 176400/24/2 excl", "open 176400/16/2 excl", "open 88200/24/2 excl", "open 88200/16/2 excl"}, 88200,
         88200, std::nullopt},
        {"DoP never upsamples and a refusal comes back unchanged",
         std::vector<SupportedFormat>{}, accepts({}), {176400, 24, 2, true}, true, 384000,
         {"open 176400/24/2 excl dop"}, std::nullopt, std::nullopt, OutputError::unsupported_format("176400 Hz")},
        {"shared mode with a limit opens at the source rate",
         std::vector<SupportedFormat>{}, accepts({{44100, 16}}), {44100, 16, 2, false}, false, 192000,
         {"open 44100/16/2"}, 44100, std::nullopt, std::nullopt},
        {"shared refusal tries the other rates, shared",
         lists({48000}), accepts({{48000, 24}}), {44100, 16, 2, false}, false, std::nullopt,
         {"open 44100/16/2", "open 48000/24/2"}, 48000, 48000, std::nullopt},
        {"exclusive 24-bit refusal at a listed rate tries 16 bits",
         lists({44100, 48000}), accepts({{44100, 16}}), {44100, 24, 2, false}, true, std::nullopt,
         {"open 44100/24/2 excl", "open 44100/16/2 excl"}, 44100, std::nullopt, std::nullopt},
        {"lossy source at a listed rate tries 24 and 16 bits",
         lists({44100}), accepts({{44100, 16}}), {44100, 0, 2, false}, true, std::nullopt,
         {"open 44100/0/2 excl", "open 44100/24/2 excl", "open 44100/16/2 excl"}, 44100, std::nullopt, std::nullopt},
        {"same rate exhausted returns the first refusal",
         lists({44100}), accepts({}), {44100, 24, 2, false}, true, std::nullopt,
         {"open 44100/24/2 excl", "open 44100/16/2 excl"}, std::nullopt, std::nullopt, kUnsupported},
        {"other rates in fallback order, resampled",
         lists({48000, 96000}), accepts({{48000, 24}}), {44100, 16, 2, false}, true, std::nullopt,
         {"open 44100/16/2 excl", "open 48000/24/2 excl"}, 48000, 48000, std::nullopt},
        {"only the probe's rates for this channel count",
         OutputResult<std::vector<SupportedFormat>>(lists({96000, 48000}, 6)), accepts({{48000, 24}}),
         {44100, 16, 2, false}, true, std::nullopt,
         // Nothing listed for 2 channels: the standard rates by fallback order.
         {"open 44100/16/2 excl", "open 48000/24/2 excl"}, 48000, 48000, std::nullopt},
        {"everything refused returns the plain opening's refusal",
         lists({48000}), accepts({}), {44100, 16, 2, false}, true, std::nullopt,
         {"open 44100/16/2 excl", "open 48000/24/2 excl", "open 48000/16/2 excl"}, std::nullopt, std::nullopt,
         kUnsupported},
        {"a busy device ends the upsampling at once",
         std::vector<SupportedFormat>{},
         [](const FormatRequest&, bool) -> OutputResult<OutputFormat> { return std::unexpected(OutputError::device_busy()); },
         {44100, 16, 2, false}, true, 192000, {"open 176400/24/2 excl"}, std::nullopt, std::nullopt,
         OutputError::device_busy()},
        {"a busy device ends the fall-back at once",
         lists({48000, 96000}),
         [](const FormatRequest& r, bool) -> OutputResult<OutputFormat> {
             if (r.rate == 44100) return std::unexpected(OutputError::unsupported_format("44100 Hz"));
             // Busy concerns the device and not the format, so neither 48000/16 nor 96000 is
             // tried, and this error is returned in place of the earlier refusal.
             return std::unexpected(OutputError::device_busy());
         },
         {44100, 16, 2, false}, true, std::nullopt, {"open 44100/16/2 excl", "open 48000/24/2 excl"}, std::nullopt,
         std::nullopt, OutputError::device_busy()},
        {"upsampling that opens shared is stopped and left",
         std::vector<SupportedFormat>{},
         [](const FormatRequest& r, bool) -> OutputResult<OutputFormat> { return opened(r.rate, ShareMode::Shared); },
         {44100, 16, 2, false}, true, 192000, {"open 176400/24/2 excl", "stop", "open 44100/16/2 excl"}, 44100,
         std::nullopt, std::nullopt},
        {"an opening at another rate is stopped before the next try",
         std::vector<SupportedFormat>{},
         [](const FormatRequest& r, bool) -> OutputResult<OutputFormat> {
             // Only 176400/24 comes out at the wrong rate. The next try keeps the rate and changes
             // the depth to 16, which opens as asked and is kept.
             return opened(r.rate == 176400 && r.bits == 24 ? 96000 : r.rate, ShareMode::Exclusive);
         },
         {44100, 16, 2, false}, true, 192000, {"open 176400/24/2 excl", "stop", "open 176400/16/2 excl"}, 176400,
         176400, std::nullopt},
        {"a failed probe falls back on the standard rates",
         OutputResult<std::vector<SupportedFormat>>(std::unexpected(OutputError::other("probe"))), accepts({{48000, 24}}),
         {44100, 16, 2, false}, true, std::nullopt, {"open 44100/16/2 excl", "open 48000/24/2 excl"}, 48000, 48000,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOutput out(c.probe, c.open);
        auto result = negotiate_output(out, c.request, c.exclusive, c.upsample);
        // Compared before the assertions on the result, which would end the whole test, so a wrong
        // sequence is reported in any case.
        EXPECT_EQ(out.calls, c.calls);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(result->format.rate, *c.rate);
            EXPECT_EQ(result->resample_rate, c.resample);
        }
    }
}

TEST(NegotiateOutput, LogsWhyItFallsBack) {
    // Has to exist before the negotiation starts, since it collects what is logged while it lives.
    test::LogCapture log;
    ScriptedOutput out(lists({48000, 96000}), accepts({{48000, 24}}));
    ASSERT_TRUE(negotiate_output(out, {44100, 16, 2, false}, true, 192000));
    const auto lines = log.lines();
    // Must stop the test when it fails, because the lines below index the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "engine::player");
    EXPECT_EQ(lines[0].level, support::LogLevel::Info);
    // 96000 is listed but not a multiple: no upsampling candidate for 44100 Hz, so no first line.
    EXPECT_EQ(lines[0].message,
              "장치가 44100 Hz를 거절함 (장치가 독점 모드에서 이 포맷을 지원하지 않아요: 44100 Hz), "
              "이 채널 수로 받는 샘플레이트: [48000, 96000]");
}

// The probe lists nothing, so 176400 and 88200 both stay candidates and each is refused at 24 and
// 16 bits. Those four refusals make one line, with the rates in trial order. The source rate then
// opens at once, so no second line follows.
TEST(NegotiateOutput, LogsTheUpsamplingRefusal) {
    test::LogCapture log;
    ScriptedOutput out(std::vector<SupportedFormat>{}, accepts({{44100, 16}}));
    ASSERT_TRUE(negotiate_output(out, {44100, 16, 2, false}, true, 192000));
    ASSERT_EQ(log.messages(),
              std::vector<std::string>{"업샘플링할 샘플레이트([176400, 88200])를 장치가 받지 않아 원본 그대로 열어요 (44100 Hz)"});
}

// Every opening here comes out shared. At an upsampling rate that ends the upsampling, so 88200
// isn't tried; at the source rate the shared opening is accepted although exclusive was asked for.
TEST(NegotiateOutput, ASharedOpeningIsNoRefusalOfTheUpsamplingRates) {
    const auto shared = [](const FormatRequest& r, bool) -> OutputResult<OutputFormat> {
        return opened(r.rate, ShareMode::Shared);
    };
    struct Case {
        const char* name;
        bool reaches_device;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        // Known before: the source rate, in one opening.
        {"a path that converts is opened once, at the source rate", false, {"open 44100/16/2 excl"}},
        // Found out by the first opening.
        {"an upsampling opening that came out shared is left", true,
         {"open 176400/24/2 excl", "stop", "open 44100/16/2 excl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        ScriptedOutput out(std::vector<SupportedFormat>{}, shared);
        // Set before negotiating, because the answer decides whether an upsampling rate is opened
        // at all.
        out.reaches_device = c.reaches_device;
        auto result = negotiate_output(out, {44100, 16, 2, false}, true, 192000);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(out.calls, c.calls);
        EXPECT_EQ(result->format.rate, 44100u);
        EXPECT_EQ(result->resample_rate, std::nullopt);
        // The streamed text is evaluated only when the check fails, which is when there is a first
        // message to show.
        EXPECT_TRUE(log.messages().empty()) << log.messages().front();
    }
}
