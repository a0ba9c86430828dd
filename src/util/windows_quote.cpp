#include "util/windows_quote.hpp"

#include "util/text.hpp"

namespace vantrel::util {

namespace {

bool needs_quotes(std::string_view word) {
    // The runtime splits only at blanks and tabs; newlines and vertical tabs are
    // quoted as well because some other parsers split there.
    return word.empty() || word.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string quote_windows_argument(std::string_view argument) {
    if (!needs_quotes(argument)) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are escapes: double them, then escape the quote.
            quoted.append(backslashes * 2 + 1, '\\');
            quoted.push_back('"');
        } else {
            // Backslashes anywhere else are literal.
            quoted.append(backslashes, '\\');
            quoted.push_back(c);
        }
        backslashes = 0;
    }
    // Trailing backslashes come right before the closing quote, so they are doubled.
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

std::optional<std::string> windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    if (program.empty() || program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string line;
    if (program.find_first_of(" \t") != std::string_view::npos) {
        line.append("\"").append(program).append("\"");
    } else {
        line.append(program);
    }
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        line.push_back(' ');
        line.append(quote_windows_argument(arg));
    }
    return line;
}

bool is_windows_batch_program(std::string_view program) {
    // Windows ignores trailing dots and blanks in file names ("run.bat." is run.bat).
    while (!program.empty() && (program.back() == '.' || program.back() == ' ')) {
        program.remove_suffix(1);
    }
    if (program.size() < 4) {
        return false;
    }
    const std::string extension = ascii_lower(program.substr(program.size() - 4));
    return extension == ".bat" || extension == ".cmd";
}

}  // namespace vantrel::util
