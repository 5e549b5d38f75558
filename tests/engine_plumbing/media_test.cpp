#include "engine/media.h"

#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

namespace {

using namespace std::chrono_literals;
using engine::GrowingFileReader;
using engine::IoErrorKind;
using engine::MediaLocation;
using engine::MediaTimings;
using engine::SeekFrom;
using engine::StreamRegistry;
using engine::StreamState;

// Short limits, so stalls and open retries end within a test.
MediaTimings quick_timings() {
    MediaTimings timings;
    timings.stall_limit = 300ms;
    timings.open_retry_limit = 300ms;
    timings.read_ahead_limit = 2s;
    return timings;
}

std::byte pattern(std::uint64_t i) { return static_cast<std::byte>((i * 131 + 7) & 0xFF); }

// Plays the download task: appends bytes to the file, then raises `written`.
class Download {
public:
    Download(const std::filesystem::path& path, std::optional<std::uint64_t> total)
        : state_(StreamState::create(total)), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
    ~Download() { ::close(fd_); }

    const std::shared_ptr<StreamState>& state() const { return state_; }

    void append(std::uint64_t count) {
        std::vector<std::byte> bytes(count);
        for (std::uint64_t i = 0; i < count; ++i) bytes[i] = pattern(size_ + i);
        ASSERT_EQ(::pwrite(fd_, bytes.data(), count, static_cast<off_t>(size_)), static_cast<ssize_t>(count));
        size_ += count;
        state_->raise_written(size_);
    }

private:
    std::shared_ptr<StreamState> state_;
    int fd_;
    std::uint64_t size_ = 0;
};

// A cache file in a fresh folder.
class GrowingFile : public testing::Test {
protected:
    test::TempDir dir;
    const std::filesystem::path path = dir / "track.bin";
};

GrowingFileReader open_reader(const std::filesystem::path& path, const std::shared_ptr<StreamState>& state,
                              const MediaTimings& timings = quick_timings()) {
    auto reader = GrowingFileReader::open(path, state, timings);
    EXPECT_TRUE(reader) << reader.error().text;
    return std::move(*reader);
}

TEST(StreamRegistry, LocationsAndFlags) {
    StreamRegistry registry;
    auto running = StreamState::create(1000);
    auto clean = StreamState::create(1000);
    clean->fail();
    auto failed = StreamState::create(std::nullopt);
    failed->fail("연결이 끊겼어요");
    registry.insert("/cache/running.flac", running);
    registry.insert("/cache/clean.flac", clean);
    registry.insert("/cache/failed.flac", failed);

    struct Case {
        const char* path;
        bool stream;
        bool downloading;
        bool usable;
    };
    const Case cases[] = {
        {"/cache/none.flac", false, false, false},
        {"/cache/running.flac", true, true, true},
        {"/cache//running.flac", true, true, true},  // compared component by component
        {"/cache/clean.flac", false, false, true},
        {"/cache/failed.flac", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto location = engine::media_location_for(c.path, registry);
        ASSERT_EQ(std::holds_alternative<MediaLocation::Stream>(location.form), c.stream);
        EXPECT_EQ(location.path(), c.path);
        if (c.stream) {
            EXPECT_EQ(std::get<MediaLocation::Stream>(location.form).state, registry.find(c.path));
        }
        EXPECT_EQ(registry.is_downloading(c.path), c.downloading);
        EXPECT_EQ(registry.is_usable(c.path), c.usable);
    }

    // A second download under the same path replaces the first; holders of the first keep it.
    auto holder = registry.find("/cache/running.flac");
    registry.insert("/cache/running.flac", StreamState::create(5));
    EXPECT_EQ(registry.find("/cache/running.flac")->total_len(), 5u);
    EXPECT_EQ(holder->total_len(), 1000u);
    registry.remove("/cache/running.flac");
    EXPECT_FALSE(registry.find("/cache/running.flac"));
    EXPECT_EQ(holder->total_len(), 1000u);
}

TEST(StreamState, WrittenNeverFallsAndZeroLengthIsUnknown) {
    auto state = StreamState::create(0);
    EXPECT_EQ(state->total_len(), 0u);
    state->raise_written(100);
    state->raise_written(40);
    EXPECT_EQ(state->written(), 100u);
    state->fail("첫 실패");
    state->fail("둘째 실패");
    EXPECT_EQ(state->error(), "둘째 실패");
    EXPECT_TRUE(state->finished());
}

TEST_F(GrowingFile, ReaderAndWriterTogether) {
    constexpr std::uint64_t total = 300'000;
    Download download(path, total);
    // A stall limit far above the writer's pauses: a loaded machine may hold the writer up too.
    MediaTimings timings = quick_timings();
    timings.stall_limit = 5s;
    auto reader = open_reader(path, download.state(), timings);
    EXPECT_EQ(reader.byte_len(), total);

    // The writer in bursts with pauses between them, then one longer stall below the limit.
    std::thread writer([&] {
        std::uint64_t done = 0;
        int burst = 0;
        while (done < total) {
            std::uint64_t count = std::min<std::uint64_t>(total - done, 1 + (burst * 7919) % 20'000);
            download.append(count);
            done += count;
            std::this_thread::sleep_for(++burst == 10 ? 150ms : 2ms);
        }
        download.state()->fail();
    });

    std::vector<std::byte> buffer(4096);
    std::uint64_t pos = 0;
    for (;;) {
        auto got = reader.read(buffer);
        ASSERT_TRUE(got) << got.error().text;
        if (*got == 0) break;  // only at the end
        EXPECT_LE(pos + *got, download.state()->written());
        for (std::size_t i = 0; i < *got; ++i) ASSERT_EQ(buffer[i], pattern(pos + i)) << "at " << pos + i;
        pos += *got;
    }
    writer.join();
    EXPECT_EQ(pos, total);
    EXPECT_EQ(reader.stream_position(), total);
}

TEST_F(GrowingFile, TheReadFloorIsTheSlowestOpenReadersPosition) {
    Download download(path, 0);
    download.append(10'000);
    EXPECT_EQ(download.state()->read_floor(), 0u);  // no reader yet
    std::vector<std::byte> buffer(1000);
    auto fast = open_reader(path, download.state());
    {
        auto slow = open_reader(path, download.state());
        ASSERT_TRUE(slow.read(buffer));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(fast.read(buffer));
        EXPECT_EQ(download.state()->read_floor(), 1000u);
        // A reader moved keeps counting; one closed counts no more.
        auto moved = std::move(slow);
        ASSERT_TRUE(moved.read(buffer));
        EXPECT_EQ(download.state()->read_floor(), 2000u);
    }
    EXPECT_EQ(download.state()->read_floor(), 5000u);
    {
        auto gone = std::move(fast);
    }
    // With none open, where the last one stood: a writer must not free what a new one may read.
    EXPECT_EQ(download.state()->read_floor(), 5000u);
}

TEST_F(GrowingFile, FailedDownloadGivesItsTextAtTheMissingByte) {
    Download download(path, 5000);
    download.append(1000);
    auto reader = open_reader(path, download.state());

    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        download.state()->fail("음원 서버가 응답하지 않아요");
    });
    ASSERT_TRUE(reader.seek(SeekFrom::Start, 999));
    std::vector<std::byte> buffer(100);
    EXPECT_EQ(reader.read(buffer), 1u);
    auto failed = reader.read(buffer);  // waits for the failure
    writer.join();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (engine::IoError{IoErrorKind::Other, "음원 서버가 응답하지 않아요"}));
    EXPECT_EQ(reader.read(buffer).error().text, "음원 서버가 응답하지 않아요");  // every time
    EXPECT_EQ(reader.stream_position(), 1000u);

    // Bytes it wrote still read.
    ASSERT_TRUE(reader.rewind());
    EXPECT_EQ(reader.read(buffer), 100u);
}

TEST_F(GrowingFile, StalledDownloadTimesOut) {
    Download download(path, std::nullopt);
    download.append(10);
    auto reader = open_reader(path, download.state());
    ASSERT_TRUE(reader.seek(SeekFrom::Start, 10));

    // An empty read returns at once, stall or not.
    std::span<std::byte> empty;
    EXPECT_EQ(reader.read(empty), 0u);

    std::vector<std::byte> buffer(16);
    auto stalled = reader.read(buffer);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), (engine::IoError{IoErrorKind::TimedOut, "음원 수신이 중단됐어요"}));
    EXPECT_EQ(reader.stream_position(), 10u);  // nothing changed; a later read waits again

    // Growth more often than the stall limit keeps a far read waiting without a time-out.
    MediaTimings patient = quick_timings();
    patient.stall_limit = 1s;
    std::thread writer([&] {
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(200ms);
            download.append(1);
        }
    });
    auto far = download.state()->wait_for(18, patient);
    writer.join();
    ASSERT_TRUE(far) << far.error().text;
    EXPECT_EQ(*far, 18u);
}

