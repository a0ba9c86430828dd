#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform {

// One entry of a Windows access list, in a form portable code can judge.
struct AccessEntry {
    bool allow = true;
    std::string sid;  // string form, "S-1-5-32-545"
    std::uint32_t mask = 0;

    bool operator==(const AccessEntry&) const = default;
};

// Whether an access list lets ordinary users (Users, Authenticated Users, Everyone,
// Interactive) create or change anything in or under the directory: any write, delete,
// ownership or access-list right, on the directory itself or passed on to what is
// created in it. Nothing (a null DACL) gives everybody everything. Deny entries are not
// weighed: a list that needs them to stay closed is replaced all the same.
[[nodiscard]] bool grants_users_write(const std::optional<std::vector<AccessEntry>>& dacl);

}  // namespace vantrel::platform
