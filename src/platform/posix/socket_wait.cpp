#include "platform/socket_wait.hpp"

#include <poll.h>

#include <cerrno>
#include <vector>

#include "platform/os_error.hpp"

namespace vantrel::platform {

VoidResult ensure_sockets_ready() { return {}; }

Result<int> wait_for_sockets(std::span<SocketWatch> sockets, std::chrono::milliseconds limit) {
    // poll rather than select: a descriptor number above FD_SETSIZE is no problem.
    std::vector<pollfd> polled;
    polled.reserve(sockets.size());
    for (SocketWatch& watch : sockets) {
        watch.readable = false;
        watch.writable = false;
        pollfd entry{};
        entry.fd = watch.socket;
        entry.events = static_cast<short>((watch.want_read ? POLLIN : 0) | (watch.want_write ? POLLOUT : 0));
        polled.push_back(entry);
    }
    const int timeout = limit.count() < 0 ? 0 : static_cast<int>(limit.count());
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0) {
        const int code = last_os_error();
        if (code == EINTR) {
            return 0;
        }
        return fail(io_error(code));
    }
    int marked = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const short seen = polled[i].revents;
        const bool broken = (seen & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        sockets[i].readable = sockets[i].want_read && ((seen & POLLIN) != 0 || broken);
        sockets[i].writable = sockets[i].want_write && ((seen & POLLOUT) != 0 || broken);
        if (sockets[i].readable || sockets[i].writable) {
            ++marked;
        }
    }
    return marked;
}

}  // namespace vantrel::platform
