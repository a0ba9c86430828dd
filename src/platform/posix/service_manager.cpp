#include "platform/service_manager.hpp"

#include <system_error>

#include <unistd.h>

#include "platform/os_error.hpp"

namespace vantrel::platform {

Result<std::unique_ptr<ServiceManager>> open_service_manager() {
    return fail(AgentError::service_management("There is no Windows service control manager on this system"));
}

Result<bool> users_can_replace_program(const std::filesystem::path& path) {
    constexpr auto open_bits = std::filesystem::perms::group_write | std::filesystem::perms::others_write;
    for (const std::filesystem::path& checked : {path, path.parent_path()}) {
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(checked, error);
        if (error) {
            return fail(io_error(error));
        }
        if ((status.permissions() & open_bits) != std::filesystem::perms::none) {
            return true;
        }
    }
    return false;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace vantrel::platform
