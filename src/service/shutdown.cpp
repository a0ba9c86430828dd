#include "service/shutdown.hpp"

#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

namespace vantrel::service {

ShutdownChannel::ShutdownChannel(const asio::any_io_executor& executor)
    : signal_(executor, asio::steady_timer::time_point::max()) {}

void ShutdownChannel::send() {
    ++pending_;
    signal_.cancel();
}

asio::awaitable<void> ShutdownChannel::receive() {
    while (pending_ == 0) {
        try {
            co_await signal_.async_wait(asio::use_awaitable);
        } catch (const asio::system_error&) {
            // A send cancels the wait as well; any other cancellation is the receiver's.
            if (pending_ == 0) throw;
        }
    }
    --pending_;
}

void StopRequests::send(StopReason reason) {
    {
        const std::lock_guard lock(mutex_);
        messages_.push_back(reason);
    }
    arrived_.notify_one();
}

StopReason StopRequests::receive() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !messages_.empty(); });
    const StopReason reason = messages_.front();
    messages_.pop_front();
    return reason;
}

}  // namespace vantrel::service
