#include "output/net/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace veltaro_output::net {

namespace asio = boost::asio;

struct Runtime::Impl {
    explicit Impl(unsigned blocking_threads) : pool(blocking_threads) {}

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool pool;
    std::vector<std::thread> workers;
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(std::max(blocking_threads, 1u))) {
    workers = std::max(workers, 1u);
    impl_->workers.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
    }
}

Runtime::~Runtime() {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    impl_->pool.stop();
    impl_->pool.join();
}

asio::io_context& Runtime::io() noexcept { return impl_->io; }
asio::thread_pool& Runtime::blocking_pool() noexcept { return impl_->pool; }

std::unique_ptr<Runtime> build_runtime() {
    unsigned cpus = std::max(std::thread::hardware_concurrency(), 1u);
    return std::make_unique<Runtime>(cpus, cpus * 2);
}

}  // namespace veltaro_output::net
