#include "registry/backup.hpp"

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vantrel::registry {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(temp_dir_); }

    void register_device() const { ASSERT_TRUE(store_.save_device_info("id-1", "dev-1", std::nullopt, "https://m.example/")); }

    void write_update_backup(const std::string& name, const std::string& text, std::chrono::hours age) const {
        const auto path = temp_dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
    }

    [[nodiscard]] std::vector<std::string> temp_files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temp_dir_)) {
            names.push_back(entry.path().filename().string());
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
    backups_.handle_msi_update();
    ASSERT_EQ(temp_files().size(), 1u);
    EXPECT_TRUE(is_update_backup_name(temp_files()[0]));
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
    EXPECT_THAT(logs.messages(), Contains(HasSubstr("DEBUG vantrel_agent::registry: No MSI backup found or restore failed: ")));
}

TEST_F(BackupTest, NothingToDoWithoutBackupsOrTempDirectory) {
    std::filesystem::remove_all(temp_dir_);
    testing::LogCapture logs;
    backups_.handle_msi_update();
    EXPECT_THAT(logs.messages(), Contains("DEBUG vantrel_agent::registry: No MSI backup files found in temp directory"));
}

}  // namespace
}  // namespace vantrel::registry
