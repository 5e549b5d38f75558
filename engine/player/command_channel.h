#pragma once
// An unbounded channel from one sender to one receiver. Dropping the sender closes it; the
// receiver still gets what was queued before it learns that the channel is closed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace engine::player::detail {

// What a receive finds: a message, nothing yet, or a closed and empty channel.
struct Closed {};
struct Empty {};

template <typename T>
using Received = std::variant<T, Empty, Closed>;

template <typename T>
class ChannelState {
public:
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(value));
        }
        doorbell_.notify_one();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        doorbell_.notify_one();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    Received<T> try_receive() {
        std::lock_guard lock(mutex_);
        return take();
    }

    Received<T> receive_for(std::chrono::nanoseconds wait) {
        std::unique_lock lock(mutex_);
        doorbell_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_; });
        return take();
    }

private:
    Received<T> take() {
        if (!queue_.empty()) {
            T value = std::move(queue_.front());
            queue_.pop_front();
            return value;
        }
        if (closed_) return Closed{};
        return Empty{};
    }

    mutable std::mutex mutex_;
    std::condition_variable doorbell_;
    std::deque<T> queue_;
    bool closed_ = false;
};

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { close(); }

    // Whether the message was queued; false once the sender is dropped or closed.
    bool send(T value) {
        if (!state_) return false;
        state_->push(std::move(value));
        return true;
    }

    void close() {
        if (state_) std::exchange(state_, nullptr)->close();
    }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}

    Received<T> try_receive() { return state_->try_receive(); }
    Received<T> receive_for(std::chrono::nanoseconds wait) { return state_->receive_for(wait); }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace engine::player::detail
