#pragma once

#include <string>
#include <string_view>

namespace vantrel::cli {

// The usage text, one line per line, with the program path as it was typed.
[[nodiscard]] std::string help_text(std::string_view prog);

}  // namespace vantrel::cli
