#include "net_test_support.h"

#include "output/net/async.h"
#include "output/net/async_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

using namespace veltaro_output::net;
using namespace std::chrono_literals;

TEST(WithTimeout, ReportsTheFirstOutcomeAsAValue) {
    auto task = []() -> asio::awaitable<std::pair<bool, bool>> {
        auto ex = co_await asio::this_coro::executor;
        // An operation that fails at once must not wait out the timer.
        asio::steady_timer quick(ex, 0ms);
        auto start = std::chrono::steady_clock::now();
        auto done = co_await with_timeout(quick.async_wait(asio::deferred), 10s);
        bool finished_early = done.has_value() && std::chrono::steady_clock::now() - start < 5s;
        asio::steady_timer slow(ex, 10s);
        auto timed_out = co_await with_timeout(slow.async_wait(asio::deferred), 10ms);
        co_return std::pair{finished_early, !timed_out.has_value()};
    };
    auto [finished_early, timed_out] = nettest::run_task(task());
    EXPECT_TRUE(finished_early);
    EXPECT_TRUE(timed_out);
}

TEST(AsyncQueue, DeliversWhatWasQueuedBeforeClose) {
    auto built = build_runtime();
    ASSERT_TRUE(built) << built.error().text;
    auto& runtime = *built;
    auto queue = std::make_shared<AsyncQueue<int>>(runtime->io().get_executor());
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([queue, p] {
            for (int i = 0; i < 250; ++i) queue->push(p * 1000 + i);
        });
    }
    auto consume = [](std::shared_ptr<AsyncQueue<int>> queue) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto item = co_await queue->pop()) got.push_back(*item);
        co_return got;
    };
    auto consumer = asio::co_spawn(runtime->io(), consume(queue), asio::use_future);
    for (auto& t : producers) t.join();
    queue->close();
    EXPECT_FALSE(queue->push(-1));
    auto got = consumer.get();
    ASSERT_EQ(got.size(), 1000u);
    // Each producer's items arrive in its own order.
    std::array<int, 4> next{};
    for (int v : got) {
        int p = v / 1000;
        EXPECT_EQ(v % 1000, next[static_cast<std::size_t>(p)]++);
    }
}

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnTheTasksStrand) {
    auto built = build_runtime();
    ASSERT_TRUE(built) << built.error().text;
    auto& runtime = *built;
    auto& pool = runtime->blocking_pool();
    auto task = [](asio::thread_pool& pool) -> asio::awaitable<bool> {
        auto caller = std::this_thread::get_id();
        auto worker = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
        co_await run_blocking(pool, [] {});
        // A job's failure reaches the caller, on the caller's strand.
        bool thrown = false;
        try {
            co_await run_blocking(pool, []() -> int { throw std::runtime_error("job"); });
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        co_return worker != caller && thrown &&
            (co_await asio::this_coro::executor).target<asio::strand<asio::io_context::executor_type>>();
    };
    EXPECT_TRUE(block_on(*runtime, task(pool)));
}

TEST(Runtime, AStreamOwnersTaskRunsOnAStrandOfItsOwnFromAnyWorker) {
    auto runtime = build_runtime().value();
    auto on_strand = []() -> asio::awaitable<bool> {
        co_return (co_await asio::this_coro::executor).target<asio::strand<asio::any_io_executor>>() != nullptr;
    };
    // Started on the io_context itself, as the command loop and the status reporter are.
    auto caller = [&]() -> asio::awaitable<bool> { co_return co_await on_own_strand(on_strand()); };
    EXPECT_TRUE(asio::co_spawn(runtime->io(), caller(), asio::use_future).get());
}

// A handler that waits (a file write the disk holds up) keeps its worker; a job's result from
// the blocking pool still resumes its task on another one.
TEST(Runtime, ABlockingJobsResultResumesItsTaskWhileAWorkerIsHeldUp) {
    Runtime runtime(2, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    asio::post(runtime.io(), [&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    auto task = [](asio::thread_pool& pool) -> asio::awaitable<int> { co_return co_await run_blocking(pool, [] { return 7; }); };
    auto result = asio::co_spawn(runtime.io(), task(runtime.blocking_pool()), asio::use_future);
    const bool resumed = result.wait_for(5s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(result.get(), 7);
}

TEST(Runtime, AThreadThatCannotStartGivesTheSystemsText) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer needs threads of its own";
#else
    // In a child limited to a few threads, building fails part-way: before any thread, among the
    // workers, among the blocking threads. It must give a text, neither crash nor hang.
    const unsigned cpus = std::max(std::thread::hardware_concurrency(), 1u);
    for (unsigned limit : {1u, 1 + cpus / 2, 1 + cpus + cpus / 2}) {
        SCOPED_TRACE(limit);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);
            if (geteuid() == 0 && setuid(65534) != 0) _exit(2);  // root is not held to the limit
            rlimit threads{limit, limit};
            if (setrlimit(RLIMIT_NPROC, &threads) != 0) _exit(2);
            auto runtime = build_runtime();
            _exit(!runtime && !runtime.error().text.empty() ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot limit the threads here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
#endif
}
