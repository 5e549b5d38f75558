#pragma once
// Small coroutine helpers for the network layer and the Core link (Asio; include from .cpp files).
//
// Time limits race the operation against a timer in a parallel group and report which one ended
// first as a value. `a || b` of awaitable_operators is not used: it waits for the first branch that
// succeeds, so an immediate failure of the operation would wait out the whole timer.

#include "output/net/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace veltaro_output::net {

namespace asio = boost::asio;

namespace detail {

template <typename Signature>
struct SignatureTuple;
template <typename... Args>
struct SignatureTuple<void(Args...)> {
    using type = std::tuple<std::decay_t<Args>...>;
};

template <typename Op>
struct DeferredResult;
template <typename Signature, typename Initiation, typename... InitArgs>
struct DeferredResult<asio::deferred_async_operation<Signature, Initiation, InitArgs...>> {
    using type = typename SignatureTuple<Signature>::type;
};

// Drops the group's completion order (first) and the timer's error code (last).
template <typename Tuple, std::size_t... I>
auto middle_of(Tuple&& t, std::index_sequence<I...>) {
    return std::make_tuple(std::get<I + 1>(std::forward<Tuple>(t))...);
}

}  // namespace detail

// The completion arguments of a deferred operation, as a tuple.
template <typename Op>
using DeferredResult = typename detail::DeferredResult<std::decay_t<Op>>::type;

// Runs a deferred operation (`stream.async_read_some(buffer, asio::deferred)`) for at most `limit`.
// Gives its completion arguments, or nullopt when the time ran out first (the operation is then
// cancelled and has ended before this returns).
template <typename Op>
asio::awaitable<std::optional<DeferredResult<Op>>> with_timeout(Op op, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(result)[0] != 0) co_return std::nullopt;
    constexpr auto size = std::tuple_size_v<DeferredResult<Op>>;
    co_return detail::middle_of(std::move(result), std::make_index_sequence<size>{});
}

// Runs a blocking function on the runtime's blocking pool and resumes the caller on its own executor;
// what the function throws is thrown to the caller. One job on the pool and one resumption: a
// coroutine spawned on the pool would take several steps there, each waking a pool thread.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F>;
    constexpr bool gives_nothing = std::is_void_v<R>;
    // The caller's frame outlives the job: it stays suspended until the job resumes it.
    std::exception_ptr failure;
    std::optional<std::conditional_t<gives_nothing, bool, R>> result;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&](auto resume) {
            asio::post(pool, [&, resume = std::move(resume)]() mutable {
                try {
                    if constexpr (gives_nothing) {
                        f();
                        result.emplace(true);
                    } else {
                        result.emplace(f());
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                const auto back = asio::get_associated_executor(resume);
                asio::post(back, std::move(resume));
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!gives_nothing) co_return std::move(*result);
}

// Runs the task on a strand of its own, made from the caller's executor, and resumes the caller
// when it ends. The runtime's io_context has several workers: a task that owns a stream runs so, and
// then every operation of that stream, its timers and their cancellations included, starts and
// completes on one strand.
template <typename T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> task) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

// Blocks the calling thread (never a worker) until the task has run on a strand of the runtime;
// gives its result.
template <typename T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(runtime.io()), std::move(task), asio::use_future).get();
}

}  // namespace veltaro_output::net
