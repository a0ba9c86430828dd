#include "platform/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vantrel::platform {

namespace {

std::mutex g_output_mutex;

void write_all(int fd, std::string_view text) {
    std::lock_guard lock(g_output_mutex);
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a broken console
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void prepare_console() {}

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

}  // namespace vantrel::platform
