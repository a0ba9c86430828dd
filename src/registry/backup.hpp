#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "errors/agent_error.hpp"
#include "registry/storage.hpp"

namespace vantrel::registry {

// Copies of the device data file in the temporary directory: manual backups for the
// console commands, and update backups that carry the registration across an installer
// update that removed the data.
class BackupStore {
public:
    explicit BackupStore(DeviceStore store = {}) : store_(std::move(store)) {}
    BackupStore(DeviceStore store, std::filesystem::path temp_directory)
        : store_(std::move(store)), temp_directory_(std::move(temp_directory)) {}

    // Writes vantrel-backup_<UTC time>.json and returns its path.
    [[nodiscard]] Result<std::filesystem::path> backup_data() const;

    // Replaces the whole device data file with the backup's content.
    [[nodiscard]] VoidResult restore_data(const std::filesystem::path& backup) const;

    // Keeps a recent update backup while registered; restores the newest one when the
    // registration is missing. Only update backups owned by LocalSystem or Administrators
    // (root or our own user on Linux) count. Never fails: every problem ends as a log line.
    void handle_msi_update() const;

    // Deletes the update backups that handle_msi_update would restore, so that a
    // registration deliberately removed (revocation, clearing the data) does not come
    // back at the next start. Never fails: every problem ends as a log line.
    void delete_update_backups() const;

private:
    [[nodiscard]] std::filesystem::path temp_directory() const;
    [[nodiscard]] Result<std::filesystem::path> write_copy(std::string_view prefix) const;
    [[nodiscard]] bool is_registered() const;

    DeviceStore store_;
    std::optional<std::filesystem::path> temp_directory_;
};

// %Y%m%d_%H%M%S of a UTC time.
[[nodiscard]] std::string backup_timestamp(std::chrono::system_clock::time_point time);

// Whether a file name is one of the update backups.
[[nodiscard]] bool is_update_backup_name(const std::filesystem::path& file_name);

}  // namespace vantrel::registry
