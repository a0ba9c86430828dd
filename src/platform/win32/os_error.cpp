#include "platform/os_error.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "platform/win32/wide.hpp"

namespace vantrel::platform {

int last_os_error() { return static_cast<int>(GetLastError()); }

std::string describe_os_error(int code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = from_wide(std::wstring_view(buffer, length));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
    }
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    if (text.empty()) {
        text = fmt::format("Unknown error {}", code);
    }
    return fmt::format("{} (os error {})", text, code);
}

bool is_access_denied_code(int code) { return code == ERROR_ACCESS_DENIED; }

}  // namespace vantrel::platform
