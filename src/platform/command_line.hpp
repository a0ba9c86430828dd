#pragma once

#include <string>
#include <vector>

namespace vantrel::platform {

// The command line as UTF-8 words, the program path first, exactly as it was given.
// On Windows the C runtime has already split it by the Windows rules (wmain).
#ifdef _WIN32
[[nodiscard]] std::vector<std::string> arguments_from(int argc, wchar_t** argv);
#else
[[nodiscard]] std::vector<std::string> arguments_from(int argc, char** argv);
#endif

}  // namespace vantrel::platform
