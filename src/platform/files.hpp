#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/agent_error.hpp"
#include "platform/directory_access.hpp"

namespace vantrel::platform {

// Reads a whole file. The file is opened with full sharing, so another process may
// replace, rename or delete it while it is read.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `contents` in one step: the text goes to a temporary file in the
// same directory, is flushed to disk, and is then renamed over `path`. Readers see the
// old file or the new one, never a part; the temporary file, named
// ".<file name>.<process id>-<random>.tmp", never outlives a failure that returns.
[[nodiscard]] VoidResult replace_file(const std::filesystem::path& path, std::string_view contents);

// Whether something exists at `path`; a failure to find out counts as no.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// Creates the directory and any missing parents.
[[nodiscard]] VoidResult create_directories(const std::filesystem::path& path);

[[nodiscard]] VoidResult remove_file(const std::filesystem::path& path);
// Gives a file a new name in the same volume; fails when the new name is taken.
[[nodiscard]] VoidResult rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
[[nodiscard]] VoidResult remove_directory(const std::filesystem::path& path);

// Whether the file's owner is one that ordinary users cannot act as: LocalSystem, the
// Administrators group, TrustedInstaller or the account this process runs as (root or
// this process's user on Linux). A program found in a place where users may create
// files is run only when this holds, so nobody can plant one there for the service.
[[nodiscard]] Result<bool> owned_by_trusted_account(const std::filesystem::path& path);

// What ensure_protected_directory found and did.
struct ProtectedDirectory {
    bool created = false;
    // The directory let ordinary users write in it; unless `not_tightened` says why that
    // failed, its access rights have been replaced.
    bool was_open = false;
    std::optional<AgentError> not_tightened;
};

// Makes sure the directory exists and that ordinary users cannot create or change
// anything in it. On Windows a new directory (missing parents are made plainly) gets a
// descriptor of its own: LocalSystem and Administrators full control, Users read, all
// inherited by what is created inside, nothing inherited from above. An existing one
// keeps its rights unless they let Users, Authenticated Users, Everyone or Interactive
// write, in which case it gets that same descriptor. Elsewhere the directory is only
// created. A failure to create it is the error.
[[nodiscard]] Result<ProtectedDirectory> ensure_protected_directory(const std::filesystem::path& directory);

#ifdef _WIN32
// The directory's access list; nothing for a null DACL (everybody may do everything).
[[nodiscard]] Result<std::optional<std::vector<AccessEntry>>> directory_access_list(
    const std::filesystem::path& directory);
#endif

// An exclusive lock shared by every process that uses the same directory, held until
// the object is destroyed. It leaves nothing behind in the directory, so an empty
// directory can still be removed while or after it is held.
class DirectoryLock {
public:
    virtual ~DirectoryLock() = default;
};

// Blocks until the lock for `directory` is held. The directory exists when it returns:
// another holder may have removed it meanwhile, so it is made (as
// ensure_protected_directory makes it) after the lock is taken.
[[nodiscard]] Result<std::unique_ptr<DirectoryLock>> lock_directory(const std::filesystem::path& directory);

}  // namespace vantrel::platform
