#include "platform/tool_search.hpp"

#include <utility>

namespace vantrel::platform {

namespace {

bool is_separator(char c, PathRules rules) { return c == '/' || (rules == PathRules::Windows && c == '\\'); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:\dir" and "\\server\share" are absolute on Windows; "\dir" (the current drive)
// and "C:dir" (that drive's current directory) are not.
bool is_absolute_directory(std::string_view directory, PathRules rules) {
    if (rules == PathRules::Posix) {
        return !directory.empty() && directory.front() == '/';
    }
    if (directory.size() >= 3 && is_ascii_letter(directory[0]) && directory[1] == ':' &&
        is_separator(directory[2], rules)) {
        return true;
    }
    return directory.size() >= 2 && is_separator(directory[0], rules) && is_separator(directory[1], rules);
}

std::string joined(std::string_view directory, std::string_view name, PathRules rules) {
    std::string path(directory);
    if (!is_separator(path.back(), rules)) {
        path += rules == PathRules::Windows ? '\\' : '/';
    }
    path += name;
    return path;
}

std::vector<std::string_view> path_entries(std::string_view value, PathRules rules) {
    const char delimiter = rules == PathRules::Windows ? ';' : ':';
    std::vector<std::string_view> entries;
    for (;;) {
        const std::size_t end = value.find(delimiter);
        std::string_view entry = value.substr(0, end);
        // Windows users quote entries that hold a ';' or blanks; the quotes are not part
        // of the directory.
        if (rules == PathRules::Windows && entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
            entry = entry.substr(1, entry.size() - 2);
        }
        entries.push_back(entry);
        if (end == std::string_view::npos) {
            return entries;
        }
        value.remove_prefix(end + 1);
    }
}

}  // namespace

bool is_bare_program_name(std::string_view program, PathRules rules) {
    if (program.empty()) {
        return false;
    }
    for (const char c : program) {
        if (is_separator(c, rules) || (rules == PathRules::Windows && c == ':')) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> tool_candidates(std::string_view program, const ToolSearchPlaces& places, PathRules rules) {
    std::vector<std::string> candidates;
    if (!is_bare_program_name(program, rules)) {
        return candidates;
    }
    std::string name(program);
    if (rules == PathRules::Windows && name.find('.') == std::string::npos) {
        name += ".exe";
    }
    std::vector<std::string_view> directories{places.own_directory, places.system_directory};
    if (places.path_variable) {
        for (const std::string_view entry : path_entries(*places.path_variable, rules)) {
            directories.push_back(entry);
        }
    }
    for (const std::string_view directory : directories) {
        if (is_absolute_directory(directory, rules)) {
            candidates.push_back(joined(directory, name, rules));
        }
    }
    return candidates;
}

std::optional<std::string> find_tool(std::string_view program, const ToolSearchPlaces& places, PathRules rules,
                                     const std::function<bool(const std::string&)>& is_program_file) {
    for (std::string& candidate : tool_candidates(program, places, rules)) {
        if (is_program_file(candidate)) {
            return std::move(candidate);
        }
    }
    return std::nullopt;
}

}  // namespace vantrel::platform
