#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/console.hpp"
#include "registry/backup.hpp"
#include "registry/storage.hpp"

namespace vantrel::cli {

// The console commands that maintain the device data file. They run to completion in
// the console process, next to a service that may use the same file.
class DataCommands {
public:
    explicit DataCommands(std::string prog, registry::DeviceStore store = {},
                          registry::BackupStore backups = registry::BackupStore())
        : prog_(std::move(prog)), store_(std::move(store)), backups_(std::move(backups)) {}

    [[nodiscard]] CommandResult backup_data() const;
    [[nodiscard]] CommandResult restore_data(const std::optional<std::string>& path) const;
    [[nodiscard]] CommandResult clear_data() const;
    [[nodiscard]] CommandResult show_saved_dns() const;
    [[nodiscard]] CommandResult clear_saved_dns() const;

private:
    std::string prog_;
    registry::DeviceStore store_;
    registry::BackupStore backups_;
};

}  // namespace vantrel::cli
