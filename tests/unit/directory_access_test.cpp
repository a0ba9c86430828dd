#include "platform/directory_access.hpp"

#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "test_support.hpp"

namespace vantrel::platform {

void PrintTo(const AccessEntry& entry, std::ostream* out) {
    *out << (entry.allow ? "allow " : "deny ") << entry.sid << " 0x" << std::hex << entry.mask << std::dec;
}

namespace {

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kCreatorOwner = "S-1-3-0";
constexpr std::uint32_t kFullControl = 0x1F01FF;
constexpr std::uint32_t kReadAndExecute = 0x1200A9;
constexpr std::uint32_t kRead = 0x120089;

// What the data directory is given: SYSTEM and Administrators full control, Users read.
const std::vector<AccessEntry> kProtected = {
    {true, kSystem, kFullControl}, {true, kAdministrators, kFullControl}, {true, kUsers, kRead}};

TEST(DirectoryAccess, WhichListsLetOrdinaryUsersWrite) {
    struct Case {
        const char* name;
        std::optional<std::vector<AccessEntry>> dacl;
        bool grants;
    };
    const std::vector<Case> cases = {
        {"the protected descriptor", kProtected, false},
        // ProgramData's own list: Users may add files and folders.
        {"inherited from ProgramData",
         std::vector<AccessEntry>{{true, kSystem, kFullControl},
                                  {true, kAdministrators, kFullControl},
                                  {true, kCreatorOwner, 0x10000000},
                                  {true, kUsers, kReadAndExecute},
                                  {true, kUsers, 0x0002 | 0x0004 | 0x0010 | 0x0100}},
         true},
        {"no access list at all", std::nullopt, true},
        {"an empty list", std::vector<AccessEntry>{}, false},
        {"Everyone generic write", std::vector<AccessEntry>{{true, "S-1-1-0", 0x40000000}}, true},
        {"Authenticated Users may delete", std::vector<AccessEntry>{{true, "S-1-5-11", 0x00010000}}, true},
        {"Interactive may change the list", std::vector<AccessEntry>{{true, "S-1-5-4", 0x00040000}}, true},
        {"Users may only read", std::vector<AccessEntry>{{true, kUsers, kReadAndExecute}}, false},
        {"a deny of Users write", std::vector<AccessEntry>{{false, kUsers, kFullControl}}, false},
        {"another account may write", std::vector<AccessEntry>{{true, "S-1-5-21-1-2-3-1001", kFullControl}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grants_users_write(c.dacl), c.grants);
    }
}

TEST(DirectoryAccess, ANewDirectoryIsMadeWithItsParents) {
    testing::TempDir temp;
    const auto directory = temp.path() / "ProgramData" / "Vantrel";
    const auto made = ensure_protected_directory(directory);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_TRUE(made->created);
    EXPECT_FALSE(made->was_open);
    EXPECT_TRUE(std::filesystem::is_directory(directory));
    const auto again = ensure_protected_directory(directory);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
#ifdef _WIN32
    // Windows gives back kProtected; Wine 8 keeps no descriptor and answers with one made
    // from the Unix mode (SYSTEM and our own account), which is closed to users all the same.
    const auto dacl = directory_access_list(directory);
    ASSERT_TRUE(dacl) << dacl.error().display();
    ASSERT_TRUE(dacl->has_value());
    EXPECT_FALSE(grants_users_write(*dacl)) << ::testing::PrintToString(**dacl);
#endif
}

}  // namespace
}  // namespace vantrel::platform
