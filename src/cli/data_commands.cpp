#include "cli/data_commands.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrel::cli {

namespace {

constexpr std::string_view kRuler = "================================";

}  // namespace

CommandResult DataCommands::backup_data() const {
    log_info(kTarget, "Backing up device registration data...");
    auto path = backups_.backup_data();
    if (!path) {
        log_error(kTarget, "❌ Failed to backup data: {}", path.error().display());
        return command_failed(path.error());
    }
    print_result("✅ Device registration data backed up successfully!");
    print_result(fmt::format("   Backup location: {}", util::path_to_utf8(*path)));
    print_result("   Use this backup to restore data after updates.");
    return {};
}

CommandResult DataCommands::restore_data(const std::optional<std::string>& path) const {
    if (!path) {
        print_hint("❌ Backup file path required");
        print_hint(fmt::format("Usage: {} --restore-data <BACKUP_FILE_PATH>", prog_));
        return command_failed(std::string("Missing backup file path"));
    }
    log_info(kTarget, "Restoring device registration data from: {}", *path);
    if (auto restored = backups_.restore_data(util::path_from_utf8(*path)); !restored) {
        log_error(kTarget, "❌ Failed to restore data: {}", restored.error().display());
        return command_failed(restored.error());
    }
    print_result("✅ Device registration data restored successfully!");
    print_result("   Device registration preserved.");
    return {};
}

CommandResult DataCommands::clear_data() const {
    log_info(kTarget, "Clearing all stored device data...");
    if (auto cleared = store_.clear_all_data(); !cleared) {
        log_error(kTarget, "❌ Failed to clear data: {}", cleared.error().display());
        return command_failed(cleared.error());
    }
    // The update carry-over would otherwise bring the cleared registration back at the next start.
    backups_.delete_update_backups();
    print_result("✅ All stored data cleared successfully!");
    print_result("   Device will need to be re-registered.");
    return {};
}

CommandResult DataCommands::show_saved_dns() const {
    log_info(kTarget, "Showing saved DNS settings...");
    print_result("");
    print_result("📋 Saved Original DNS Settings:");
    print_result(kRuler);
    auto settings = store_.get_all_original_dns_settings();
    if (!settings) {
        log_error(kTarget, "❌ Failed to load DNS settings: {}", settings.error().display());
    } else if (!*settings || (*settings)->empty()) {
        print_result("   No saved DNS settings found");
    } else {
        for (const auto& [name, entry] : **settings) {
            print_result("");
            print_result(fmt::format("   Interface: {}", name));
            print_result(fmt::format("   DHCP: {}", entry.is_dhcp));
            if (!entry.ipv4_dns.empty()) {
                print_result(fmt::format("   IPv4 DNS: {}", util::debug_list(entry.ipv4_dns)));
            }
            if (!entry.ipv6_dns.empty()) {
                print_result(fmt::format("   IPv6 DNS: {}", util::debug_list(entry.ipv6_dns)));
            }
        }
    }
    print_result("");
    print_result(kRuler);
    return {};
}

CommandResult DataCommands::clear_saved_dns() const {
    log_info(kTarget, "Clearing saved DNS settings...");
    if (auto cleared = store_.clear_all_dns_settings(); !cleared) {
        // Reported, but the command itself still succeeds.
        log_error(kTarget, "❌ Failed to clear DNS settings: {}", cleared.error().display());
        return {};
    }
    print_result("✅ All saved DNS settings cleared successfully!");
    print_result("   Original DNS configurations have been removed");
    print_result("   DNS will reset to DHCP next time service stops");
    return {};
}

}  // namespace vantrel::cli
