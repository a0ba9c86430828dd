#include "platform/console.hpp"

#include <windows.h>

#include <mutex>

namespace vantrel::platform {

namespace {

std::mutex g_output_mutex;

void enable_virtual_terminal(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode)) {
        SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

// WriteFile keeps the bytes as they are: UTF-8 with "\n" line ends, whether the
// handle is a console (code page 65001) or a pipe.
void write_all(DWORD which, std::string_view text) {
    std::lock_guard lock(g_output_mutex);
    HANDLE handle = GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        return;  // a service has no standard output unless it is redirected
    }
    while (!text.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(text.size() > 0x10000 ? 0x10000 : text.size());
        if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

}  // namespace

void prepare_console() {
    SetConsoleOutputCP(CP_UTF8);
    enable_virtual_terminal(STD_OUTPUT_HANDLE);
    enable_virtual_terminal(STD_ERROR_HANDLE);
}

void write_stdout(std::string_view text) { write_all(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_all(STD_ERROR_HANDLE, text); }

}  // namespace vantrel::platform
