#include "cli/console.hpp"

#include "platform/console.hpp"

namespace vantrel::cli {

void print_result(std::string_view line) { platform::write_stdout(std::string(line) + "\n"); }
void print_hint(std::string_view line) { platform::write_stderr(std::string(line) + "\n"); }

}  // namespace vantrel::cli
