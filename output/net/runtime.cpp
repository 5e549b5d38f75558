#include "output/net/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace veltaro_output::net {

namespace asio = boost::asio;

// Named so that a look at the process (top -H, /proc) tells the two kinds apart.
constexpr const char* kWorkerName = "runtime-worker";
constexpr const char* kBlockingName = "blocking-pool";

struct Runtime::Impl {
    // Hint 1: what a handler posts runs on its own thread after it, and a worker that takes events
    // from the reactor runs them itself instead of waking another worker to take over the wait.
    // Otherwise every timer and every network event costs two wake-ups (measured: the status
    // task's four ticks a second woke two workers each). The other workers are woken for work
    // posted from outside the runtime (the blocking pool's results, pushes from engine threads),
    // and one so woken also takes the wait for the network while the worker that held it is busy
    // with a handler. Locking stays on: any number of workers may run the context.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // The pool starts no threads of its own: ours attach to it. A pool that started its own and
    // then failed on one would wait for the others for ever.
    asio::thread_pool pool{0};
    std::vector<std::thread> workers;
    std::vector<std::thread> blocking;
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : impl_(std::make_unique<Impl>()) {
    workers = std::max(workers, 1u);
    blocking_threads = std::max(blocking_threads, 1u);
    impl_->workers.reserve(workers);
    impl_->blocking.reserve(blocking_threads);
    try {
        for (unsigned i = 0; i < workers; ++i) {
            impl_->workers.emplace_back([io = &impl_->io] {
                pthread_setname_np(pthread_self(), kWorkerName);
                io->run();
            });
        }
        for (unsigned i = 0; i < blocking_threads; ++i) {
            impl_->blocking.emplace_back([pool = &impl_->pool] {
                pthread_setname_np(pthread_self(), kBlockingName);
                pool->attach();
            });
        }
    } catch (...) {
        // Threads that did start must not be destroyed while joinable.
        stop_and_join();
        throw;
    }
}

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() noexcept {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    impl_->pool.stop();
    for (auto& t : impl_->blocking) t.join();
}

asio::io_context& Runtime::io() noexcept { return impl_->io; }
asio::thread_pool& Runtime::blocking_pool() noexcept { return impl_->pool; }

support::Result<std::unique_ptr<Runtime>> build_runtime() {
    unsigned cpus = std::max(std::thread::hardware_concurrency(), 1u);
    try {
        return std::make_unique<Runtime>(cpus, cpus * 2);
    } catch (const std::system_error& e) {
        return support::fail("작업 스레드를 시작하지 못했어요: " + e.code().message());
    }
}

}  // namespace veltaro_output::net
