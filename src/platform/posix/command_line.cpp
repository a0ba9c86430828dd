#include "platform/command_line.hpp"

#include "util/text.hpp"

namespace vantrel::platform {

std::vector<std::string> arguments_from(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.emplace_back(util::to_valid_utf8(argv[i]));
    }
    return args;
}

}  // namespace vantrel::platform
