#include "runtime/runtime.hpp"

#include <algorithm>
#include <string_view>

#include "util/log.hpp"

namespace vantrel::util {

namespace {

constexpr std::string_view kTarget = "vantrel_agent::util::runtime";

void join_all(std::vector<std::thread>& threads) noexcept {
    for (auto& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace

std::size_t Runtime::default_blocking_threads(std::size_t io_threads) {
    return std::max<std::size_t>(4, 2 * io_threads);
}

Result<std::unique_ptr<Runtime>> Runtime::create() {
    const std::size_t io_threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return create(io_threads, default_blocking_threads(io_threads));
}

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t io_threads, std::size_t blocking_threads) {
    io_threads = std::max<std::size_t>(1, io_threads);
    blocking_threads = std::max<std::size_t>(1, blocking_threads);
    try {
        // When start() fails part way, the destructor stops and joins the threads
        // that did start.
        std::unique_ptr<Runtime> runtime(new Runtime(io_threads));
        runtime->start(io_threads, blocking_threads);
        return Result<std::unique_ptr<Runtime>>(std::move(runtime));
    } catch (const std::exception& error) {
        log_debug(kTarget, "Starting the runtime failed: {}", error.what());
    } catch (...) {
        log_debug(kTarget, "Starting the runtime failed with an unknown exception");
    }
    return fail(AgentError::generic("Failed building the Runtime"));
}

// The pool gets no threads of its own: the runtime's threads attach to it, so a
// failure to create one of them is cleaned up like any other start failure.
Runtime::Runtime(std::size_t io_threads)
    : io_(static_cast<int>(std::min<std::size_t>(io_threads, 0x7fff))),
      keep_running_(io_.get_executor()),
      agent_(asio::make_strand(io_)),
      pool_(0) {}

void Runtime::start(std::size_t io_threads, std::size_t blocking_threads) {
    pool_threads_.reserve(blocking_threads);
    for (std::size_t i = 0; i < blocking_threads; ++i) {
        pool_threads_.emplace_back([this] { pool_.attach(); });
    }
    io_threads_.reserve(io_threads);
    for (std::size_t i = 0; i < io_threads; ++i) {
        io_threads_.emplace_back([this] { run_io_thread(); });
    }
}

void Runtime::run_io_thread() {
    // A handler that throws must not take the whole agent down with it: report it
    // and keep serving. run() returns normally once the io_context is stopped.
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception& error) {
            log_error(kTarget, "A task failed outside its own error handling: {}", error.what());
        } catch (...) {
            log_error(kTarget, "A task failed outside its own error handling with an unknown exception");
        }
    }
}

Runtime::~Runtime() {
    keep_running_.reset();
    io_.stop();
    join_all(io_threads_);
    pool_.stop();
    join_all(pool_threads_);
}

}  // namespace vantrel::util
