#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace vantrel::platform {

VoidResult secure_random_bytes(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(io_error(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace vantrel::platform
