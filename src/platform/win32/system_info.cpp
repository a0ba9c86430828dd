#include "platform/system_info.hpp"

// winsock2 before windows.h, as iphlpapi needs it.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cwchar>
#include <memory>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace vantrel::platform {

namespace {

constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Reads one value of the CurrentVersion key into `buffer`, whatever its type. The key
// is opened for this one value and closed again. False when it cannot be read or does
// not fit.
bool read_current_version_value(const wchar_t* value_name, void* buffer, DWORD capacity) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD size = capacity;
    const LSTATUS status = RegQueryValueExW(key, value_name, nullptr, nullptr, static_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// UTF-16 to UTF-8 that refuses unpaired surrogates instead of replacing them.
Result<std::string> strict_from_wide(std::wstring_view text) {
    if (text.empty()) {
        return std::string();
    }
    const int length = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        const int code = static_cast<int>(GetLastError());
        return fail(AgentError::windows(describe_os_error(code), code));
    }
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

std::string text_of(const wchar_t* text) {
    if (text == nullptr) {
        return {};
    }
    return from_wide(std::wstring_view(text, std::wcslen(text)));
}

}  // namespace

Result<OsVersion> query_os_version() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // Deprecated, and honest only to programs whose manifest declares Windows 10;
    // the agent's manifest does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const BOOL ok = GetVersionExW(&info);
#pragma GCC diagnostic pop
    if (!ok) {
        const int code = static_cast<int>(GetLastError());
        return fail(AgentError::windows(describe_os_error(code), code));
    }
    return OsVersion{.platform_id = info.dwPlatformId, .major = info.dwMajorVersion, .build = info.dwBuildNumber};
}

std::optional<std::u16string> read_edition_id() {
    std::u16string buffer(kEditionIdUnits, u'\0');
    if (!read_current_version_value(L"EditionID", buffer.data(), static_cast<DWORD>(kEditionIdUnits * sizeof(char16_t)))) {
        return std::nullopt;
    }
    return buffer;
}

std::optional<std::uint32_t> read_install_date() {
    std::uint32_t seconds = 0;
    if (!read_current_version_value(L"InstallDate", &seconds, sizeof seconds)) {
        return std::nullopt;
    }
    return seconds;
}

Result<std::string> computer_name() {
    // The first call only reports the size the name needs, terminator included.
    DWORD size = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
        const int code = static_cast<int>(GetLastError());
        return fail(io_error(code));
    }
    name.resize(size);
    return strict_from_wide(name);
}

Result<std::vector<NetworkAdapter>> network_adapters() {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                             GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::unique_ptr<unsigned char[]> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the calls; a few rounds settle it.
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer = std::make_unique<unsigned char[]>(size);
        status = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    }
    std::vector<NetworkAdapter> adapters;
    if (status == ERROR_NO_DATA) {
        return adapters;
    }
    if (status != ERROR_SUCCESS) {
        const int code = static_cast<int>(status);
        return fail(io_error(code));
    }
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter != nullptr;
         adapter = adapter->Next) {
        adapters.push_back({.name = text_of(adapter->FriendlyName), .description = text_of(adapter->Description)});
    }
    return adapters;
}

}  // namespace vantrel::platform
