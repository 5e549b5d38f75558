// The LinearPhase resampler against libsoxr in the same process, on the same 32-bit input in the
// same format: soxr at its very high quality (a lighter filter: passband to 0.913 of Nyquist) and
// at a quality matched to ours (passband to 0.98, 32-bit precision). For each: speed, passband,
// stop band, images and THD+N, measured the same way; and the output of each soxr setting against
// ours on the same tone.

#include "bench/common/thread_cpu.h"
#include "engine/resample/resample.h"
#include "tests/common/sine_fit.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double kFull = 2147483648.0;
constexpr std::size_t kChunk = 4096;  // frames per call, like a decoder block
constexpr int kRounds = 5;  // alternating ours, soxr VHQ, soxr matched; medians printed
constexpr double kSpeedSeconds = 60;
constexpr double kAgreeDb = -120;  // largest RMS difference from ours on a 1 kHz tone, dB full scale

// Every direction the player can ask for: upsampling by whole factors within a family up to
// 384 kHz, resampling across the families when a device lacks the track's rate, and down.
constexpr std::pair<std::uint32_t, std::uint32_t> kDirections[] = {
    {44100, 88200},  {44100, 176400}, {44100, 352800}, {48000, 96000},  {48000, 192000}, {48000, 384000},
    {88200, 176400}, {96000, 192000}, {44100, 48000},  {44100, 96000},  {44100, 192000}, {48000, 44100},
    {48000, 88200},  {88200, 96000},  {96000, 88200},  {96000, 44100},  {88200, 44100},  {96000, 48000},
    {176400, 44100}, {192000, 48000}, {192000, 44100}, {352800, 44100}, {384000, 48000},
};

enum class Converter { Ours, SoxrVhq, SoxrMatched };

const char* name(Converter c) {
    switch (c) {
        case Converter::Ours: return "ours (LinearPhase)";
        case Converter::SoxrVhq: return "soxr VHQ";
        case Converter::SoxrMatched: return "soxr matched";
    }
    return "";
}

std::vector<std::int32_t> tone(double freq, double rate, double amplitude, double seconds, std::size_t channels) {
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<std::int32_t> out(frames * channels);
    for (std::size_t n = 0; n < frames; ++n) {
        const double v = amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(n) / rate);
        for (std::size_t c = 0; c < channels; ++c) out[n * channels + c] = static_cast<std::int32_t>(std::lround(v * kFull));
    }
    return out;
}

void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// What a conversion keeps of its output: all of it (to check it), or only each call's, in one
// buffer reused from call to call as the decoder thread reuses its block (to time it).
enum class Keep { Whole, EachCall };

