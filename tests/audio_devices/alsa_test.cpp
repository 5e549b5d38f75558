// The device path against real alsa-lib. A `file` PCM over `null` captures exactly what a stream
// hands the device, so every sample format can be checked byte for byte; and a machine without a
// sound card (as in CI) lists nothing, fails to open at once and keeps the terminal quiet.

#include "engine/output/device/devices.h"
#include "engine/output/device/stream.h"
#include "engine/output/device/device_output.h"
#include "platform/audio/alsa_detail.h"
#include "platform/audio/alsa_host.h"
#include "tests/audio_devices/test_track.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

namespace audio = platform::audio;
namespace dev = engine::output::device;
using engine::output::FormatRequest;
using engine::output::OutputMode;
using engine::output::SampleFormat;

// A file that cannot be opened reads as empty, so a stream that wrote nothing shows up as a byte
// mismatch in the caller.
std::vector<std::byte> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
    // bytes.
    if (!chars.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

std::vector<std::byte> bytes_of(std::initializer_list<unsigned> values) {
    std::vector<std::byte> bytes;
    for (auto value : values) bytes.push_back(std::byte(value));
    return bytes;
}

// A host whose default endpoint writes to `file` in shared and exclusive mode alike; the device
// reports `channel_maps` (ALSA's configuration syntax) when given, and with `s24_only` takes 24-bit
// samples only as ALSA's right-aligned S24_LE (through the plugin built beside these tests).
std::shared_ptr<audio::Host> capture_host(const std::filesystem::path& file, const std::string& channel_maps = "",
                                          bool s24_only = false) {
    audio::AlsaHostOptions options;
    // The PCMs nest: the file PCM wraps the null device and records what passes through it. With a
    // channel map the null device at the bottom reports that map.
    const std::string device = channel_maps.empty() ? "{ type null }" : "{ type null chmap " + channel_maps + " }";
    const std::string file_pcm =
        "{ type file slave.pcm " + device + " file \"" + file.string() + "\" format \"raw\" }";
    // For 24-bit right-aligned devices the plugin is the outermost PCM, on the stream's side of
    // the file PCM. The file therefore records the samples as they come out of the plugin.
    options.local_config =
        s24_only ? "pcm_type.veltaro_s24_only { lib \"" S24_ONLY_PLUGIN "\" }\n"
                   "pcm.veltaro_capture { type veltaro_s24_only slave.pcm " + file_pcm + " }"
                 : "pcm.veltaro_capture " + file_pcm;
    options.default_shared_pcm = "veltaro_capture";
    options.default_exclusive_pcm = "veltaro_capture";
    options.realtime_threads = false;
    auto host = audio::make_alsa_host(std::move(options));
    EXPECT_TRUE(host.has_value());
    return *host;
}

// A host whose default endpoint plays through `pcm`, one of the PCMs `config` defines, in shared
// mode, and to `file` (through the capture PCM) in exclusive mode.
std::shared_ptr<audio::Host> host_through(const std::filesystem::path& file, const std::string& config,
                                          const std::string& pcm) {
    audio::AlsaHostOptions options;
    // The capture PCM is defined under a fixed name, so that `config` can name it as the slave of
    // the path under test and both end in the same file.
    options.local_config = "pcm.veltaro_capture { type file slave.pcm { type null } file \"" + file.string() +
                           "\" format \"raw\" }\n" + config;
    options.default_shared_pcm = pcm;
    options.default_exclusive_pcm = "veltaro_capture";
    options.realtime_threads = false;
    auto host = audio::make_alsa_host(std::move(options));
    EXPECT_TRUE(host.has_value());
    return *host;
}

// Three stereo frames whose bits show every boundary of the conversions.
const std::vector<std::int32_t> kSamples{0x12345678, -0x12345678, 0x7FFFFFFF, INT32_MIN, 0xFF, 0x100};

// One sample format with the bytes that kSamples must become in it. The conversion test and the
// device test share the list, so the two are held to the same expectations.
struct FormatCase {
    SampleFormat format;
    std::vector<std::byte> bytes;  // as the device receives them
    // The device takes 24-bit samples only right-aligned: the layer shifts the conversion's bytes.
    bool s24_only_device = false;
};

// Worked for the second sample: -0x12345678 is 0xEDCBA988 in two's complement, so Int16 keeps EDCB
// (CB ED in memory), packed 24-bit keeps EDCBA9, and the right-aligned form puts FF above that.
// 0xFF and 0x100 lie on either side of the 8 bits a 24-bit format drops: they become 0 and 1. In
// Float32, 0x7FFFFFFF rounds up to exactly 1.0, since a float has 24 significant bits.
const std::vector<FormatCase>& format_cases() {
    static const std::vector<FormatCase> cases{
        // The upper 16 bits, no rounding.
        {SampleFormat::Int16, bytes_of({0x34, 0x12, 0xCB, 0xED, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00})},
        // Bits 8 to 31.
        {SampleFormat::Int24Packed, bytes_of({0x56, 0x34, 0x12, 0xA9, 0xCB, 0xED, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80,
                                              0x00, 0x00, 0x00, 0x01, 0x00, 0x00})},
        // The lowest 8 bits cleared.
        {SampleFormat::Int24In32, bytes_of({0x00, 0x56, 0x34, 0x12, 0x00, 0xA9, 0xCB, 0xED, 0x00, 0xFF, 0xFF, 0x7F,
                                            0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00})},
        // Right-aligned for a device that takes only that, the sign carried into the top byte.
        {SampleFormat::Int24In32,
         bytes_of({0x56, 0x34, 0x12, 0x00, 0xA9, 0xCB, 0xED, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x00,
                   0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}),
         true},
        {SampleFormat::Int32, bytes_of({0x78, 0x56, 0x34, 0x12, 0x88, 0xA9, 0xCB, 0xED, 0xFF, 0xFF, 0xFF, 0x7F,
                                        0x00, 0x00, 0x00, 0x80, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00})},
        // Single precision times 2^-31.
        {SampleFormat::Float32, bytes_of({0xB4, 0xA2, 0x11, 0x3E, 0xB4, 0xA2, 0x11, 0xBE, 0x00, 0x00, 0x80, 0x3F,
                                          0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0xFF, 0x33, 0x00, 0x00, 0x00, 0x34})},
    };
    return cases;
}

TEST(ConvertToDeviceFormat, WritesEachSampleFormatLittleEndian) {
    for (const auto& c : format_cases()) {
        if (c.s24_only_device) continue;  // the layer's shift, not the conversion
        SCOPED_TRACE(engine::output::display_text(c.format));
        std::vector<std::byte> out{std::byte{0xEE}};  // appended after what is there
        dev::convert_to_device_format(c.format, kSamples, out);
        // An ASSERT, because the range below starts at begin() + 1 and needs at least the leading
        // byte to be there.
        ASSERT_EQ(out.size(), c.bytes.size() + 1);
        EXPECT_EQ(std::vector<std::byte>(out.begin() + 1, out.end()), c.bytes);
    }
}

// A DoP receiver recognises the stream by its marker bytes, so a single altered bit there would
// turn the DSD data into noise. The lowest byte of these words is zero: clearing it for Int24In32
// or dropping it for the packed form loses nothing, and both 32-bit formats must give identical
// bytes.
TEST(ConvertToDeviceFormat, DopWordsPassIntact) {
    // Marker 0x05 / 0xFA in bits 24-31, DSD bytes in bits 8-23.
    const std::vector<std::int32_t> dop{0x05A1B200, 0x05C3D400, static_cast<std::int32_t>(0xFA696900u),
                                        static_cast<std::int32_t>(0xFA123400u)};
    const auto expected_32 = bytes_of({0x00, 0xB2, 0xA1, 0x05, 0x00, 0xD4, 0xC3, 0x05, 0x00, 0x69, 0x69, 0xFA, 0x00,
                                       0x34, 0x12, 0xFA});
    const auto expected_packed = bytes_of({0xB2, 0xA1, 0x05, 0xD4, 0xC3, 0x05, 0x69, 0x69, 0xFA, 0x34, 0x12, 0xFA});
    for (auto format : {SampleFormat::Int24In32, SampleFormat::Int32}) {
        std::vector<std::byte> out;
        dev::convert_to_device_format(format, dop, out);
        EXPECT_EQ(out, expected_32);
    }
    std::vector<std::byte> packed;
    dev::convert_to_device_format(SampleFormat::Int24Packed, dop, packed);
    EXPECT_EQ(packed, expected_packed);
}

// Drives one client through its whole life for each format: find the default endpoint, activate,
// initialise, write, start, stop, close. The capture file is then compared with the table. Each
// case has its own directory and host, so no bytes of an earlier format can be taken for this
// one's.
TEST(AlsaFileDevice, EverySampleFormatReachesTheDeviceByteExact) {
    for (const auto& c : format_cases()) {
        SCOPED_TRACE(std::string(engine::output::display_text(c.format)) + (c.s24_only_device ? " to an S24_LE device" : ""));
        test::TempDir dir;
        const auto path = dir / "out.raw";
        auto host = capture_host(path, "", c.s24_only_device);
        auto enumerator = host->create_enumerator();
        ASSERT_TRUE(enumerator.has_value());
        auto device = (*enumerator)->default_endpoint();
        ASSERT_TRUE(device.has_value()) << device.error().text;
        auto client = (*device)->activate();
        ASSERT_TRUE(client.has_value());
        const auto wave = dev::wave_format_for(c.format, 44100, 2);
        // Float32 is the format of the shared path here; the integer formats are opened
        // exclusively and must be reported as supported first.
        const bool exclusive = c.format != SampleFormat::Float32;
        if (exclusive) {
            ASSERT_EQ((*client)->supports_exclusive(wave), true);
        }
        ASSERT_TRUE((*client)
                        ->initialize(exclusive ? audio::ShareMode::Exclusive : audio::ShareMode::Shared, true, 100'000,
                                     exclusive ? 100'000 : 0, wave)
                        .has_value());
        // The conversion gives the same left-aligned bytes for both Int24In32 cases. For the
        // S24_LE device the expected bytes differ from what is written here, so that case passes
        // only if the layer shifts them on the way.
        std::vector<std::byte> bytes;
        dev::convert_to_device_format(c.format, kSamples, bytes);
        // Three frames, as the six samples are interleaved stereo. They are queued before the
        // start, so the stream has data from its first moment.
        ASSERT_TRUE((*client)->write(bytes, 3).has_value());
        ASSERT_TRUE((*client)->start().has_value());
        ASSERT_TRUE((*client)->stop().has_value());
        client->reset();  // closes the device, which flushes the file
        EXPECT_EQ(read_bytes(path), c.bytes);
    }
}

// Fills the whole device buffer four times in step with the device's events and expects the file
// to hold the four blocks back to back. The 24-bit request must open as a 32-bit container without
// any note, meaning nothing on the way had to be reported.
TEST(AlsaFileDevice, ExclusiveStreamOpensTheDeviceItselfAndRefillsItOnEvents) {
    test::TempDir dir;
    const auto path = dir / "out.raw";
    auto host = capture_host(path);
    auto stream =
        dev::open_device_stream(*host, std::nullopt, FormatRequest{44100, 24, 2, false}, true, OutputMode::Events);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(stream->format.format, SampleFormat::Int24In32);
    EXPECT_TRUE(stream->format.notes.empty());
    auto& client = *stream->client;
    const auto frames = client.buffer_size().value();
    std::vector<std::byte> expected;
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<std::int32_t> samples(std::size_t{frames} * 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The counter runs on from pass to pass, so a lost, repeated or swapped block changes
            // the bytes. The multiplier leaves the low byte zero, so Int24In32 drops nothing, and
            // its upper 24 bits are odd, so values repeat only after 2^24 samples.
            samples[i] = static_cast<std::int32_t>((i + pass * samples.size()) * 0x01010100u);
        }
        // The first block goes into an empty buffer of a stream that is not running yet, so there
        // is no event to wait for. Each later block is a full buffer again and fits only once the
        // device has signalled that there is room.
        if (pass > 0) {
            ASSERT_EQ(client.wait(std::chrono::milliseconds(1000)), audio::WaitResult::Signalled);
        }
        std::vector<std::byte> bytes;
        dev::convert_to_device_format(SampleFormat::Int24In32, samples, bytes);
        ASSERT_TRUE(client.write(bytes, frames).has_value());
        if (pass == 0) {
            ASSERT_TRUE(client.start().has_value());
        }
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(client.stop().has_value());
    // The client has to be closed before the file is read, since closing is what flushes it.
    // `client` refers into it and must not be used after this.
    stream->client.reset();
    EXPECT_EQ(read_bytes(path), expected);
}

// Sends one 5.1 frame and looks for each channel's value at the position the device's map gives
// its speaker. Exclusive and shared streams must both do this, although they may run in different
// sample formats.
TEST(AlsaFileDevice, SurroundChannelsReachTheirSpeakersOnTheDevicesChannelMap) {
    // One 5.1 frame in the stream's order (FL FR FC LFE BL BR), each channel its own value, on a
    // device whose map is ALSA's order: centre and LFE sit behind the rear pair there.
    const std::vector<std::int32_t> frame{0x01000000, 0x02000000, 0x03000000, 0x04000000, 0x05000000, 0x06000000};
    // `device_order` is indexed by the device's channel and holds the stream's channel number.
    // `listed_maps` is the device listing's own rendering of the same maps, in the order the
    // device reports them.
    struct Case {
        std::string maps;
        std::vector<int> device_order;  // the stream channel on each device channel
        std::vector<std::string> listed_maps;
    };
    // The first device offers a stereo map as well: a six-channel stream has to be arranged by the
    // six-channel one, while the listing shows both. In the second the side pair stands where the
    // stream has its back pair, so the channels keep their places.
    const Case cases[] = {
        {R"([ "FL,FR" "FL,FR,RL,RR,FC,LFE" ])", {0, 1, 4, 5, 2, 3}, {"FL FR", "FL FR RL RR FC LFE"}},
        {R"([ "FL,FR,FC,LFE,SL,SR" ])", {0, 1, 2, 3, 4, 5}, {"FL FR FC LFE SL SR"}},
        // LFE ahead of the centre: a reorder that is not its own inverse, so its direction shows.
        {R"([ "FL,FR,RL,RR,LFE,FC" ])", {0, 1, 4, 5, 3, 2}, {"FL FR RL RR LFE FC"}},
        {"", {0, 1, 2, 3, 4, 5}, {}},  // no map reported: as they come
    };
    for (const auto& c : cases) {
        for (const bool exclusive : {true, false}) {
            SCOPED_TRACE(c.maps + (exclusive ? " exclusive" : " shared"));
            test::TempDir dir;
            const auto path = dir / "out.raw";
            auto host = capture_host(path, c.maps);
            if (exclusive) {
                // The listing shows the layouts as the device reports them (before the stream: the
                // listing opens the file anew).
                auto listed = dev::list_devices(host);
                ASSERT_TRUE(listed) << listed.error().text();
                ASSERT_FALSE(listed->empty());
                EXPECT_EQ(listed->front().channel_maps, c.listed_maps);
            }
            auto stream = dev::open_device_stream(*host, std::nullopt, FormatRequest{48000, 32, 6, false}, exclusive,
                                                  OutputMode::Events);
            ASSERT_TRUE(stream) << stream.error().text();
            std::vector<std::byte> bytes;
            // The expected bytes below go through the same conversion, so the comparison holds
            // whatever format the stream was opened in. The samples use only their top byte and so
            // stay distinct even in 16 bits.
            dev::convert_to_device_format(stream->format.format, frame, bytes);
            ASSERT_TRUE(stream->client->write(bytes, 1).has_value());
            ASSERT_TRUE(stream->client->start().has_value());
            stream->client.reset();
            std::vector<std::int32_t> expected;
            // With {0, 1, 4, 5, 3, 2} the device must get the values 1 2 5 6 4 3 (top bytes of the
            // samples). Applying the order in the wrong direction would give 1 2 6 5 3 4, while
            // {0, 1, 4, 5, 2, 3} gives the same result either way.
            for (int channel : c.device_order) expected.push_back(frame[static_cast<std::size_t>(channel)]);
            std::vector<std::byte> expected_bytes;
            dev::convert_to_device_format(stream->format.format, expected, expected_bytes);
            EXPECT_EQ(read_bytes(path), expected_bytes);
        }
    }
}

TEST(AlsaSharedPath, NotesAndListingSayWhatTheDeviceReallyTakes) {
    // A plug PCM takes any format: only a path that fixes the rate or the channels converts.
    const std::string mixer_note = "시스템 믹서 경유 (다른 앱 소리와 믹싱, 시스템 볼륨 적용)";
    // `rate` and `channels` are what the stream asks for, and `notes` what the opened stream
    // reports, in this order. `listed` is the mix format shown by the device listing, which
    // describes the path itself and so stays the same for two requests on one path.
    struct Case {
        std::string name;
        std::string config;
        std::uint32_t rate;
        std::uint16_t channels;
        std::vector<std::string> notes;
        std::string listed;
    };
    // Asked for 44.1 kHz and 6 channels, the path fixed at 48 kHz stereo yields a resampling note
    // and a channel note after the mixer note. Asked for 48 kHz stereo it yields neither: the
    // 16-bit format it also fixes shows in the listing but brings no note.
    const Case cases[] = {
        {"takes the stream as it is", R"(pcm.veltaro_path { type plug slave.pcm "veltaro_capture" })", 44100, 1,
         {mixer_note}, "트랙 샘플레이트 그대로 / 32bit 실수 / 트랙 채널 수 그대로"},
        {"takes the stream as it is", R"(pcm.veltaro_path { type plug slave.pcm "veltaro_capture" })", 96000, 6,
         {mixer_note}, "트랙 샘플레이트 그대로 / 32bit 실수 / 트랙 채널 수 그대로"},
        {"fixes 48 kHz stereo 16-bit",
         R"(pcm.veltaro_path { type plug slave { pcm "veltaro_capture" rate 48000 channels 2 format S16_LE } })",
         44100, 6, {mixer_note, "시스템 리샘플링: 44.1 kHz → 48 kHz", "시스템 채널 변환: 6 ch → 2 ch"},
         "48 kHz / 16bit 정수 / 2 ch"},
        {"fixes 48 kHz stereo 16-bit",
         R"(pcm.veltaro_path { type plug slave { pcm "veltaro_capture" rate 48000 channels 2 format S16_LE } })",
         48000, 2, {mixer_note}, "48 kHz / 16bit 정수 / 2 ch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << c.rate << " Hz " << c.channels << " ch");
        test::TempDir dir;
        auto host = host_through(dir / "out.raw", c.config, "veltaro_path");
        auto stream = dev::open_device_stream(*host, std::nullopt, FormatRequest{c.rate, 16, c.channels, false},
                                              false, OutputMode::Events);
        ASSERT_TRUE(stream) << stream.error().text();
        EXPECT_EQ(stream->format.notes, c.notes);
        // The stream is closed first because the listing opens the endpoint anew, and both would
        // lead to the same capture file.
        stream->client.reset();
        auto listed = dev::list_devices(host);
        ASSERT_TRUE(listed) << listed.error().text();
        ASSERT_FALSE(listed->empty());
        EXPECT_EQ(listed->front().mix_format, c.listed);
    }
}

// Checks continuity across two disturbances, a write that comes far too late and a stop followed
// by a start. The file must hold the four blocks in order, with no gap, repeat or missing tail.
TEST(AlsaFileDevice, LateWritesAndAPauseLoseNothingThatWasWritten) {
    test::TempDir dir;
    const auto path = dir / "out.raw";
    auto host = capture_host(path);
    auto stream =
        dev::open_device_stream(*host, std::nullopt, FormatRequest{48000, 16, 2, false}, true, OutputMode::Events);
    ASSERT_TRUE(stream) << stream.error().text();
    auto& client = *stream->client;
    const auto frames = client.buffer_size().value();
    std::vector<std::byte> expected;
    // Queues one full buffer of 16-bit stereo (4 bytes a frame) and remembers it as expected.
    // Blocks with seeds 1 to 4 differ from one another at every byte position, so a dropped or
    // doubled block cannot go unnoticed. A failing ASSERT leaves the lambda only; the test itself
    // goes on.
    auto write_block = [&](int seed) {
        std::vector<std::byte> block(std::size_t{frames} * 4);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::byte(static_cast<unsigned char>(i * 13 + seed));
        ASSERT_TRUE(client.write(block, frames).has_value());
        expected.insert(expected.end(), block.begin(), block.end());
    };
    write_block(1);
    ASSERT_TRUE(client.start().has_value());
    // Far longer than the buffer: a real device runs dry and the layer recovers on the next write.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Written without waiting for an event, unlike the third and fourth blocks: after the long
    // sleep this write itself has to find the stream usable again.
    write_block(2);
    ASSERT_EQ(client.wait(std::chrono::milliseconds(1000)), audio::WaitResult::Signalled);
    write_block(3);
    ASSERT_TRUE(client.stop().has_value());  // a pause: what is queued stays
    // Started again with no write in between, so what plays first after the pause is the third
    // block, still queued from before.
    ASSERT_TRUE(client.start().has_value());
    ASSERT_EQ(client.wait(std::chrono::milliseconds(1000)), audio::WaitResult::Signalled);
    write_block(4);
    ASSERT_TRUE(client.stop().has_value());
    stream->client.reset();
    EXPECT_EQ(read_bytes(path), expected);
}

// Plays a DoP track through the complete output rather than a bare client, then checks the
// captured words one by one. The words after the track's end are checked too: they must be DSD
// silence whose markers carry on the alternation without a break.
TEST(AlsaFileDevice, DopStreamLeavesTheProcessBitPerfect) {
    test::TempDir dir;
    const auto path = dir / "out.raw";
    auto host = capture_host(path);
    {
        dev::DeviceOutput output("", host);
        // DSD64 as DoP: 176.4 kHz words of 24 bits.
        auto opened = output.open(FormatRequest{176400, 24, 2, true}, true);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->format, SampleFormat::Int24In32);
        EXPECT_TRUE(opened->notes.empty());
        test_devices::TestTrack track(176400, 2, true);
        track.push(4410);
        track.end_input();
        const auto shared = track.shared_ptr();
        ASSERT_TRUE(output.play(track.take_source()));
        // Polls in steps of 1 ms, up to 5000 times, so a stalled output fails at the assertion
        // below instead of hanging the test.
        for (int i = 0; i < 5000 && !shared->drained.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(shared->drained.load());
        // The output is stopped before the file is read below, as it is still in scope there and
        // its stream would otherwise go on writing.
        ASSERT_TRUE(output.stop());
        EXPECT_FALSE(shared->output_error());

        const auto written = read_bytes(path);
        const auto& pushed = track.pushed();
        // At least, not exactly: the output may have written further words between the track's end
        // and the stop. The ASSERT also ensures that a file cut short is not accepted just because
        // the words it does hold match.
        ASSERT_GE(written.size(), pushed.size() * 4);
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < written.size() / 4; ++i) {
            // A stereo frame is two words, and both carry the same marker: words 0 and 1 have
            // 0x05, words 2 and 3 have 0xFA, words 4 and 5 have 0x05 again.
            const std::uint8_t marker = (i / 2) % 2 == 0 ? 0x05 : 0xFA;  // per stereo frame
            // Only the two DSD bytes are taken from the pushed word; the marker is derived from
            // the position in the file. Beyond the pushed samples the expected payload is 0x69 in
            // both bytes, the DSD silence pattern.
            const auto dsd = i < pushed.size() ? static_cast<std::uint32_t>(pushed[i]) & 0x00FFFF00u : 0x00696900u;
            const std::uint32_t word = dsd | (std::uint32_t{marker} << 24);
            std::uint32_t got;
            // Copied out because a byte buffer gives no alignment for a 32-bit read. The value
            // comes out in the host's byte order, so the comparison relies on a little-endian
            // machine.
            std::memcpy(&got, written.data() + i * 4, 4);
            // Counted rather than checked one by one, so that a shifted stream gives one failure
            // instead of thousands.
            if (got != word) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// ---- without a sound card ----

bool machine_has_sound_card() {
    std::ifstream cards("/proc/asound/cards");
    std::string first;
    // Without a card the kernel's list starts with a line saying "no soundcards". A missing or
    // empty list, as on a kernel without ALSA, counts as no card too.
    return cards && std::getline(cards, first) && first.find("no soundcards") == std::string::npos;
}

// Everything written to standard error while `body` runs.
template <typename Body>
std::string stderr_of(Body body) {
    // Flushed before the switch so that earlier buffered text does not land in the capture, and
    // again after the body so that its own text does not escape it.
    std::fflush(stderr);
    // A writable array, since mkstemp replaces the X's in place with the name it chose; the same
    // array is used below to read and remove the file.
    char name[] = "/tmp/veltaro-stderr-XXXXXX";
    const int capture = mkstemp(name);
    const int saved = dup(STDERR_FILENO);
    // The redirection works on the descriptor, not on a C++ stream, so it also catches what a C
    // library prints to standard error by itself.
    dup2(capture, STDERR_FILENO);
    body();
    std::fflush(stderr);
    // Putting the saved descriptor back also closes the capture's copy on number 2, which leaves
    // the two descriptors closed below.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(capture);
    std::ifstream in(name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(name);
    return text;
}

// Covers the ways a user meets a machine without audio: listing, opening the default, opening a
// remembered ID, and opening through DeviceOutput. Each has to return a result instead of
// blocking, and standard error must stay empty. With a card present the outcome would depend on
// that hardware, hence the skip.
TEST(AlsaWithoutSoundCard, ListsNothingAndFailsAtOnceQuietly) {
    if (machine_has_sound_card()) GTEST_SKIP() << "this machine has a sound card";
    // Filled inside the captured section and examined after it, so that the checks run with
    // standard error back in place. They are optionals because the values exist only once the
    // lambda has run.
    std::optional<engine::output::OutputResult<std::vector<dev::DeviceInfo>>> listed;
    std::optional<engine::output::OutputResult<dev::DeviceStream>> by_default, by_id;
    std::optional<std::expected<engine::output::OutputFormat, engine::output::OutputError>> output_open;
    const auto noise = stderr_of([&] {
        listed = dev::list_devices();
        by_default = dev::open_device_stream(*audio::system_host(), std::nullopt, FormatRequest{44100, 16, 2, false},
                                                false, OutputMode::Events);
        by_id = dev::open_device_stream(*audio::system_host(), "hw:CARD=Gone,DEV=0",
                                           FormatRequest{44100, 16, 2, false}, true, OutputMode::Events);
        dev::DeviceOutput output("");
        output_open = output.open(FormatRequest{44100, 16, 2, false}, true);
    });
    EXPECT_EQ(noise, "");
    // The star unwraps the optional; what is tested is the result inside it. Finding no device is
    // a successful empty list, whereas opening one below is an error.
    ASSERT_TRUE(*listed);
    EXPECT_TRUE((*listed)->empty());
    ASSERT_FALSE(*by_default);
    EXPECT_EQ(by_default->error().text(),
              "출력 장치를 찾을 수 없어요: 시스템 기본 출력 장치 (연결된 출력 장치가 없어요)");
    // A named device that is gone has its own message, about a device unplugged or switched off,
    // with its ID and the advice to reconnect it or choose another. The default's message says
    // that no output device is connected.
    ASSERT_FALSE(*by_id);
    EXPECT_EQ(by_id->error().text(),
              "출력 장치가 빠졌거나 꺼졌어요 (hw:CARD=Gone,DEV=0). 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요");
    ASSERT_FALSE(*output_open);
    EXPECT_EQ(output_open->error().text(),
              "출력 장치를 찾을 수 없어요: 시스템 기본 출력 장치 (연결된 출력 장치가 없어요)");
}

}  // namespace

// ---- answers from ALSA's configuration and configuration spaces, without a device ----

namespace detail = platform::audio::detail;

// A configuration from text, laid over a copy of the system's when `over_system`.
struct ConfigText {
    // The root of a tree this object owns: the destructor deletes it, so what is looked up in it
    // must be used while the object lives.
    snd_config_t* top = nullptr;
    ConfigText(const std::string& text, bool over_system) {
        snd_config_t* system = nullptr;
        // The reference is to alsa-lib's shared configuration, so the test's text is loaded into a
        // deep copy and the reference given back. If the system's configuration cannot be had, the
        // tree starts empty, as without `over_system`.
        if (over_system && snd_config_update_ref(&system) >= 0 && system) {
            EXPECT_GE(snd_config_copy(&top, system), 0);
            snd_config_unref(system);
        } else {
            EXPECT_EQ(snd_config_top(&top), 0);
        }
        snd_input_t* input = nullptr;
        EXPECT_EQ(snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())), 0);
        EXPECT_EQ(snd_config_load(top, input), 0) << text;
        snd_input_close(input);
    }
    ~ConfigText() { snd_config_delete(top); }
};

// pcm_target gets a configuration tree and a name and has to find, from the definitions alone, the
// card a PCM ends at. These cases cover chains through plugins, an inline slave, a Bluetooth end,
// a loop and a name that is not defined.
TEST(AlsaDefaultDevice, FollowsTheChainToItsOneHardwareDevice) {
    const std::string definitions = R"(
        pcm.usb_dac { type hw card DAC device 1 }
        pcm.through_plug { type plug slave.pcm "usb_dac" }
        pcm.mixed { type plug slave.pcm { type dmix ipc_key 1 slave { pcm { type hw card 2 } } } }
        pcm.split { type asym playback.pcm "through_plug" capture.pcm "mixed" }
        pcm.server { type pulse }
        pcm.headphones { type plug slave.pcm { type bluealsa device "00:11:22:33:44:55" profile "a2dp" } }
        pcm.circle { type plug slave.pcm "circle" }
        pcm.to_file { type file slave.pcm "usb_dac" file "/dev/null" }
        pcm.hooked { type hooks slave.pcm "usb_dac" }
    )";
    // Not laid over the system's configuration, so the outcome depends on this text alone and not
    // on the machine.
    ConfigText config(definitions, false);
    struct Case {
        std::string pcm;
        std::optional<std::string> card;
        int device;
        bool bluetooth;
        bool converts;  // something on the way changes the samples (or the way cannot be followed)
    };
    // Traced for "split": the asym's playback side names through_plug, that plug's slave is
    // usb_dac, and this is hw card DAC device 1; the plug on the way sets `converts`. "mixed"
    // names card 2 without a device, which gives device 0. "circle" is its own slave, so the walk
    // has to end by itself and report no card. "hooked" reaches the card without a conversion, as
    // hooks leave the samples alone.
    const Case cases[] = {
        {"usb_dac", "DAC", 1, false, false},
        {"through_plug", "DAC", 1, false, true},
        {"mixed", "2", 0, false, true},
        {"split", "DAC", 1, false, true},  // the playback side
        {"server", std::nullopt, 0, false, true},
        {"headphones", std::nullopt, 0, true, true},
        {"circle", std::nullopt, 0, false, true},
        {"to_file", std::nullopt, 0, false, false},  // not played by the device, but not changed either
        {"hooked", "DAC", 1, false, false},
        {"undefined", std::nullopt, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pcm);
        const auto target = detail::pcm_target(config.top, c.pcm);
        EXPECT_EQ(target.card, c.card);
        // The device number has a meaning only together with a card, so it is not compared where
        // none is expected.
        if (c.card) {
            EXPECT_EQ(target.device, c.device);
        }
        EXPECT_EQ(target.bluetooth, c.bluetooth);
        EXPECT_EQ(target.converts, c.converts);
    }
}

TEST(AlsaDefaultDevice, NamesWithArgumentsAndTheSystemsDefaults) {
    // "hw:1,3" is the system's own hw definition with its arguments; "hw" alone takes the card
    // and device from defaults.pcm.card and defaults.pcm.device.
    ConfigText config(R"(
        defaults.pcm.card 4
        defaults.pcm.device 2
        pcm.by_arguments { type plug slave.pcm "hw:1,3" }
        pcm.by_defaults { type plug slave.pcm "hw" }
    )",
                      true);
    // The arguments take precedence: card 1 and device 3 are expected although the defaults above
    // say 4 and 2. The card is compared as text, since a configuration may give an index or an ID
    // there.
    const auto by_arguments = detail::pcm_target(config.top, "by_arguments");
    EXPECT_EQ(by_arguments.card, "1");
    EXPECT_EQ(by_arguments.device, 3);
    const auto by_defaults = detail::pcm_target(config.top, "by_defaults");
    EXPECT_EQ(by_defaults.card, "4");
    EXPECT_EQ(by_defaults.device, 2);
}

// A device's configuration space as a list of modes; each step narrows what is left, as ALSA's
// refinement does.
class ModeSpace final : public detail::HwParamSteps {
public:
    // One combination of format and channel count with the rates it allows. A device whose limits
    // depend on one another is described by several modes, which separate lists of formats,
    // channels and rates could not express.
    struct Mode {
        snd_pcm_format_t format;
        unsigned channels;
        std::vector<unsigned> rates;
    };
    explicit ModeSpace(std::vector<Mode> modes) : modes_(std::move(modes)) {}

    // Goes back to the full list, so one object can serve query after query and a format that
    // failed does not narrow the space for the next. Until this is called nothing is left, and the
    // narrowing steps and rate tests fail.
    int start_from_whole_space() override {
        left_ = modes_;
        return 0;
    }
    // These two steps succeed without narrowing, because the modes describe neither resampling nor
    // access.
    int forbid_resampling() override { return 0; }
    int set_interleaved_access() override { return 0; }
    int set_format(snd_pcm_format_t format) override {
        return narrow([&](const Mode& mode) { return mode.format == format; });
    }
    int set_channels(unsigned channels) override {
        return narrow([&](const Mode& mode) { return mode.channels == channels; });
    }
    // Asks without narrowing: 0 if at least one mode still left has the rate, -EINVAL otherwise.
    // Since format and channels were narrowed before, a hit means the three go together.
    int test_rate(unsigned rate) override {
        for (const auto& mode : left_) {
            if (std::ranges::find(mode.rates, rate) != mode.rates.end()) return 0;
        }
        return -EINVAL;
    }

private:
    template <typename Keep>
    int narrow(Keep keep) {
        // Collected apart from `left_`, so that a step which would leave nothing can fail with the
        // space unchanged.
        std::vector<Mode> kept;
        for (const auto& mode : left_) {
            if (keep(mode)) kept.push_back(mode);
        }
        if (kept.empty()) return -EINVAL;  // ALSA leaves the space as it was
        left_ = std::move(kept);
        return 0;
    }
    std::vector<Mode> modes_;
    std::vector<Mode> left_;
};

TEST(AlsaFormatQuery, AsksForTheCombinationNotEachPartAlone) {
    // A DAC whose 16-bit mode stops at 96 kHz and whose 32-bit container goes to 192 kHz, and whose
    // 6-channel mode is 16-bit only.
    ModeSpace dac({
        {SND_PCM_FORMAT_S16_LE, 2, {44100, 48000, 88200, 96000}},
        {SND_PCM_FORMAT_S32_LE, 2, {44100, 48000, 88200, 96000, 176400, 192000}},
        {SND_PCM_FORMAT_S16_LE, 6, {48000, 192000}},
    });
    const std::vector<snd_pcm_format_t> order{SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
    // `chosen` is an index into `order`, where the earlier format is preferred; nullopt means that
    // no format takes this rate with this many channels.
    struct Case {
        unsigned channels, rate;
        std::optional<std::size_t> chosen;
    };
    // For 2 channels at 192 kHz, S16 leaves one mode, which ends at 96 kHz, so the search goes on
    // to S32 and gives 1. At 96 kHz both formats would do and the first wins. Six channels at 96
    // kHz fail although both numbers occur in the list, as the 6-channel mode has 48 and 192 kHz
    // only.
    const Case cases[] = {
        {2, 96000, 0},
        {2, 192000, 1},  // 16-bit exists, and 192 kHz too, but not together
        {2, 384000, std::nullopt},
        {6, 192000, 0},
        {6, 96000, std::nullopt},
        {4, 48000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate);
        // The same `dac` serves every case, which works because each query can begin again from
        // the whole space.
        EXPECT_EQ(detail::first_joint_format(dac, order, c.channels, c.rate, true), c.chosen);
    }
}

TEST(AlsaChannelMap, EachStreamChannelFindsItsSpeaker) {
    using Positions = std::vector<unsigned>;
    const Positions wave_51{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_LFE, SND_CHMAP_RL, SND_CHMAP_RR};
    // `order` has one entry per device channel: the number of the stream channel to put there. It
    // is nullopt where the device's positions cannot be matched one to one with the stream's.
    struct Case {
        const char* name;
        unsigned channels;
        Positions device;
        std::optional<std::vector<unsigned>> order;
    };
    const Positions alsa_51{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_FC, SND_CHMAP_LFE};
    const Positions side_51{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_SL, SND_CHMAP_SR, SND_CHMAP_FC, SND_CHMAP_LFE};
    const Positions lfe_first_51{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_LFE, SND_CHMAP_FC};
    Positions alsa_71 = alsa_51;
    alsa_71.insert(alsa_71.end(), {SND_CHMAP_SL, SND_CHMAP_SR});
    // Traced for ALSA's 5.1: device channel 2 is RL, which the stream carries as channel 4, and
    // device channel 4 is FC, stream channel 2. In 5.1 a side pair takes the stream's rear
    // channels 4 and 5; in 7.1 both pairs exist and the side pair gets 6 and 7. Without an LFE
    // position one stream channel has no place, so there is no order at all rather than a partial
    // one.
    const Case cases[] = {
        {"5.1 in ALSA's order", 6, alsa_51, std::vector<unsigned>{0, 1, 4, 5, 2, 3}},
        {"5.1 in WAVE's order", 6, wave_51, std::vector<unsigned>{0, 1, 2, 3, 4, 5}},
        {"5.1 on the side pair", 6, side_51, std::vector<unsigned>{0, 1, 4, 5, 2, 3}},
        {"7.1 of a sound card", 8, alsa_71, std::vector<unsigned>{0, 1, 4, 5, 2, 3, 6, 7}},
        {"5.1 with LFE ahead of the centre", 6, lfe_first_51, std::vector<unsigned>{0, 1, 4, 5, 3, 2}},
        {"stereo swapped", 2, {SND_CHMAP_FR, SND_CHMAP_FL}, std::vector<unsigned>{1, 0}},
        {"positions unknown", 6, {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_NA, SND_CHMAP_NA, SND_CHMAP_NA, SND_CHMAP_NA},
         std::nullopt},
        {"no LFE", 6, {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_RC, SND_CHMAP_RL, SND_CHMAP_RR},
         std::nullopt},
        {"another count", 6, {SND_CHMAP_FL, SND_CHMAP_FR}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::channel_order(detail::stream_positions(c.channels), c.device), c.order);
    }
    // Both calls must view the same stored list, since the beginning of one container and the end
    // of another would not form a range.
    EXPECT_EQ(Positions(detail::stream_positions(6).begin(), detail::stream_positions(6).end()), wave_51);
}

// A device's channel maps: the one in force, the ones offered, and whether setting one works.
class ScriptedMaps final : public detail::ChannelMapSteps {
public:
    // nullopt stands for a device that reports no map. A successful set replaces it, so a later
    // current() sees the new map, as on a real device.
    std::optional<std::vector<unsigned>> in_force;
    std::vector<detail::OfferedMap> maps;
    bool settable = true;
    // Records refused calls as well, which lets the cases tell an attempt that failed from one
    // that was not made.
    std::vector<std::vector<unsigned>> set_calls;

    std::optional<std::vector<unsigned>> current() override { return in_force; }
    std::vector<detail::OfferedMap> offered() override { return maps; }
    bool set(std::span<const unsigned> positions) override {
        set_calls.emplace_back(positions.begin(), positions.end());
        // A refusal leaves the map in force untouched; the caller then has to reorder for that
        // one.
        if (settable) in_force = set_calls.back();
        return settable;
    }
};

TEST(AlsaChannelMap, ASettableMapTakesTheStreamsOrderAFixedOneIsReorderedFor) {
    using Positions = std::vector<unsigned>;
    const Positions alsa_51{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_FC, SND_CHMAP_LFE};
    const Positions wave_51{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_LFE, SND_CHMAP_RL, SND_CHMAP_RR};
    const Positions side_51{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_SL, SND_CHMAP_SR, SND_CHMAP_FC, SND_CHMAP_LFE};
    const Positions side_in_stream_order{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC,
                                         SND_CHMAP_LFE, SND_CHMAP_SL, SND_CHMAP_SR};
    const Positions unknown{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_NA, SND_CHMAP_NA, SND_CHMAP_NA, SND_CHMAP_NA};
    const Positions stereo{SND_CHMAP_FL, SND_CHMAP_FR};
    const std::vector<unsigned> reordered{0, 1, 4, 5, 2, 3};
    // A reorder that is not its own inverse.
    const Positions lfe_first_51{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_LFE, SND_CHMAP_FC};
    const std::vector<unsigned> lfe_first_order{0, 1, 4, 5, 3, 2};
    // `set_calls` lists the maps the device must have been asked for, in order. `order` is the
    // reordering left to do afterwards; empty means the channels go out as they come, either
    // because they already fit or because nothing is known about the speakers.
    struct Case {
        const char* name;
        std::optional<Positions> in_force;
        std::vector<detail::OfferedMap> offered;
        bool settable;
        std::vector<Positions> set_calls;
        std::vector<unsigned> order;
    };
    // The flag in an offered map says whether its positions may be arranged freely. If so, the
    // device's own speakers are requested in the stream's order and no reordering remains: the
    // side-pair device is asked for SL and SR, not for RL and RR. If that is refused, the samples
    // are reordered for the map in force. A fixed map can only be chosen as it is, so where
    // alsa_51 is set over an unknown one, the reordering is still needed.
    const Case cases[] = {
        {"fixed in ALSA's order", alsa_51, {{false, alsa_51}}, true, {}, reordered},
        {"fixed in the stream's order", wave_51, {{false, wave_51}}, true, {}, {}},
        {"any order (HDMI)", alsa_51, {{false, stereo}, {true, alsa_51}}, true, {wave_51}, {}},
        {"any order on the side pair", side_51, {{true, side_51}}, true, {side_in_stream_order}, {}},
        {"any order, refused", alsa_51, {{true, alsa_51}}, false, {wave_51}, reordered},
        {"any order, LFE ahead of the centre", lfe_first_51, {{true, lfe_first_51}}, true, {wave_51}, {}},
        {"fixed, LFE ahead of the centre", lfe_first_51, {{false, lfe_first_51}}, true, {}, lfe_first_order},
        {"fixed maps, another one in force", unknown, {{false, stereo}, {false, unknown}, {false, alsa_51}}, true,
         {alsa_51}, reordered},
        {"fixed maps, none fits", unknown, {{false, unknown}}, true, {}, {}},
        {"no map reported", std::nullopt, {}, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, since a successful set changes its map and the record of
        // calls grows.
        ScriptedMaps device;
        device.in_force = c.in_force;
        device.maps = c.offered;
        device.settable = c.settable;
        EXPECT_EQ(detail::arrange_channels(device, 6), c.order);
        EXPECT_EQ(device.set_calls, c.set_calls);
    }
}

TEST(AlsaDefaultDevice, TheTargetNamesACardByIndexOrId) {
    // HDMI on card 0, the USB DAC on card 1: the default may play to either.
    const std::vector<detail::CardDeviceRef> devices{{0, "PCH", 0}, {0, "PCH", 3}, {1, "DAC", 0}};
    // `index` is the expected position in `devices`, or nullopt when the target matches none of
    // them.
    struct Case {
        detail::PcmTarget target;
        std::optional<std::size_t> index;
    };
    // Card and device number must both match: {"1", 0} and {"DAC", 0} name the same entry 2 by
    // index and by ID, while {"DAC", 1} finds nothing rather than settling for the card's device
    // 0. A target without a card matches no entry.
    const Case cases[] = {
        {{"1", 0, false}, 2},
        {{"DAC", 0, false}, 2},
        {{"PCH", 3, false}, 1},
        {{"0", 3, false}, 1},
        {{"DAC", 1, false}, std::nullopt},
        {{"2", 0, false}, std::nullopt},
        {{std::nullopt, 0, false}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.card.value_or("none") + "," + std::to_string(c.target.device));
        EXPECT_EQ(detail::matching_card_device(c.target, devices), c.index);
    }
}

// The default here ends in a null device, so no card can be found behind it. It must still be
// listed under its own PCM name, and an exclusive request must lead to a working shared stream
// instead of an error.
TEST(AlsaDefaultDevice, ADefaultOfNoHardwareDeviceIsListedAsTheDefaultAndOpenedItself) {
    // A converting chain stands in for a sound server: the default plays to no hardware device
    // of its own.
    audio::AlsaHostOptions options;
    options.local_config = "pcm.veltaro_server { type plug slave.pcm { type null } }";
    options.default_shared_pcm = "veltaro_server";
    options.realtime_threads = false;
    auto host = audio::make_alsa_host(std::move(options));
    ASSERT_TRUE(host);
    auto listed = dev::list_devices(*host);
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_FALSE(listed->empty());
    EXPECT_EQ(listed->front().id, "veltaro_server");
    EXPECT_TRUE(listed->front().is_default);
    EXPECT_FALSE(listed->front().bluetooth);
    // How many further entries there are depends on the machine's own cards, so the check is that
    // none of them is marked as the default as well.
    for (std::size_t i = 1; i < listed->size(); ++i) EXPECT_FALSE((*listed)[i].is_default);

    // Exclusive mode cannot reach a device through it: opened shared, with the note saying so,
    // never claimed as exclusive.
    auto stream = dev::open_device_stream(**host, std::nullopt, FormatRequest{96000, 24, 2, false}, true,
                                             OutputMode::Events);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(stream->format.device, "veltaro_server");
    // The request was exclusive and 24-bit; the result must name what was really opened, a shared
    // stream in Float32, and not repeat the request.
    EXPECT_EQ(stream->format.share, engine::output::ShareMode::Shared);
    EXPECT_EQ(stream->format.format, SampleFormat::Float32);
    ASSERT_FALSE(stream->format.notes.empty());
    // The note has to come first. It tells the user that exclusive mode works with sound card
    // devices only, that the default goes through a plugin or sound server and was opened shared,
    // and how to list the devices and select one by ID.
    EXPECT_EQ(stream->format.notes.front(),
              "독점 모드는 사운드 카드 장치에서만 돼요: 기본 장치가 플러그인이나 사운드 서버를 거쳐서 공유 모드로 "
              "열었어요. `veltaro-output devices`로 장치 ID를 보고 `veltaro-output set device hw:…`로 고르세요");
}
