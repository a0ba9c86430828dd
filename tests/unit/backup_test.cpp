#include "registry/backup.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/text.hpp"

namespace vantrel::registry {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(temp_dir_); }

    void register_device() const {
        ASSERT_TRUE(store_.save_device_info("id-1", "dev-1", std::nullopt, "https://m.example/"));
    }

    void write_update_backup(const std::string& name, const std::string& text, std::chrono::hours age) const {
        const auto path = temp_dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
    }

    // The names of the update backups in the temporary directory.
    [[nodiscard]] std::vector<std::string> temp_files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temp_dir_)) {
            if (is_update_backup_name(entry.path().filename())) {
                names.push_back(util::path_to_utf8(entry.path().filename()));
            }
        }
        return names;
    }

    testing::TempDir root_;
    std::filesystem::path temp_dir_ = root_.path() / "tmp";
    DeviceStore store_{root_.path() / "ProgramData"};
    BackupStore backups_{store_, temp_dir_};
};

TEST(BackupNames, TimestampAndUpdateBackupNames) {
    using namespace std::chrono;
    const auto time = sys_days{year{2024} / January / 31} + hours{15} + minutes{45} + seconds{7} + milliseconds{900};
    EXPECT_EQ(backup_timestamp(time), "20240131_154507");
    EXPECT_TRUE(is_update_backup_name("vantrel-msi-backup_20240131_154507.json"));
    EXPECT_FALSE(is_update_backup_name("vantrel-backup_20240131_154507.json"));
    EXPECT_FALSE(is_update_backup_name("vantrel-msi-backup_20240131_154507.json.bak"));
}

TEST_F(BackupTest, BackupOfAMachineWithoutDataIsSixNulls) {
    const auto path = backups_.backup_data().value();
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(vantrel-backup_[0-9]{8}_[0-9]{6}\.json)")))
        << path.filename().string();
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), serialize_storage({}).value());
}

TEST_F(BackupTest, RestoreReplacesEverything) {
    register_device();
    ASSERT_TRUE(store_.save_original_dns_settings("Ethernet", {.is_dhcp = true}));
    const auto backup = backups_.backup_data().value();
    ASSERT_TRUE(store_.clear_all_data());

    ASSERT_TRUE(backups_.restore_data(backup));
    const auto data = store_.load_storage_data().value();
    EXPECT_EQ(data.ident, "id-1");
    EXPECT_TRUE(data.original_dns_settings->contains("Ethernet"));
    EXPECT_TRUE(std::filesystem::exists(backup));
}

TEST_F(BackupTest, RestoreOfAnEmptyObjectLosesTheRegistration) {
    register_device();
    write_update_backup("empty.json", "{}", std::chrono::hours(0));
    ASSERT_TRUE(backups_.restore_data(temp_dir_ / "empty.json"));
    EXPECT_EQ(store_.load_storage_data().value(), StorageData{});
}

TEST_F(BackupTest, RestoreOfAMissingFileChangesNothing) {
    register_device();
    const auto missing = temp_dir_ / "nope.json";
    const auto restored = backups_.restore_data(missing);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(), "Generic error: Backup file not found: " + missing.string());
    EXPECT_EQ(store_.load_storage_data().value().ident, "id-1");
}

TEST_F(BackupTest, RegisteredStartsWithinAnHourMakeOneUpdateBackup) {
    register_device();
    backups_.handle_msi_update();
    ASSERT_EQ(temp_files().size(), 1u);
    // Ten minutes later, under a name the next backup would not overwrite.
    const auto first = temp_dir_ / temp_files()[0];
    const auto aged = temp_dir_ / "vantrel-msi-backup_20200101_000000.json";
    std::filesystem::rename(first, aged);
    std::filesystem::last_write_time(aged, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10));

    testing::LogCapture logs;
    backups_.handle_msi_update();
    EXPECT_THAT(temp_files(), UnorderedElementsAre("vantrel-msi-backup_20200101_000000.json"));
    EXPECT_THAT(logs.messages(),
                Contains("DEBUG vantrel_agent::registry: MSI backup already exists, skipping backup creation"));
}

TEST_F(BackupTest, AnUpdateBackupFromTheFutureIsNotFresh) {
    register_device();
    write_update_backup("vantrel-msi-backup_20990101_000000.json", "{}", -std::chrono::hours(2));
    backups_.handle_msi_update();
    EXPECT_EQ(temp_files().size(), 2u);
}

