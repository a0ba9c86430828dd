#pragma once

// What the POSIX and the Win32 child processes share: reading one output pipe through
// an Asio stream, and waiting for the exit by asking for it and, while the child runs,
// waiting for the system's exit signal. Portable: the platform types come in as
// template arguments.

#include <cstddef>
#include <optional>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace vantrel::platform::detail {

// Our end of an output pipe, on an Asio stream (stream_descriptor, stream_handle).
template <typename Stream>
class StreamChildOutput final : public ChildOutput {
public:
    template <typename Native>
    StreamChildOutput(const asio::any_io_executor& executor, Native native) : stream_(executor, native) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer) override {
        std::error_code error;
        const std::size_t got = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                                 asio::redirect_error(asio::use_awaitable, error));
        // The writer's last handle closed: end of file, or ERROR_BROKEN_PIPE on Windows.
        if (error == asio::error::eof || error == asio::error::broken_pipe) {
            co_return std::size_t{0};
        }
        if (error == asio::error::operation_aborted) {
            throw asio::system_error(error);
        }
        if (error) {
            co_return fail(io_error(error));
        }
        co_return got;
    }

private:
    Stream stream_;
};

// The exit of `child`, once collected. `wait_for_signal()` returns an awaitable of the
// error code of one wait for the system's exit signal; a cancelled wait is rethrown.
template <typename WaitForSignal>
asio::awaitable<Result<ChildExit>> wait_for_exit(ChildProcess& child, WaitForSignal wait_for_signal) {
    for (;;) {
        Result<std::optional<ChildExit>> now = child.try_exit();
        if (!now) {
            co_return fail(std::move(now.error()));
        }
        if (*now) {
            co_return **now;
        }
        const std::error_code error = co_await wait_for_signal();
        if (error == asio::error::operation_aborted) {
            throw asio::system_error(error);
        }
        if (error) {
            co_return fail(io_error(error));
        }
    }
}

}  // namespace vantrel::platform::detail
