#pragma once

// Waiting on a few sockets that a library (c-ares) opened and owns: readiness only,
// never reads or writes.

#include <chrono>
#include <cstdint>
#include <span>

#include "errors/agent_error.hpp"

namespace vantrel::platform {

// The system's own socket handle: SOCKET on Windows, a file descriptor elsewhere.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

struct SocketWatch {
    SocketHandle socket{};
    bool want_read = false;
    bool want_write = false;
    // Filled in by wait_for_sockets.
    bool readable = false;
    bool writable = false;
};

// Makes the socket layer usable by code that opens sockets itself (WSAStartup on
// Windows; nothing elsewhere). Safe to call from any thread, any number of times.
[[nodiscard]] VoidResult ensure_sockets_ready();

// Waits until one of `sockets` is ready as asked or `limit` has passed, and marks
// which ones are ready. Returns how many are; 0 when the limit passed (an
// interrupted wait also counts as 0). With no sockets it simply waits for `limit`.
// A socket closed or in error counts as ready, so its owner finds out.
[[nodiscard]] Result<int> wait_for_sockets(std::span<SocketWatch> sockets, std::chrono::milliseconds limit);

}  // namespace vantrel::platform
