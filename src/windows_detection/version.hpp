#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "errors/agent_error.hpp"
#include "platform/process.hpp"

namespace vantrel::windows_detection {

// The Windows release the agent runs on, detected once and then copied around.
struct WindowsVersion {
    std::uint32_t major_version = 0;  // 0 off Windows NT
    std::uint32_t build_number = 0;  // 0 off Windows NT
    std::string edition;  // "Pro", "Professional", ...; "Unknown" when not found
    std::string display_version;  // "23H2", or "Build <n>" for builds the table lacks
    std::optional<std::string> install_date;  // "%Y-%m-%d", UTC

    bool operator==(const WindowsVersion&) const = default;
};

// Reads the version query, the edition (PowerShell's product name, else the
// registry's EditionID) and the installation date, and logs the description.
// Only a failed version query is an error (Windows).
//
// PowerShell runs through `tools` as an asynchronous child: the operation yields while
// it runs instead of blocking a thread, and has no time limit of its own. The version
// query and the registry reads are short system calls made inline.
[[nodiscard]] asio::awaitable<Result<WindowsVersion>> detect_windows_version(platform::ToolRunner& tools);

// One line: "Windows 11 | Pro | 23H2 | Build 22631 | Installed: 2023-11-14".
[[nodiscard]] std::string version_description(const WindowsVersion& version);

// The release name of a build number ("23H2"), or "Build <n>".
[[nodiscard]] std::string display_version_for_build(std::uint32_t build);

// The edition out of PowerShell's WindowsProductName ("Windows 10 Pro" gives "Pro");
// nothing when the trimmed output is empty.
[[nodiscard]] std::optional<std::string> edition_from_product_name(std::string_view product_name);

// The edition out of the 512-byte EditionID buffer: UTF-16 (unpaired surrogates
// become U+FFFD), trailing NULs dropped, trimmed; nothing when that leaves no text.
[[nodiscard]] std::optional<std::string> edition_from_registry_buffer(std::u16string_view buffer);

// The UTC date of an InstallDate value; nothing for 0.
[[nodiscard]] std::optional<std::string> install_date_text(std::uint32_t seconds_since_1970);

}  // namespace vantrel::windows_detection