TEST_F(GrowingFile, AWaitGivesUpOnceTheBytesAreNoLongerWanted) {
    Download download(path, 1000);
    download.append(10);
    // Patient: without the cancellation these waits would last a minute.
    auto reader = open_reader(path, download.state(), MediaTimings{});
    std::atomic<bool> wanted{true};
    std::vector<std::byte> buffer(16);
    {
        const engine::CancelWaitsScope scope([&] { return !wanted.load(); });
        // Bytes already there read without asking.
        EXPECT_EQ(reader.read(buffer), 10u);
        std::thread newer_command([&] {
            std::this_thread::sleep_for(50ms);
            wanted = false;
        });
        auto given_up = reader.read(buffer);
        newer_command.join();
        ASSERT_FALSE(given_up);
        EXPECT_EQ(given_up.error(), (engine::IoError{IoErrorKind::Cancelled, "새 명령이 와서 음원 기다리기를 그만뒀어요"}));
        EXPECT_EQ(reader.stream_position(), 10u);

        // A file that has not appeared yet is not waited for either.
        auto missing = GrowingFileReader::open(dir / "later.bin", StreamState::create(100), MediaTimings{});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind, IoErrorKind::Cancelled);
    }
    // Outside the scope the same read waits for the bytes as before.
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        download.append(5);
    });
    EXPECT_EQ(reader.read(buffer), 5u);
    writer.join();
}

