#include "platform/files.hpp"

#include <windows.h>
#include <sddl.h>
#include <aclapi.h>

#include <cstdint>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace vantrel::platform {

namespace {

AgentError last_io_error() { return io_error(static_cast<int>(GetLastError())); }

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    [[nodiscard]] HANDLE get() const { return handle_; }
    [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    bool close() {
        const bool ok = !valid() || CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE handle_;
};

Result<void> write_all(HANDLE handle, std::string_view contents) {
    while (!contents.empty()) {
        const auto chunk = static_cast<DWORD>(contents.size() > 0x100000 ? 0x100000 : contents.size());
        DWORD written = 0;
        if (!WriteFile(handle, contents.data(), chunk, &written, nullptr)) {
            return fail(last_io_error());
        }
        contents.remove_prefix(written);
    }
    return {};
}

std::wstring temporary_name(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format(L".{}.{}-{:016x}.tmp", path.filename().wstring(), GetCurrentProcessId(), random());
}

// Virus scanners and indexers open files briefly without delete sharing; a replace
// that meets one of them is worth a few more tries.
bool is_transient_sharing_failure(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

std::uint64_t fnv1a(std::wstring_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const wchar_t c : text) {
        hash ^= static_cast<std::uint16_t>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

class MutexLock final : public DirectoryLock {
public:
    explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}
    ~MutexLock() override {
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }

private:
    HANDLE mutex_;
};

// The mutex is shared by the service (LocalSystem) and elevated console commands;
// nobody else may take it.
HANDLE create_or_open_mutex(const std::wstring& name) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                             &descriptor, nullptr)) {
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
        HANDLE mutex = CreateMutexW(&attributes, FALSE, name.c_str());
        const DWORD error = GetLastError();
        LocalFree(descriptor);
        SetLastError(error);
        if (mutex != nullptr) {
            return mutex;
        }
    }
    if (GetLastError() == ERROR_ACCESS_DENIED) {
        return OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    }
    return nullptr;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return fail(last_io_error());
    }
    std::string contents;
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return fail(last_io_error());
        }
        if (got == 0) break;
        contents.append(buffer, got);
    }
    return contents;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path directory = path.parent_path().empty() ? L"." : path.parent_path();
    const std::filesystem::path temporary = directory / temporary_name(path);
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return fail(last_io_error());
    }
    auto written = write_all(file.get(), contents);
    if (written && !FlushFileBuffers(file.get())) {
        written = fail(last_io_error());
    }
    if (written && !file.close()) {
        written = fail(last_io_error());
    }
    file.close();
    if (written) {
        for (int attempt = 0;; ++attempt) {
            if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                break;
            }
            const DWORD code = GetLastError();
            if (attempt >= 20 || !is_transient_sharing_failure(code)) {
                written = fail(io_error(static_cast<int>(code)));
                break;
            }
            Sleep(50);
        }
    }
    if (!written) {
        DeleteFileW(temporary.c_str());
    }
    return written;
}

bool path_exists(const std::filesystem::path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<void> create_directories(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return fail(io_error(static_cast<int>(ERROR_ALREADY_EXISTS)));
    }
    if (path.has_parent_path() && path.parent_path() != path && path.parent_path() != path.root_path()) {
        if (auto parent = platform::create_directories(path.parent_path()); !parent) {
            return parent;
        }
    }
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail(last_io_error());
    }
    return {};
}

namespace {

// The SID of the account this process runs as; nothing when it cannot be read.
std::vector<BYTE> process_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    const bool read = size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    if (!read) {
        return {};
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const DWORD length = ::GetLengthSid(user->User.Sid);
    const auto* start = static_cast<const BYTE*>(user->User.Sid);
    return std::vector<BYTE>(start, start + length);
}

bool is_trusted_installer(PSID sid) {
    PSID trusted_installer = nullptr;
    if (!::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                  &trusted_installer)) {
        return false;
    }
    const bool same = ::EqualSid(sid, trusted_installer) != FALSE;
    ::LocalFree(trusted_installer);
    return same;
}

}  // namespace

Result<bool> owned_by_trusted_account(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                                 nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        return fail(io_error(static_cast<int>(status)));
    }
    bool trusted = owner != nullptr && (::IsWellKnownSid(owner, WinLocalSystemSid) ||
                                        ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                        is_trusted_installer(owner));
    if (!trusted && owner != nullptr) {
        std::vector<BYTE> self = process_user_sid();
        trusted = !self.empty() && ::EqualSid(owner, self.data()) != FALSE;
    }
    ::LocalFree(descriptor);
    return trusted;
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (!DeleteFileW(path.c_str())) {
        return fail(last_io_error());
    }
    return {};
}

Result<void> remove_directory(const std::filesystem::path& path) {
    if (!RemoveDirectoryW(path.c_str())) {
        return fail(last_io_error());
    }
    return {};
}

Result<std::unique_ptr<DirectoryLock>> lock_directory(const std::filesystem::path& directory) {
    if (auto created = platform::create_directories(directory); !created) {
        return fail(created.error());
    }
    // One name per directory, independent of spelling and letter case.
    std::wstring full(MAX_PATH, L'\0');
    DWORD length = GetFullPathNameW(directory.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length + 1);
        length = GetFullPathNameW(directory.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    full.resize(length == 0 ? 0 : length);
    while (!full.empty() && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    if (!full.empty()) {
        CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
    }
    const std::wstring name = fmt::format(L"Global\\VantrelDeviceData-{:016x}", fnv1a(full));

    HANDLE mutex = create_or_open_mutex(name);
    if (mutex == nullptr) {
        return fail(last_io_error());
    }
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    // An abandoned mutex is ours now; the file is always whole, so there is nothing to repair.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        const DWORD code = GetLastError();
        CloseHandle(mutex);
        return fail(io_error(static_cast<int>(code)));
    }
    return std::unique_ptr<DirectoryLock>(new MutexLock(mutex));
}

}  // namespace vantrel::platform
