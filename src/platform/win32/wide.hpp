#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

// UTF-16 at the Windows boundary, UTF-8 everywhere else. Invalid sequences become U+FFFD.
[[nodiscard]] std::wstring to_wide(std::string_view utf8);
[[nodiscard]] std::string from_wide(std::wstring_view utf16);

}  // namespace vantrel::platform
