#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

// Where a tool given by bare name ("netsh") is looked for. Windows' own search
// (CreateProcessW without an application name) tries the current directory before
// the system's, so an administrator running a console command from a folder a user
// can write would run that user's netsh.exe. We resolve the name ourselves, never
// in the current directory, and start the program by its full path. The rules are
// pure text so both platforms' rules are tested on any host.

enum class PathRules { Windows, Posix };

struct ToolSearchPlaces {
    // The running executable's directory; empty when unknown or not searched.
    std::string own_directory;
    // The system directory (GetSystemDirectoryW); empty when unknown or not searched.
    std::string system_directory;
    // The PATH variable as it is; nothing when unset.
    std::optional<std::string> path_variable;
};

// Whether `program` is a bare name to be searched for rather than a path to be used
// as given: it holds no directory separator (nor, on Windows, a drive colon).
[[nodiscard]] bool is_bare_program_name(std::string_view program, PathRules rules);

// The full paths to try for a bare name, in order: the own directory, the system
// directory, then each PATH entry. Directories that are not absolute are skipped, an
// empty PATH entry and "." included: they mean the current directory. On Windows a
// name without an extension gets ".exe" (as CreateProcessW would add it), PATH is
// split at ';' and an entry may be quoted; on POSIX it is split at ':'.
[[nodiscard]] std::vector<std::string> tool_candidates(std::string_view program, const ToolSearchPlaces& places,
                                                       PathRules rules);

// The first candidate that `is_program_file` accepts; nothing when none does.
[[nodiscard]] std::optional<std::string> find_tool(std::string_view program, const ToolSearchPlaces& places,
                                                   PathRules rules,
                                                   const std::function<bool(const std::string&)>& is_program_file);

}  // namespace vantrel::platform
