#pragma once

// What the POSIX and the Win32 pipe ends share: exact reads and whole writes on an Asio
// stream (a local socket, a stream_handle). Portable: the stream type comes in as a
// template argument.

#include <span>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/pipe.hpp"

namespace vantrel::platform::detail {

template <typename Stream>
class StreamPipeConnection : public PipeConnection {
public:
    explicit StreamPipeConnection(Stream stream) : stream_(std::move(stream)) {}

    asio::awaitable<std::error_code> read_exact(std::span<unsigned char> buffer) override {
        std::error_code error;
        co_await asio::async_read(stream_, asio::buffer(buffer.data(), buffer.size()),
                                  asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted) {
            throw asio::system_error(error);
        }
        // A Windows pipe whose client has gone reads as "broken pipe": the same end.
        if (error == asio::error::broken_pipe) {
            error = asio::error::eof;
        }
        co_return error;
    }

    asio::awaitable<std::error_code> write_all(std::span<const unsigned char> bytes) override {
        std::error_code error;
        const std::size_t written = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                                               asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted) {
            throw asio::system_error(error);
        }
        if (!error && written < bytes.size()) {
            error = asio::error::broken_pipe;
        }
        co_return error;
    }

    void close() override {
        std::error_code ignored;
        stream_.close(ignored);
    }

protected:
    Stream stream_;
};

}  // namespace vantrel::platform::detail
