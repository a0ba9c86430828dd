#include "platform/command_line.hpp"

#include "platform/win32/wide.hpp"

namespace vantrel::platform {

std::vector<std::string> arguments_from(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.emplace_back(from_wide(argv[i]));
    }
    return args;
}

}  // namespace vantrel::platform
