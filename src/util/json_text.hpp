#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::util {

// Why a JSON text from outside (the data file, a backup, a server's or a client's
// message) must be refused before it reaches the JSON reader, or nothing.
//
// nlohmann's reader stops at a raw NUL byte even when it is given the text's length:
// "{}" followed by a NUL and anything at all would read as "{}", and the checks for
// repeated keys and types would never see the rest. JSON allows no raw NUL anywhere
// (inside strings it must be escaped), so such a text is refused whole.
[[nodiscard]] std::optional<std::string> json_text_problem(std::string_view text);

}  // namespace vantrel::util