// The whole input through one converter in decoder-sized calls, then its end; `cpu` gets the
// processor time of the conversion alone.
std::vector<std::int32_t> convert(Converter c, std::uint32_t from, std::uint32_t to, std::size_t channels,
                                  const std::vector<std::int32_t>& input, Keep keep = Keep::Whole,
                                  double* cpu = nullptr) {
    std::vector<std::int32_t> out;
    const std::size_t frames = input.size() / channels;
    // Room for everything, or for one call's output and the converter's tail; touched before the
    // timing for both converters.
    const std::size_t room = (keep == Keep::Whole ? input.size() * to / from : kChunk * channels * to / from) +
                             65536 * channels;
    out.resize(room);
    if (c == Converter::Ours) {
        out.clear();
        auto r = engine::Resampler::create(from, to, channels, engine::ResampleFilter::LinearPhase);
        if (!r) fail(r.error().text);
        const double start = bench::thread_cpu_seconds();
        for (std::size_t f = 0; f < frames; f += kChunk) {
            const std::size_t len = std::min(kChunk, frames - f);
            if (keep == Keep::EachCall) out.clear();
            r->process(std::span(input).subspan(f * channels, len * channels), out);
        }
        if (keep == Keep::EachCall) out.clear();
        r->flush(out);
        if (cpu) *cpu = bench::thread_cpu_seconds() - start;
        return out;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_INT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(c == Converter::SoxrVhq ? SOXR_VHQ : SOXR_32_BITQ, 0);
    if (c == Converter::SoxrMatched) quality.passband_end = 0.98;
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(from, to, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
    if (error) fail(std::string("soxr: ") + error);
    std::size_t written = 0;
    const double start = bench::thread_cpu_seconds();
    for (std::size_t f = 0;;) {
        const std::size_t len = std::min(kChunk, frames - f);
        const std::int32_t* in = len ? input.data() + f * channels : nullptr;  // null: the end
        if (keep == Keep::EachCall) written = 0;
        std::size_t used = 0, made = 0;
        soxr_process(s, in, len, &used, out.data() + written * channels, out.size() / channels - written, &made);
        written += made;
        f += used;
        if (!in && made == 0) break;
    }
    if (cpu) *cpu = bench::thread_cpu_seconds() - start;
    soxr_delete(s);
    out.resize(written * channels);
    return out;
}

// Gain in dB of a mono tone through the converter, measured away from the edges.
double gain_db(Converter c, std::uint32_t from, std::uint32_t to, double freq) {
    const double amplitude = 0.5;
    const auto out = convert(c, from, to, 1, tone(freq, from, amplitude, 0.25, 1));
    const std::size_t n = out.size();
    return 20 * std::log10(test::fit_sine(out, 1, 0, freq, to, n / 5, n - n / 5).amplitude / amplitude);
}

// Highest frequency, as a fraction of the lower rate's Nyquist frequency, up to which every tone
// of a fine sweep keeps its level within 0.1 dB.
double passband(Converter c, std::uint32_t from, std::uint32_t to) {
    const double nyquist = 0.5 * std::min(from, to);
    double edge = 0;
    for (double x = 0.80; x < 1.0; x += 0.0025) {
        if (std::fabs(gain_db(c, from, to, x * nyquist)) > 0.1) break;
        edge = x;
    }
    return edge;
}

// What a mono output holds besides the tone `kept` (all of it when 0), relative to the tone put
// in, dB; the worst over the tones.
double worst_unwanted_db(Converter c, std::uint32_t from, std::uint32_t to, double low, double high, double step,
                         bool keep) {
    const double amplitude = 0.9;
    double worst = -400;
    for (double f = low; f <= high; f += step) {
        const auto out = convert(c, from, to, 1, tone(f, from, amplitude, 0.25, 1));
        const std::size_t begin = out.size() / 5, end = out.size() - out.size() / 5;
        double level;
        if (keep) {
            level = test::fit_sine(out, 1, 0, f, to, begin, end).residual_db;
        } else {
            double sum = 0;
            for (std::size_t j = begin; j < end; ++j) sum += (out[j] / kFull) * (out[j] / kFull);
            level = 10 * std::log10(sum / static_cast<double>(end - begin) + 1e-300);
        }
        worst = std::max(worst, level - 20 * std::log10(amplitude / std::sqrt(2.0)));
    }
    return worst;
}

// THD+N of a 1 kHz tone at -1 dB full scale: what a sine fit leaves, relative to the tone.
double thd_n_db(Converter c, std::uint32_t from, std::uint32_t to) {
    const double amplitude = std::pow(10.0, -1.0 / 20);
    const auto out = convert(c, from, to, 1, tone(1000, from, amplitude, 1, 1));
    const std::size_t n = out.size();
    return test::fit_sine(out, 1, 0, 1000, to, n / 10, n - n / 10).residual_db - 20 * std::log10(amplitude / std::sqrt(2.0));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// RMS of the difference between two outputs over their middle, dB full scale (over the shorter
// one: the sizes are compared on their own).
double difference_db(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double sum = 0;
    for (std::size_t i = n / 10; i < n - n / 10; ++i) {
        const double d = (static_cast<double>(a[i]) - b[i]) / kFull;
        sum += d * d;
    }
    return 10 * std::log10(sum / static_cast<double>(n - n / 5) + 1e-300);
}

}  // namespace

int main(int argc, char** argv) {
    // --speed-only skips the quality table; --seconds N sets the length of the speed input;
    // --only FROM:TO (repeatable) times only those directions.
    bool speed_only = false;
    double seconds = kSpeedSeconds;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> directions(std::begin(kDirections), std::end(kDirections));
    bool only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--speed-only") speed_only = true;
        else if (arg == "--seconds" && i + 1 < argc) seconds = std::strtod(argv[++i], nullptr);
        else if (arg == "--only" && i + 1 < argc) {
            if (!only) directions.clear();
            only = true;
            char* end = nullptr;
            const auto from = static_cast<std::uint32_t>(std::strtoul(argv[++i], &end, 10));
            const auto to = static_cast<std::uint32_t>(std::strtoul(end + (*end == ':'), nullptr, 10));
            directions.emplace_back(from, to);
        }
    }
    const Converter all[] = {Converter::Ours, Converter::SoxrVhq, Converter::SoxrMatched};
    std::printf("Resampler against soxr, in this process, 32-bit integer samples in and out, %zu-frame calls.\n"
                "soxr VHQ: soxr_quality_spec(SOXR_VHQ, 0); soxr matched: SOXR_32_BITQ with passband_end 0.98.\n"
                "A ratio reads soxr's processor time over ours: above 1.00x ours is faster (goal: at least 1.00x\n"
                "against soxr matched in every direction). Each timed call writes into one output buffer reused\n"
                "from call to call, as the decoder thread's block is; the whole outputs, gathered in a pass of\n"
                "their own, are compared after the timing: as many frames, and the same audio.\n",
                kChunk);

    std::printf("speed, stereo 1 kHz tone of %.0f s, medians of %d rounds, each round the three converters in turn\n"
                "(the ratio's spread over the rounds in brackets):\n",
                seconds, kRounds);
    bool sizes_differ = false;
    for (const auto& [from, to] : directions) {
        const auto input = tone(1000, from, 0.9, seconds, 2);
        std::vector<double> cpu[3];
        std::vector<double> ratios[3];  // soxr's time over ours, round by round
        for (int round = 0; round < kRounds; ++round) {
            double t[3] = {};
            for (int i = 0; i < 3; ++i) convert(all[i], from, to, 2, input, Keep::EachCall, &t[i]);
            for (int i = 0; i < 3; ++i) {
                cpu[i].push_back(t[i]);
                ratios[i].push_back(t[i] / t[0]);
            }
        }
        std::vector<std::int32_t> outputs[3];
        for (int i = 0; i < 3; ++i) outputs[i] = convert(all[i], from, to, 2, input);
        std::printf("  %6u -> %6u Hz: ours %4.0fx real time", from, to, seconds / median(cpu[0]));
        for (int i = 1; i < 3; ++i) {
            const double diff = difference_db(outputs[0], outputs[i]);
            const bool same_size = outputs[0].size() == outputs[i].size();
            sizes_differ = sizes_differ || !same_size;
            const auto [low, high] = std::minmax_element(ratios[i].begin(), ratios[i].end());
            std::printf("; %s %4.0fx, soxr / ours %.2fx [%.2f-%.2f], output %s (%.0f dB", name(all[i]),
                        seconds / median(cpu[i]), median(ratios[i]), *low, *high,
                        same_size && diff <= kAgreeDb ? "agrees" : "DIFFERS", diff);
            if (!same_size) std::printf(", %zu frames against ours %zu", outputs[i].size() / 2, outputs[0].size() / 2);
            std::printf(")");
        }
        std::printf("\n");
    }
    std::printf("  (output: as many frames as ours, and the RMS difference from ours over the middle of the tone at\n"
                "  most %.0f dB)\n",
                kAgreeDb);
    if (sizes_differ) fail("an output holds another number of frames than ours");
    if (speed_only) return 0;

    std::printf("quality, mono tones of 0.25 s (1 s for THD+N), each figure measured the same way for all three:\n");
    std::printf("  %-20s %-28s %-28s %-28s %s\n", "", "passband (within 0.1 dB)", "stop band 96 -> 44.1 kHz",
                "images 44.1 -> 48 kHz", "THD+N 1 kHz -1 dBFS 44.1 -> 48");
    for (const Converter c : all) {
        const double pass_up = passband(c, 44100, 48000);
        const double pass_down = passband(c, 96000, 44100);
        // Tones above the output's Nyquist frequency must vanish; a tone near the input's Nyquist
        // frequency must leave no image above it.
        const double stop = worst_unwanted_db(c, 96000, 44100, 22600, 47000, 600, false);
        const double images = worst_unwanted_db(c, 44100, 48000, 20000, 21500, 250, true);
        std::printf("  %-20s up %.3f, down %.3f of Nyquist  worst %7.1f dB (22.6-47 kHz)  worst %7.1f dB (20-21.5 kHz)"
                    "  %7.1f dB\n",
                    name(c), pass_up, pass_down, stop, images, thd_n_db(c, 44100, 48000));
    }
    return 0;
}