TEST_F(GrowingFile, Seeks) {
    Download download(path, std::nullopt);
    download.append(100);
    auto reader = open_reader(path, download.state());
    EXPECT_EQ(reader.byte_len(), std::nullopt);

    struct Case {
        const char* name;
        std::uint64_t from_pos;
        SeekFrom from;
        std::int64_t offset;
        std::optional<std::uint64_t> lands;  // none: fails with `text`
        const char* text;
    };
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {"from the start", 7, SeekFrom::Start, 40, 40, ""},
        {"beyond the end", 7, SeekFrom::Start, 5000, 5000, ""},
        {"back from the current", 50, SeekFrom::Current, -20, 30, ""},
        {"before the start", 50, SeekFrom::Current, -51, std::nullopt, "파일 앞쪽 밖으로 탐색"},
        {"negative from the start", 50, SeekFrom::Start, -1, std::nullopt, "파일 앞쪽 밖으로 탐색"},
        {"past 64 bits", static_cast<std::uint64_t>(max), SeekFrom::Current, max, std::nullopt,
         "탐색 위치가 64비트 범위를 벗어남"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(reader.seek(SeekFrom::Start, static_cast<std::int64_t>(c.from_pos)), c.from_pos);
        auto landed = reader.seek(c.from, c.offset);
        if (c.lands) {
            EXPECT_EQ(landed, *c.lands);
            EXPECT_EQ(reader.stream_position(), *c.lands);
        } else {
            ASSERT_FALSE(landed);
            EXPECT_EQ(landed.error(), (engine::IoError{IoErrorKind::InvalidInput, c.text}));
            EXPECT_EQ(reader.stream_position(), c.from_pos);
        }
    }

    // With the length unknown, a seek from the end waits for the download to finish.
    std::atomic<bool> finished{false};
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        download.append(20);
        finished = true;
        download.state()->fail();
    });
    auto end = reader.seek(SeekFrom::End, -10);
    EXPECT_TRUE(finished);
    writer.join();
    EXPECT_EQ(end, 110u);
    EXPECT_EQ(reader.stream_length(), 120u);

    // A finished download short of the position reads as the end.
    ASSERT_TRUE(reader.seek(SeekFrom::Start, 500));
    std::vector<std::byte> buffer(8);
    EXPECT_EQ(reader.read(buffer), 0u);
}

