#pragma once
// An unbounded multi-producer queue with one asynchronous consumer: a mutex, a deque and a doorbell.
// Closing stops further pushes but keeps what was queued: the consumer still receives every item and
// only then learns that the queue is closed. (Asio's channels drop queued items on close.)

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace veltaro_output::net {

template <typename T>
class AsyncQueue {
public:
    explicit AsyncQueue(boost::asio::any_io_executor executor) : doorbell_(std::move(executor), 1) {}

    // False (and the item is dropped) once the queue is closed. Never blocks.
    bool push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ring();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ring();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // The next item without waiting; nullopt when none is queued.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // The next item, waiting for one; nullopt once the queue is closed and empty.
    // One consumer at a time.
    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    T item = std::move(items_.front());
                    items_.pop_front();
                    co_return item;
                }
                if (closed_) co_return std::nullopt;
            }
            // A ring between the check above and this wait stays in the doorbell's one slot.
            auto [ec] = co_await doorbell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return std::nullopt;  // the wait was cancelled
        }
    }

private:
    void ring() { doorbell_.try_send(boost::system::error_code{}); }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
};

// The next item of `queue`, waiting at most `limit`: nullopt when the time ran out, an empty item
// once the queue is closed and empty. An item taken just as the timer fires is still delivered.
template <typename T>
boost::asio::awaitable<std::optional<std::optional<T>>> pop_within(AsyncQueue<T>& queue,
                                                                    std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto [order, exception, item, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, queue.pop(), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (item) co_return std::optional<std::optional<T>>(std::move(item));
    if (order[0] == 1) co_return std::nullopt;
    co_return std::optional<std::optional<T>>(std::optional<T>{});
}

}  // namespace veltaro_output::net
