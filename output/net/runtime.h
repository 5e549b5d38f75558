#pragma once
// The asynchronous runtime: one io_context run by one worker thread per logical processor, and a
// thread pool for blocking work (player calls, discovery, every file-system call of the link). A
// handler that blocks on a worker holds every timer and socket of the program, so nothing that may
// wait for a disk, a console or a lock runs on a worker. Asio stays out of this header so the
// program shell can build and hold a runtime without compiling Asio.

#include "support/error.h"

#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace veltaro_output::net {

class Runtime {
public:
    // Throws std::system_error when a thread cannot be started; the threads already started are
    // stopped and joined first.
    Runtime(unsigned workers, unsigned blocking_threads);
    // Stops the workers and the pool and joins their threads; unfinished tasks are dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() noexcept;
    boost::asio::thread_pool& blocking_pool() noexcept;

private:
    void stop_and_join() noexcept;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One worker per logical processor (at least one) and a blocking pool of twice that; when a thread
// cannot be started, a failure that says so with the system's text.
support::Result<std::unique_ptr<Runtime>> build_runtime();

}  // namespace veltaro_output::net