TEST_F(GrowingFile, ReadsAheadOnlyWhileTheOutputIsBuffering) {
    MediaTimings timings = quick_timings();
    timings.read_ahead_bytes = 3000;
    // Only a read that reads ahead waits, and only until the bytes are there: a wide limit keeps a
    // slow machine from ending the wait first.
    timings.read_ahead_limit = 30s;

    struct Case {
        const char* name;
        bool on_decoder_thread;  // the thread's playback slot is set
        bool buffering;
        std::uint64_t at_least;  // bytes written when the read returns
    };
    const Case cases[] = {
        {"no playback record", false, true, 1},
        {"output playing", true, false, 1},
        {"output buffering", true, true, 3001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Download download(path, std::nullopt);
        auto reader = open_reader(path, download.state(), timings);
        auto shared = std::make_shared<engine::player::PlaybackShared>();
        shared->buffering = c.buffering;

        std::atomic<bool> done{false};
        std::thread writer([&] {
            std::this_thread::sleep_for(20ms);  // the read must wait to read ahead
            download.append(100);
            // A read that need not read ahead returns on these bytes; only a read that waits for
            // more sees the writer go on, so the count it finds does not depend on scheduling.
            for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(1ms);
            while (!done) {
                download.append(100);
                std::this_thread::sleep_for(3ms);
            }
        });
        std::uint64_t written_then = 0;
        std::thread decoder([&] {
            if (c.on_decoder_thread) engine::set_current_playback(shared);
            std::vector<std::byte> buffer(10);
            auto got = reader.read(buffer);
            written_then = download.state()->written();
            EXPECT_TRUE(got && *got > 0);
        });
        decoder.join();
        done = true;
        writer.join();
        EXPECT_GE(written_then, c.at_least);
        if (!c.buffering || !c.on_decoder_thread) {
            EXPECT_LT(written_then, 3001u);
        }
    }
}

TEST_F(GrowingFile, ReadAheadEndsWhenPrimedOrSeeked) {
    MediaTimings timings = quick_timings();
    timings.read_ahead_bytes = 1'000'000;
    timings.read_ahead_limit = 60s;

    for (bool by_seek : {false, true}) {
        SCOPED_TRACE(by_seek ? "seek" : "primed");
        Download download(path, std::nullopt);
        auto reader = open_reader(path, download.state(), timings);
        auto shared = std::make_shared<engine::player::PlaybackShared>();
        shared->buffering = true;

        std::atomic<bool> returned{false};
        std::thread decoder([&] {
            engine::set_current_playback(shared);
            std::vector<std::byte> buffer(10);
            EXPECT_EQ(reader.read(buffer), 1u);
            returned = true;
        });
        std::this_thread::sleep_for(30ms);
        download.append(1);  // the read's byte: it now reads ahead for a million more
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(returned);
        if (by_seek) {
            shared->seek_generation.fetch_add(1);
        } else {
            shared->buffering = false;
        }
        for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(returned);
        download.state()->fail();  // ends the wait in any case
        decoder.join();
    }
}

TEST(OpenMedia, Locations) {
    test::TempDir dir;
    test::write_file(dir / "plain.wav", "RIFF1234");

    auto plain = engine::open_media(MediaLocation{MediaLocation::File{dir / "plain.wav"}});
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_TRUE((*plain)->is_seekable());
    EXPECT_EQ((*plain)->byte_len(), 8u);
    EXPECT_EQ((*plain)->read_to_string(), "RIFF1234");
    EXPECT_EQ((*plain)->seek(SeekFrom::End, -4), 4u);
    std::array<std::byte, 16> rest{};
    std::array<std::byte, 0> none{};
    const std::span<std::byte> buffers[] = {none, rest};
    EXPECT_EQ((*plain)->read_vectored(buffers), 4u);
    EXPECT_EQ(static_cast<char>(rest[0]), '1');
    EXPECT_EQ((*plain)->seek(SeekFrom::Current, -9).error().text, "파일 앞쪽 밖으로 탐색");

    // A segment opens its inner location.
    MediaLocation segment{MediaLocation::Segment(75, 150, MediaLocation{MediaLocation::File{dir / "plain.wav"}})};
    MediaLocation copy = segment;
    EXPECT_EQ(copy.path(), dir / "plain.wav");
    auto inner = engine::open_media(copy);
    ASSERT_TRUE(inner);
    EXPECT_EQ((*inner)->byte_len(), 8u);

    auto missing = engine::open_media(MediaLocation{MediaLocation::File{dir / "missing.wav"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::Other);
    EXPECT_FALSE(missing.error().text.empty());

    // A whole-buffer read past the end fails instead of returning short.
    auto again = engine::open_media(MediaLocation{MediaLocation::File{dir / "plain.wav"}});
    std::array<std::byte, 9> nine{};
    EXPECT_FALSE((*again)->read_exact(nine));
}

TEST(OpenMedia, StreamFileAppearsLateOrNever) {
    test::TempDir dir;
    const auto path = dir / "late.bin";
    auto state = StreamState::create(4);

    // The download task creates the file a little after the reader starts looking.
    std::thread creator([&] {
        std::this_thread::sleep_for(60ms);
        test::write_file(path, "abcd");
        state->raise_written(4);
        state->fail();
    });
    auto late = engine::open_media(MediaLocation{MediaLocation::Stream{path, state}}, quick_timings());
    creator.join();
    ASSERT_TRUE(late) << late.error().text;
    EXPECT_EQ((*late)->read_to_string(), "abcd");

    // A finished download stops the retries at once; a running one gives up at the limit.
    auto finished = StreamState::create(4);
    finished->fail("취소됐어요");
    auto gone = engine::open_media(MediaLocation{MediaLocation::Stream{dir / "never.bin", finished}},
                                   quick_timings());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, IoErrorKind::Other);
    auto never = engine::open_media(MediaLocation{MediaLocation::Stream{dir / "never.bin", StreamState::create(4)}},
                                    quick_timings());
    EXPECT_FALSE(never);
}

}  // namespace
