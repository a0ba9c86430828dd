#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vantrel::platform {

int last_os_error() { return errno; }

std::string describe_os_error(int code) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, code);
}

bool is_access_denied_code(int code) { return code == EACCES || code == EPERM; }

}  // namespace vantrel::platform
