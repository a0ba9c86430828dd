#include "platform/tool_search.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::platform {
namespace {

struct Case {
    const char* what;
    PathRules rules;
    const char* program;
    ToolSearchPlaces places;
    std::vector<std::string> expected;
};

const ToolSearchPlaces kWindowsPlaces{R"(C:\Program Files\Vantrel)", R"(C:\Windows\system32)", std::nullopt};

TEST(ToolSearch, CandidatesInOrderWithoutTheCurrentDirectory) {
    const Case cases[] = {
        {"own directory, system directory, then PATH; .exe added",
         PathRules::Windows,
         "netsh",
         {R"(C:\Program Files\Vantrel)", R"(C:\Windows\system32)", R"(C:\Tools;D:\bin\)"},
         {R"(C:\Program Files\Vantrel\netsh.exe)", R"(C:\Windows\system32\netsh.exe)", R"(C:\Tools\netsh.exe)",
          R"(D:\bin\netsh.exe)"}},
        {"a name with an extension keeps it",
         PathRules::Windows,
         "dnsproxy.exe",
         kWindowsPlaces,
         {R"(C:\Program Files\Vantrel\dnsproxy.exe)", R"(C:\Windows\system32\dnsproxy.exe)"}},
        {"empty, dot, relative and drive-relative PATH entries are skipped",
         PathRules::Windows,
         "taskkill",
         {"", "", R"(;.;.\bin;bin;\Windows;C:tools;..;C:/Forward/Slashes;\\server\share\tools)"},
         {R"(C:/Forward/Slashes\taskkill.exe)", R"(\\server\share\tools\taskkill.exe)"}},
        {"a quoted PATH entry loses its quotes",
         PathRules::Windows,
         "getmac",
         {"", "", R"("C:\Quoted Dir";"relative")"},
         {R"(C:\Quoted Dir\getmac.exe)"}},
        {"unknown own and system directories are left out",
         PathRules::Windows,
         "powershell",
         {"", "", R"(C:\WINDOWS\System32\WindowsPowerShell\v1.0\)"},
         {R"(C:\WINDOWS\System32\WindowsPowerShell\v1.0\powershell.exe)"}},
        {"PATH only on POSIX; empty, dot and relative entries skipped",
         PathRules::Posix,
         "netsh",
         {"", "", "::.:bin:./x:/opt/sim/winsim:/usr/bin/"},
         {"/opt/sim/winsim/netsh", "/usr/bin/netsh"}},
        {"POSIX adds no extension", PathRules::Posix, "netsh", {"/agent", "", "/bin"}, {"/agent/netsh", "/bin/netsh"}},
        {"a path is not searched for (Windows)", PathRules::Windows, R"(.\netsh.exe)", kWindowsPlaces, {}},
        {"a drive-relative name is not searched for", PathRules::Windows, "C:netsh", kWindowsPlaces, {}},
        {"a path is not searched for (POSIX)", PathRules::Posix, "./netsh", {"", "", "/bin"}, {}},
        {"an empty name finds nothing", PathRules::Posix, "", {"", "", "/bin"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tool_candidates(c.program, c.places, c.rules), c.expected);
    }
}

TEST(ToolSearch, TheFirstExistingCandidateWins) {
    const ToolSearchPlaces places{R"(C:\Agent)", R"(C:\Windows\system32)", R"(.;C:\Tools)"};
    const std::set<std::string> present{R"(C:\Windows\system32\netsh.exe)", R"(C:\Tools\netsh.exe)",
                                        R"(C:\Tools\getmac.exe)", R"(.\taskkill.exe)"};
    const auto exists = [&](const std::string& path) { return present.count(path) > 0; };

    EXPECT_EQ(find_tool("netsh", places, PathRules::Windows, exists), R"(C:\Windows\system32\netsh.exe)");
    EXPECT_EQ(find_tool("getmac", places, PathRules::Windows, exists), R"(C:\Tools\getmac.exe)");
    // Only in the current directory: not found.
    EXPECT_EQ(find_tool("taskkill", places, PathRules::Windows, exists), std::nullopt);
}

}  // namespace
}  // namespace vantrel::platform
