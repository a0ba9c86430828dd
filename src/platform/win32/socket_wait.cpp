#include "platform/socket_wait.hpp"

#include <winsock2.h>
#include <windows.h>

#include <thread>

#include "platform/os_error.hpp"

namespace vantrel::platform {

VoidResult ensure_sockets_ready() {
    // One WSAStartup for the life of the process; its counterpart never runs, as
    // sockets may be in use until the very end.
    static const int started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        return fail(io_error(started));
    }
    return {};
}

Result<int> wait_for_sockets(std::span<SocketWatch> sockets, std::chrono::milliseconds limit) {
    for (SocketWatch& watch : sockets) {
        watch.readable = false;
        watch.writable = false;
    }
    const auto wait = limit.count() < 0 ? std::chrono::milliseconds(0) : limit;
    // select refuses an empty set on Windows.
    if (sockets.empty()) {
        std::this_thread::sleep_for(wait);
        return 0;
    }
    if (sockets.size() > FD_SETSIZE) {
        return fail(AgentError::io("too many sockets to wait for"));
    }
    fd_set readers;
    fd_set writers;
    fd_set failed;  // a failed connect shows here, not among the writers
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    FD_ZERO(&failed);
    for (const SocketWatch& watch : sockets) {
        const auto socket = static_cast<SOCKET>(watch.socket);
        if (watch.want_read) {
            FD_SET(socket, &readers);
        }
        if (watch.want_write) {
            FD_SET(socket, &writers);
            FD_SET(socket, &failed);
        }
    }
    timeval timeout{};
    timeout.tv_sec = static_cast<long>(wait.count() / 1000);
    timeout.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
    const int ready = ::select(0, &readers, &writers, &failed, &timeout);
    if (ready == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        return fail(io_error(code));
    }
    int marked = 0;
    for (SocketWatch& watch : sockets) {
        const auto socket = static_cast<SOCKET>(watch.socket);
        watch.readable = watch.want_read && FD_ISSET(socket, &readers) != 0;
        watch.writable = watch.want_write && (FD_ISSET(socket, &writers) != 0 || FD_ISSET(socket, &failed) != 0);
        if (watch.readable || watch.writable) {
            ++marked;
        }
    }
    return marked;
}

}  // namespace vantrel::platform
