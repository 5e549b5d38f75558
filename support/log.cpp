#include "support/log.h"

#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace support {
namespace {

// Readers take their own reference so a sink replaced meanwhile stays alive until they finish.
// A mutex rather than std::atomic<std::shared_ptr>: GCC 12's version unlocks a load with relaxed
// order, which ThreadSanitizer rightly reports as a race with the next exchange.
class SinkSlot {
public:
    std::shared_ptr<LogSink> load() const {
        std::lock_guard lock(mutex_);
        return sink_;
    }
    std::shared_ptr<LogSink> exchange(std::shared_ptr<LogSink> sink) {
        std::lock_guard lock(mutex_);
        sink_.swap(sink);
        return sink;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<LogSink> sink_;
};

SinkSlot& sink_slot() {
    static SinkSlot slot;
    return slot;
}

// A bounded multi-producer queue of fixed-size lines (each slot carries a sequence number that
// tells producers and the consumer whose turn it is). Producers never wait: a full queue drops.
class RealtimeQueue {
public:
    static constexpr std::size_t capacity = 256;  // a power of two

    RealtimeQueue() {
        for (std::size_t i = 0; i < capacity; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
    }

    bool push(LogLevel level, std::string_view target, std::string_view message) noexcept {
        std::size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[pos & (capacity - 1)];
            std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
            auto lag = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(pos);
            if (lag == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    slot.level = level;
                    slot.target = target;
                    slot.length = message.size();
                    std::memcpy(slot.text, message.data(), message.size());
                    slot.sequence.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (lag < 0) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // Consumer side; the caller serialises consumers.
    template <typename Write>
    void drain(Write&& write) {
        for (;;) {
            Slot& slot = slots_[head_ & (capacity - 1)];
            if (slot.sequence.load(std::memory_order_acquire) != head_ + 1) break;
            write(slot.level, slot.target, std::string_view(slot.text, slot.length));
            slot.sequence.store(head_ + capacity, std::memory_order_release);
            ++head_;
        }
    }

    std::uint64_t take_dropped() noexcept { return dropped_.exchange(0, std::memory_order_relaxed); }

private:
    struct Slot {
        std::atomic<std::size_t> sequence{0};
        LogLevel level = LogLevel::Info;
        std::string_view target;
        std::size_t length = 0;
        char text[realtime_log_message_max];
    };

    std::array<Slot, capacity> slots_;
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::size_t head_ = 0;
    std::atomic<std::uint64_t> dropped_{0};
};

// The queue and its logger thread. Built after the sink slot, so it is destroyed (and its thread
// joined) before the slot goes.
class RealtimeLog {
public:
    RealtimeLog() {
        sink_slot();
        sem_init(&doorbell_, 0, 0);
    }
    ~RealtimeLog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        sem_post(&doorbell_);
        if (thread_.joinable()) thread_.join();
        flush();
        sem_destroy(&doorbell_);
    }

    // A line was queued. A semaphore, not a condition variable: posting one takes no lock.
    bool push(LogLevel level, std::string_view target, std::string_view message) noexcept {
        const bool queued = queue_.push(level, target, message);
        sem_post(&doorbell_);
        return queued;
    }

    void start() {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable() && !stopping_) {
            thread_ = std::thread([this] {
                pthread_setname_np(pthread_self(), "realtime-log");
                run();
            });
        }
    }

    // Whether there was anything to write.
    bool flush() {
        std::lock_guard lock(drain_mutex_);
        bool found = false;
        queue_.drain([&](LogLevel level, std::string_view target, std::string_view message) {
            found = true;
            if (log_enabled(level, target)) log_message(level, target, message);
        });
        if (auto dropped = queue_.take_dropped()) {
            found = true;
            log(LogLevel::Warn, "support::log", "실시간 로그 {}줄을 버렸어요", dropped);
        }
        return found;
    }

private:
    // Lines come in bursts (a run of underruns) with long quiet spells between them: the thread
    // looks every 10 ms after a line, less and less often while nothing comes, and once the
    // longest look found nothing it sleeps until the next line, so an idle program does not wake
    // it at all. Even the longest look leaves the queue room for a render thread that logs on
    // every 3 ms period.
    static constexpr std::chrono::milliseconds busy_look{10};
    static constexpr std::chrono::milliseconds idle_look{160};

    void run() {
        std::unique_lock lock(mutex_);
        std::chrono::milliseconds look = busy_look;
        while (!stopping_) {
            lock.unlock();
            const bool found = flush();
            lock.lock();
            if (!found && look == idle_look) {
                lock.unlock();
                sleep_until_a_line();
                lock.lock();
                look = busy_look;
                continue;
            }
            look = found ? busy_look : std::min(look * 2, idle_look);
            wake_.wait_for(lock, look, [this] { return stopping_; });
        }
    }

    void sleep_until_a_line() {
        // Forget the posts of lines already written; one that comes after this is not lost.
        while (sem_trywait(&doorbell_) == 0) {
        }
        if (flush()) return;
        while (sem_wait(&doorbell_) != 0 && errno == EINTR) {
        }
    }

    RealtimeQueue queue_;
    sem_t doorbell_;          // posted for every line pushed, and to stop
    std::mutex mutex_;        // guards stopping_ and the thread handle
    std::mutex drain_mutex_;  // one consumer at a time
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

RealtimeLog& realtime_log() {
    static RealtimeLog instance;
    return instance;
}

// The longest prefix that does not end inside a UTF-8 sequence.
std::string_view whole_characters(std::string_view text) {
    std::size_t end = text.size();
    std::size_t back = 0;
    while (back < 4 && back < end && (static_cast<unsigned char>(text[end - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back == end) return text;
    auto lead = static_cast<unsigned char>(text[end - 1 - back]);
    std::size_t need = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > back + 1) return text.substr(0, end - 1 - back);
    return text;
}

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "TRACE";
}

std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink) {
    return sink_slot().exchange(std::move(sink));
}

bool log_enabled(LogLevel level, std::string_view target) {
    auto sink = sink_slot().load();
    return sink && sink->enabled(level, target);
}

void log_message(LogLevel level, std::string_view target, std::string_view message) {
    if (auto sink = sink_slot().load()) {
        sink->write(level, target, message);
    }
}

void flush_log() {
    flush_realtime_log();
    if (auto sink = sink_slot().load()) sink->flush();
}

void start_realtime_log() { realtime_log().start(); }

void flush_realtime_log() { realtime_log().flush(); }

bool push_realtime_log(LogLevel level, std::string_view target, std::string_view message) noexcept {
    if (message.size() > realtime_log_message_max) message = message.substr(0, realtime_log_message_max);
    return realtime_log().push(level, target, whole_characters(message));
}

}  // namespace support
