#include "platform/directory_access.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vantrel::platform {

namespace {

// Users, Authenticated Users, Everyone, Interactive.
constexpr std::array<std::string_view, 4> kOrdinaryUsers = {"S-1-5-32-545", "S-1-5-11", "S-1-1-0", "S-1-5-4"};

// FILE_WRITE_DATA (add file), FILE_APPEND_DATA (add subdirectory), FILE_WRITE_EA,
// FILE_DELETE_CHILD, FILE_WRITE_ATTRIBUTES, DELETE, WRITE_DAC, WRITE_OWNER, and the
// generic rights that include writing.
constexpr std::uint32_t kWriteRights =
    0x0002 | 0x0004 | 0x0010 | 0x0040 | 0x0100 | 0x00010000 | 0x00040000 | 0x00080000 | 0x40000000 | 0x10000000;

}  // namespace

bool grants_users_write(const std::optional<std::vector<AccessEntry>>& dacl) {
    if (!dacl) {
        return true;
    }
    return std::any_of(dacl->begin(), dacl->end(), [](const AccessEntry& entry) {
        return entry.allow && (entry.mask & kWriteRights) != 0 &&
               std::find(kOrdinaryUsers.begin(), kOrdinaryUsers.end(), entry.sid) != kOrdinaryUsers.end();
    });
}

}  // namespace vantrel::platform
