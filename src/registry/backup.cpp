#include "registry/backup.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/system_paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrel::registry {

namespace {

constexpr std::string_view kTarget = "vantrel_agent::registry";
constexpr std::string_view kManualPrefix = "vantrel-backup_";
constexpr std::string_view kUpdatePrefix = "vantrel-msi-backup_";
constexpr auto kUpdateBackupFreshFor = std::chrono::seconds(3600);

struct UpdateBackup {
    std::filesystem::path path;
    std::filesystem::file_time_type written;
};

// Update backups in the directory that a trusted account wrote, newest first. An
// unreadable directory holds none; a name that cannot be decoded is not one of ours.
// The temporary directory may be one where any user can create files, so a backup of
// anyone else is never taken: restoring it would set the management server and the
// DNS upstream.
std::vector<UpdateBackup> list_update_backups(const std::filesystem::path& directory) {
    std::vector<UpdateBackup> backups;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_update_backup_name(it->path().filename())) continue;
        std::error_code time_ec;
        const auto written = it->last_write_time(time_ec);
        if (time_ec) continue;
        const Result<bool> trusted = platform::owned_by_trusted_account(it->path());
        if (!trusted || !*trusted) {
            log_warn(kTarget, "Ignoring MSI backup file that is not owned by an administrator: {}",
                     util::path_to_utf8(it->path()));
            continue;
        }
        backups.push_back({it->path(), written});
    }
    std::sort(backups.begin(), backups.end(),
              [](const UpdateBackup& a, const UpdateBackup& b) { return a.written > b.written; });
    return backups;
}

// Written less than an hour ago. A time in the future is no proof of anything recent.
bool is_fresh(std::filesystem::file_time_type written) {
    const auto now = std::filesystem::file_time_type::clock::now();
    return written <= now && now - written < kUpdateBackupFreshFor;
}

void delete_backup(const std::filesystem::path& path) {
    if (auto removed = platform::remove_file(path); !removed) {
        log_warn(kTarget, "Failed to clean up MSI backup file: {}", removed.error().display());
    }
}

}  // namespace

std::string backup_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss clock{seconds - day};
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

bool is_update_backup_name(const std::filesystem::path& file_name) {
    std::string name;
    try {
        name = util::path_to_utf8(file_name);
    } catch (const std::exception&) {
        return false;  // not valid Unicode
    }
    return util::is_valid_utf8(name) && name.starts_with(kUpdatePrefix) && name.ends_with(".json");
}

std::filesystem::path BackupStore::temp_directory() const {
    return temp_directory_ ? *temp_directory_ : platform::temp_directory();
}

Result<std::filesystem::path> BackupStore::write_copy(std::string_view prefix) const {
    auto data = store_.load_storage_data();
    if (!data) {
        return fail(data.error());
    }
    const std::filesystem::path path =
        temp_directory() /
        util::path_from_utf8(fmt::format("{}{}.json", prefix, backup_timestamp(std::chrono::system_clock::now())));
    auto text = serialize_storage(*data);
    if (!text) {
        return fail(text.error());
    }
    if (auto written = platform::replace_file(path, *text); !written) {
        return fail(written.error());
    }
    return path;
}

Result<std::filesystem::path> BackupStore::backup_data() const {
    auto path = write_copy(kManualPrefix);
    if (path) {
        log_info(kTarget, "Device registration data backed up to: {}", util::path_to_utf8(*path));
    }
    return path;
}

VoidResult BackupStore::restore_data(const std::filesystem::path& backup) const {
    const std::string shown = util::path_to_utf8(backup);
    if (!platform::path_exists(backup)) {
        return fail(AgentError::generic(fmt::format("Backup file not found: {}", shown)));
    }
    auto text = platform::read_file(backup);
    if (!text) {
        return fail(text.error());
    }
    if (!util::is_valid_utf8(*text)) {
        return fail(AgentError::io(std::string(kNotUtf8Text)));
    }
    auto data = parse_storage(*text);
    if (!data) {
        return fail(data.error());
    }
    if (auto saved = store_.save_storage_data(*data); !saved) {
        return saved;
    }
    log_info(kTarget, "Device registration data restored from: {}", shown);
    return {};
}

void BackupStore::delete_update_backups() const {
    for (const UpdateBackup& backup : list_update_backups(temp_directory())) {
        if (auto removed = platform::remove_file(backup.path); removed) {
            log_info(kTarget, "Deleted MSI backup file: {}", util::path_to_utf8(backup.path));
        } else {
            log_warn(kTarget, "Failed to delete MSI backup file {}: {}", util::path_to_utf8(backup.path),
                     removed.error().display());
        }
    }
}

bool BackupStore::is_registered() const {
    const auto data = store_.load_storage_data();
    return data && data->ident && data->device;
}

void BackupStore::handle_msi_update() const {
    log_info(kTarget, "Checking for MSI update scenario...");
    const std::filesystem::path directory = temp_directory();

    if (is_registered()) {
        const auto backups = list_update_backups(directory);
        if (std::any_of(backups.begin(), backups.end(), [](const UpdateBackup& b) { return is_fresh(b.written); })) {
            log_debug(kTarget, "MSI backup already exists, skipping backup creation");
            return;
        }
        log_info(kTarget, "Registration data found, creating MSI backup for update protection");
        if (auto path = write_copy(kUpdatePrefix); path) {
            log_info(kTarget, "MSI backup created at: {}", util::path_to_utf8(*path));
        } else {
            log_warn(kTarget, "Failed to create MSI backup: {}", path.error().display());
        }
        return;
    }

    log_info(kTarget, "No registration data found, checking for MSI backup");
    const auto backups = list_update_backups(directory);
    if (backups.empty()) {
        log_debug(kTarget, "No MSI backup files found in temp directory");
        return;
    }
    const std::filesystem::path& newest = backups.front().path;
    log_info(kTarget, "Found MSI backup file: {}", util::path_to_utf8(newest));
    if (is_registered()) {
        log_info(kTarget, "Current registration data is complete, keeping existing data");
        delete_backup(newest);
        return;
    }
    log_info(kTarget, "Current registration data is missing, restoring from MSI backup");
    if (auto restored = restore_data(newest); restored) {
        log_info(kTarget, "✅ Registration data restored from MSI backup successfully");
        delete_backup(newest);
    } else {
        log_debug(kTarget, "No MSI backup found or restore failed: {}", restored.error().display());
    }
}

}  // namespace vantrel::registry
