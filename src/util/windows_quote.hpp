#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::util {

// Windows hands a child one command-line string, which the child's C runtime splits
// into words again. These functions build that string so that every argument comes
// back as exactly one word, unchanged, whatever blanks, tabs, quotes or backslashes
// it holds: an interface name such as `Ethernet "x"` or `C:\dir\` must never split
// or lose a character. Text is UTF-8; only ASCII characters are ever touched.

// One argument, quoted by the Microsoft C runtime rules (the ones CommandLineToArgvW
// follows too). Plain words stay as they are.
[[nodiscard]] std::string quote_windows_argument(std::string_view argument);

// The program followed by every argument, separated by single blanks. The program
// word follows the runtime's simpler rule for the first word (everything up to the
// closing quote, backslashes taken literally). Nothing when a word cannot be passed
// faithfully: a NUL character anywhere, a quote in the program name.
[[nodiscard]] std::optional<std::string> windows_command_line(std::string_view program,
                                                              const std::vector<std::string>& args);

// Whether Windows would run `program` through cmd.exe (a .bat or .cmd script), which
// parses the command line by rules of its own, so the quoting above cannot keep
// arguments intact.
[[nodiscard]] bool is_windows_batch_program(std::string_view program);

}  // namespace vantrel::util
