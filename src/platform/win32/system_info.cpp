#include "platform/system_info.hpp"

// winsock2 before windows.h, as iphlpapi needs it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cwchar>
#include <memory>
#include <string>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace vantrel::platform {

namespace {

constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const wchar_t* kTcpipInterfacesKey = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr const wchar_t* kTcpip6InterfacesKey =
    L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\";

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
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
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

// GetAdaptersAddresses into a buffer that holds the whole list; the list may grow
// between the calls, so a few rounds settle it. ERROR_NO_DATA is an empty list.
struct AdapterList {
    std::unique_ptr<unsigned char[]> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;

    [[nodiscard]] const IP_ADAPTER_ADDRESSES* first() const {
        return status == ERROR_SUCCESS ? reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()) : nullptr;
    }
};

AdapterList read_adapter_list(ULONG flags) {
    AdapterList list;
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 4 && list.status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        list.buffer = std::make_unique<unsigned char[]>(size);
        list.status = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                           reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.buffer.get()), &size);
    }
    return list;
}

// An address of the adapter's DNS list as text, an IPv6 one with its zone ("%12")
// where it has one, as netsh prints it.
std::string address_text(const SOCKET_ADDRESS& address) {
    if (address.lpSockaddr == nullptr) {
        return {};
    }
    wchar_t text[INET6_ADDRSTRLEN] = {};
    if (address.lpSockaddr->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.lpSockaddr);
        if (InetNtopW(AF_INET, &v4->sin_addr, text, INET6_ADDRSTRLEN) == nullptr) {
            return {};
        }
        return text_of(text);
    }
    if (address.lpSockaddr->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr);
        if (InetNtopW(AF_INET6, &v6->sin6_addr, text, INET6_ADDRSTRLEN) == nullptr) {
            return {};
        }
        std::string result = text_of(text);
        if (v6->sin6_scope_id != 0) {
            result += '%';
            result += std::to_string(v6->sin6_scope_id);
        }
        return result;
    }
    return {};
}

// One string value as UTF-8, whatever string type it was stored as (a REG_MULTI_SZ's
// strings joined with blanks); nothing when it is absent or not a string.
std::optional<std::string> read_string_value(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
        return std::nullopt;
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD read = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &read) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    text.resize(read / sizeof(wchar_t));
    // A string value need not end in NUL; a multi-string is NUL-separated.
    while (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    for (wchar_t& c : text) {
        if (c == L'\0') {
            c = L' ';
        }
    }
    return from_wide(text);
}

class SystemNetworkInfo final : public NetworkInfo {
public:
    Result<std::vector<InterfaceEntry>> interfaces() override {
        constexpr ULONG kFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
        const AdapterList list = read_adapter_list(kFlags);
        std::vector<InterfaceEntry> entries;
        if (list.status == ERROR_NO_DATA) {
            return entries;
        }
        if (list.status != ERROR_SUCCESS) {
            return fail(io_error(static_cast<int>(list.status)));
        }
        for (const IP_ADAPTER_ADDRESSES* adapter = list.first(); adapter != nullptr; adapter = adapter->Next) {
            InterfaceEntry entry;
            entry.name = text_of(adapter->FriendlyName);
            entry.description = text_of(adapter->Description);
            entry.guid = adapter->AdapterName == nullptr ? std::string() : std::string(adapter->AdapterName);
            entry.up = adapter->OperStatus == IfOperStatusUp;
            entry.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            for (const IP_ADAPTER_DNS_SERVER_ADDRESS* server = adapter->FirstDnsServerAddress; server != nullptr;
                 server = server->Next) {
                std::string text = address_text(server->Address);
                if (!text.empty()) {
                    entry.dns_servers.push_back(std::move(text));
                }
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    std::optional<TcpipDnsValues> tcpip_dns_values(const std::string& guid, TcpipKey which) override {
        if (guid.empty()) {
            return std::nullopt;
        }
        const wchar_t* base = which == TcpipKey::Tcpip ? kTcpipInterfacesKey : kTcpip6InterfacesKey;
        const std::wstring path = std::wstring(base) + to_wide(guid);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        TcpipDnsValues values;
        values.name_server = read_string_value(key, L"NameServer");
        values.dhcp_name_server = read_string_value(key, L"DhcpNameServer");
        RegCloseKey(key);
        return values;
    }
};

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
    if (!read_current_version_value(L"EditionID", buffer.data(),
                                    static_cast<DWORD>(kEditionIdUnits * sizeof(char16_t)))) {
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
    constexpr ULONG kFlags =
        GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    const AdapterList list = read_adapter_list(kFlags);
    std::vector<NetworkAdapter> adapters;
    if (list.status == ERROR_NO_DATA) {
        return adapters;
    }
    if (list.status != ERROR_SUCCESS) {
        const int code = static_cast<int>(list.status);
        return fail(io_error(code));
    }
    for (const IP_ADAPTER_ADDRESSES* adapter = list.first(); adapter != nullptr; adapter = adapter->Next) {
        adapters.push_back({.name = text_of(adapter->FriendlyName), .description = text_of(adapter->Description)});
    }
    return adapters;
}

NetworkInfo& system_network_info() {
    static SystemNetworkInfo info;
    return info;
}

}  // namespace vantrel::platform
