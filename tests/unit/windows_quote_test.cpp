#include "util/windows_quote.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::util {
namespace {

// How the Microsoft C runtime (2008 and later) splits a command line into argv,
// written from its documented rules, so that the quoting is checked against the
// parser that will read it and not against itself.
std::vector<std::string> crt_split(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    // The program word: up to the closing quote, or to the first blank; no escapes.
    std::string program;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') program.push_back(line[i++]);
    }
    words.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string word;
        bool in_quotes = false;
        while (i < line.size()) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word.push_back('"');
                } else if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                    word.push_back('"');
                    ++i;
                } else {
                    in_quotes = !in_quotes;
                }
                ++i;
                continue;
            }
            word.append(backslashes, '\\');
            if (i >= line.size() || (!in_quotes && (line[i] == ' ' || line[i] == '\t'))) break;
            word.push_back(line[i++]);
        }
        words.push_back(word);
    }
    return words;
}

TEST(WindowsQuote, QuotesOnlyWhatTheRuntimeWouldSplitOrUnescape) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"Ethernet", "Ethernet"},
        {"127.0.0.1", "127.0.0.1"},
        {R"(C:\dir\)", R"(C:\dir\)"},  // no quotes around it: backslashes are literal
        {R"(a\\b)", R"(a\\b)"},
        {"", R"("")"},
        {"Wi-Fi 2", R"("Wi-Fi 2")"},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {R"(Ethernet "x")", R"("Ethernet \"x\"")"},
        {R"(")", R"("\"")"},
        {R"(C:\my dir\)", R"("C:\my dir\\")"},  // trailing backslash before the closing quote
        {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
        {R"(a b\"c)", R"("a b\\\"c")"},  // backslash before a quote
        {R"(x\ y)", R"("x\ y")"},  // backslash before anything else stays single
        {"Réseau local", "\"Réseau local\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(quote_windows_argument(c.argument), c.quoted);
    }
}

TEST(WindowsQuote, EveryArgumentComesBackAsExactlyOneWordUnchanged) {
    const std::vector<std::string> args = {
        "interface",
        "ip",
        "set",
        "dns",
        "Wi-Fi 2",
        R"(Ethernet "x")",
        R"(C:\dir\)",
        R"(C:\dir with blank\)",
        "",
        " ",
        "\t",
        R"(\)",
        R"(\\)",
        R"(\")",
        R"(""")",
        R"(a\\\"b)",
        R"(end\\\\)",
        "Réseau",
        "日本語 ネット",
        R"(   leading and trailing   )",
        R"(say "hi" \"there\"\)",
    };
    for (const std::string program : {"netsh", R"(C:\Program Files\Vantrel\dnsproxy.exe)", R"(C:\dir\)"}) {
        SCOPED_TRACE(program);
        std::optional<std::string> line = windows_command_line(program, args);
        ASSERT_TRUE(line);
        std::vector<std::string> expected = {program};
        expected.insert(expected.end(), args.begin(), args.end());
        EXPECT_EQ(crt_split(*line), expected) << *line;
    }
    EXPECT_EQ(windows_command_line("netsh", {}), "netsh");
}

TEST(WindowsQuote, RefusesWordsThatCannotBePassedFaithfully) {
    EXPECT_FALSE(windows_command_line(R"(bad"name)", {"x"}));
    EXPECT_FALSE(windows_command_line("", {"x"}));
    EXPECT_FALSE(windows_command_line("netsh", {std::string("a\0b", 3)}));
    EXPECT_FALSE(windows_command_line(std::string("net\0sh", 6), {}));
}

TEST(WindowsQuote, RecognisesProgramsThatWindowsRunsThroughCmd) {
    for (const char* batch : {"run.bat", "RUN.CMD", R"(C:\x\setup.Bat)", "run.bat.", "run.cmd  "}) {
        EXPECT_TRUE(is_windows_batch_program(batch)) << batch;
    }
    for (const char* program : {"netsh", "netsh.exe", "bat", "x.batch", "cmd", "cmd.exe", ".bat.exe"}) {
        EXPECT_FALSE(is_windows_batch_program(program)) << program;
    }
}

}  // namespace
}  // namespace vantrel::util