TEST_F(BackupTest, UnregisteredStartRestoresOverADamagedDataFile) {
    std::filesystem::create_directories(root_.path() / "ProgramData" / "Vantrel");
    std::ofstream(root_.path() / "ProgramData" / "Vantrel" / "device_data.json") << "{broken";
    write_update_backup("vantrel-msi-backup_20240103_000000.json", R"({"ident": "id-1", "device": "d"})",
                        std::chrono::hours(1));
    backups_.handle_msi_update();
    EXPECT_EQ(store_.load_storage_data().value().ident, "id-1");
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(BackupTest, UpdateBackupsOfOrdinaryUsersAreIgnored) {
#ifdef _WIN32
    GTEST_SKIP() << "giving a file to another account needs Linux and root here";
#else
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another account needs root";
    }
    const std::string planted_name = "vantrel-msi-backup_20240103_000000.json";
    write_update_backup(planted_name, R"({"ident": "planted", "device": "d"})", std::chrono::hours(0));
    ASSERT_EQ(::chown((temp_dir_ / planted_name).c_str(), 65534, 65534), 0);
    write_update_backup("vantrel-msi-backup_20240101_000000.json", R"({"ident": "ours", "device": "d"})",
                        std::chrono::hours(48));

    testing::LogCapture logs;
    backups_.handle_msi_update();
    EXPECT_EQ(store_.load_storage_data().value().ident, "ours");
    EXPECT_THAT(temp_files(), UnorderedElementsAre(planted_name));
    EXPECT_THAT(logs.messages(), Contains("WARN vantrel_agent::registry: Ignoring MSI backup file that is not owned "
                                          "by an administrator: " +
                                          util::path_to_utf8(temp_dir_ / planted_name)));

    // Nor does a fresh planted one stand in for a backup of our own.
    backups_.handle_msi_update();
    EXPECT_EQ(temp_files().size(), 2u);
#endif
}

TEST_F(BackupTest, ANameThatCannotBeDecodedIsPassedOver) {
    std::ofstream(temp_dir_ / testing::undecodable_file_name()) << R"({"ident": "x", "device": "d"})";
    if (!std::filesystem::exists(temp_dir_ / testing::undecodable_file_name())) {
        GTEST_SKIP() << "this system cannot hold a name that is not valid Unicode";  // Wine
    }
    write_update_backup("vantrel-msi-backup_20240103_000000.json", R"({"ident": "id-1", "device": "d"})",
                        std::chrono::hours(1));
    backups_.handle_msi_update();
    EXPECT_EQ(store_.load_storage_data().value().ident, "id-1");
}

TEST_F(BackupTest, RegisteredWithOnlyAnOldUpdateBackupMakesANewOne) {
    register_device();
    write_update_backup("vantrel-msi-backup_20200101_000000.json", "{}", std::chrono::hours(2));
    testing::LogCapture logs;
    backups_.handle_msi_update();
    EXPECT_EQ(temp_files().size(), 2u);
    EXPECT_THAT(logs.messages(), Contains(HasSubstr("INFO vantrel_agent::registry: MSI backup created at: ")));
}

TEST_F(BackupTest, UnregisteredStartRestoresTheNewestAndDeletesOnlyIt) {
    const std::string old_text = R"({"ident": "old", "device": "d"})";
    const std::string new_text = R"({"ident": "newest", "device": "d"})";
    write_update_backup("vantrel-msi-backup_20240101_000000.json", old_text, std::chrono::hours(72));
    write_update_backup("vantrel-msi-backup_20240103_000000.json", new_text, std::chrono::hours(24));
    write_update_backup("vantrel-msi-backup_20240102_000000.json", old_text, std::chrono::hours(48));

    testing::LogCapture logs;
    backups_.handle_msi_update();
    EXPECT_EQ(store_.load_storage_data().value().ident, "newest");
    EXPECT_THAT(temp_files(), UnorderedElementsAre("vantrel-msi-backup_20240101_000000.json",
                                                   "vantrel-msi-backup_20240102_000000.json"));
    EXPECT_THAT(logs.messages(),
                Contains("INFO vantrel_agent::registry: ✅ Registration data restored from MSI backup successfully"));
}

TEST_F(BackupTest, UnreadableUpdateBackupIsKept) {
    write_update_backup("vantrel-msi-backup_20240103_000000.json", "not json", std::chrono::hours(1));
    testing::LogCapture logs;
    backups_.handle_msi_update();
    EXPECT_EQ(temp_files().size(), 1u);
    EXPECT_THAT(logs.messages(),
                Contains(HasSubstr("DEBUG vantrel_agent::registry: No MSI backup found or restore failed: ")));
}

TEST_F(BackupTest, NothingToDoWithoutBackupsOrTempDirectory) {
    std::filesystem::remove_all(temp_dir_);
    testing::LogCapture logs;
    backups_.handle_msi_update();
    EXPECT_THAT(logs.messages(),
                Contains("DEBUG vantrel_agent::registry: No MSI backup files found in temp directory"));
}

}  // namespace
}  // namespace vantrel::registry
