#include "platform/system_paths.hpp"

#include <windows.h>

#include <vector>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace vantrel::platform {

namespace {

// Strict conversion: an unpaired surrogate means the value is not valid Unicode.
std::optional<std::string> strict_utf8(std::wstring_view wide) {
    if (wide.empty()) {
        return std::string();
    }
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::nullopt;
    }
    return from_wide(wide);
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
    const std::wstring wide_name = to_wide(name);
    SetLastError(ERROR_SUCCESS);
    DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (needed == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        return std::string();
    }
    std::vector<wchar_t> buffer(needed);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), needed);
    if (length == 0 || length >= needed) {
        return std::nullopt;
    }
    return strict_utf8(std::wstring_view(buffer.data(), length));
}

std::filesystem::path temp_directory() {
    // GetTempPath2W gives LocalSystem C:\Windows\SystemTemp, which only SYSTEM and
    // Administrators can write; GetTempPathW gives it C:\Windows\Temp, where every user
    // creates files. Systems before that function came in (Windows 10 of 2021 and older)
    // have only the latter.
    using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
    static const auto get_temp_path2 = [] {
        const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        return kernel32 == nullptr
                   ? nullptr
                   : reinterpret_cast<GetTempPath2>(reinterpret_cast<void*>(GetProcAddress(kernel32, "GetTempPath2W")));
    }();
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD length =
        get_temp_path2 != nullptr ? get_temp_path2(MAX_PATH + 1, buffer) : GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH + 1) {
        return std::filesystem::path(L"C:\\Windows\\Temp");
    }
    return std::filesystem::path(std::wstring(buffer, length));
}

Result<std::filesystem::path> executable_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            const int code = last_os_error();
            return fail(io_error(code));
        }
        if (length < buffer.size()) {
            return std::filesystem::path(std::wstring(buffer.data(), length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace vantrel::platform
