#include "platform/system_paths.hpp"

#include <cstdlib>

#include "platform/os_error.hpp"

namespace vantrel::platform {

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::filesystem::path temp_directory() {
    if (auto dir = environment_variable("TMPDIR"); dir && !dir->empty()) {
        return *dir;
    }
    return "/tmp";
}

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fail(io_error(ec));
    }
    return path;
}

}  // namespace vantrel::platform
