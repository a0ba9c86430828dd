#include "platform/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/code_page.hpp"
#include "platform/system_paths.hpp"
#include "test_support.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond anything these tests need (Wine starts processes slowly): reaching it
// means something hangs.
constexpr auto kHang = 20s;

#ifdef _WIN32
constexpr bool kLinux = false;
#else
constexpr bool kLinux = true;
#endif

std::string child_program() {
    Result<std::filesystem::path> self = executable_path();
    EXPECT_TRUE(self);
    std::filesystem::path child = self->parent_path() / "vantrel-test-child";
    if (!kLinux) {
        child += ".exe";
    }
    return util::path_to_utf8(child);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds patience = kHang) {
    const auto deadline = Clock::now() + patience;
    while (!predicate()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Linux only: the processes whose parent is this one, and this process's descriptors.
std::string self_pid() {
    std::ifstream stat("/proc/self/stat");
    std::string pid;
    stat >> pid;
    return pid;
}

std::vector<std::string> our_children() {
    const std::string self = self_pid();
    std::vector<std::string> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": comm may hold blanks, so parse after the last ')'.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) children.push_back(entry.path().filename().string() + " " + state);
    }
    return children;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         it != std::filesystem::directory_iterator(); ++it) {
        ++count;
    }
    return count;
}

class ProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto created = util::Runtime::create(2, 2);
        ASSERT_TRUE(created);
        runtime_ = std::move(*created);
    }
    static void TearDownTestSuite() { runtime_.reset(); }

    static Result<ToolOutput> run_child(std::vector<std::string> args) {
        return runtime_->block_on(run_tool(child_program(), std::move(args)));
    }

    static Result<std::unique_ptr<ChildProcess>> spawn_child(std::vector<std::string> args) {
        return spawn(runtime_->executor(), child_program(), std::move(args));
    }

    static inline std::unique_ptr<util::Runtime> runtime_;
};

// ---------------------------------------------------------------------------
// run_tool

TEST_F(ProcessTest, EveryArgumentArrivesAsExactlyOneArgument) {
    const std::vector<std::string> words = {
        "Wi-Fi 2",
        R"(Ethernet "x")",
        R"(C:\dir\)",
        R"(C:\my dir\)",
        R"(\\server\share\\)",
        "Réseau local",
        "日本語",
        "",
        " ",
        "tab\there",
        R"(")",
        R"(\")",
        R"(a\\"b)",
        "127.0.0.1",
        "-Command",
        "Get-NetAdapter | Where-Object {$_.Status -eq 'Up'} | Select-Object -ExpandProperty Name",
    };
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), words.begin(), words.end());
    Result<ToolOutput> ran = run_child(args);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->exit_code, 0);
    std::vector<std::string> received;
    for (const std::string& line : lines_of(ran->stdout_text)) {
        received.push_back(nlohmann::json::parse(line).get<std::string>());
    }
    EXPECT_EQ(received, words) << ran->stdout_text;
    EXPECT_EQ(ran->stderr_text, "");
}

TEST_F(ProcessTest, CapturesTheTwoStreamsApartAndReplacesInvalidUtf8) {
    Result<ToolOutput> ran =
        run_child({"out", R"(to out \xff\xfe, R\xc3\xa9seau)", "err", R"(to err \xc3()", "exit", "3"});
    ASSERT_TRUE(ran) << ran.error().display();
    // Each stream is decoded on its own, from the code page tools write in: UTF-8 on
    // Linux, the console's (OEM) code page on Windows.
    const std::uint32_t code_page = tool_output_code_page();
    EXPECT_EQ(ran->stdout_text, decode_code_page("to out \xff\xfe, R\xc3\xa9seau", code_page));
    EXPECT_EQ(ran->stderr_text, decode_code_page("to err \xc3(", code_page));
    if (code_page == kUtf8CodePage) {
        EXPECT_EQ(ran->stdout_text, "to out \uFFFD\uFFFD, Réseau");
        EXPECT_EQ(ran->stderr_text, "to err \uFFFD(");
    }
    EXPECT_EQ(ran->exit_code, 3);
    EXPECT_FALSE(ran->success());
}

TEST_F(ProcessTest, ReportsTheExitStatus) {
    for (const int code : {0, 1, 128, 255}) {
        Result<ToolOutput> ran = run_child({"exit", std::to_string(code)});
        ASSERT_TRUE(ran) << ran.error().display();
        EXPECT_EQ(ran->exit_code, code);
        EXPECT_EQ(ran->success(), code == 0);
    }
}

TEST_F(ProcessTest, OutputLargerThanAPipeBufferOnBothStreamsDoesNotBlock) {
    // 300 lines of 1000 characters on each stream: more than a pipe holds, so the
    // child finishes only when both are read at once.
    Result<ToolOutput> ran = run_child({"both", "300", std::string(1000, 'x')});
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->stdout_text.size(), 300u * 1001u);
    EXPECT_EQ(ran->stderr_text.size(), 300u * 1001u);
}

TEST_F(ProcessTest, AProgramThatCannotBeStartedIsAnIoError) {
    const std::string missing_path =
        util::path_to_utf8(std::filesystem::path(child_program()).parent_path() / "no-such-program-here");
    for (const std::string& program : {std::string("vantrel-no-such-program"), missing_path}) {
        SCOPED_TRACE(program);
        Result<ToolOutput> ran = runtime_->block_on(run_tool(program, {"x"}));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind(), ErrorKind::Io);
        EXPECT_TRUE(ran.error().os_code()) << ran.error().display();
    }
}

// The process's current directory and PATH, replaced for one test.
class ScopedDirectoryAndPath {
public:
    using Native = std::filesystem::path::string_type;

    ScopedDirectoryAndPath(const std::filesystem::path& directory, const Native& path_value)
        : directory_(std::filesystem::current_path()) {
#ifdef _WIN32
        if (const wchar_t* value = _wgetenv(L"PATH")) path_ = value;
#else
        if (const char* value = std::getenv("PATH")) path_ = value;
#endif
        std::filesystem::current_path(directory);
        set_path(path_value);
    }
    ~ScopedDirectoryAndPath() {
        std::filesystem::current_path(directory_);
        set_path(path_);
    }

private:
    static void set_path(const std::optional<Native>& value) {
#ifdef _WIN32
        // Sets the process environment too, which the program search reads.
        const std::wstring assignment = L"PATH=" + value.value_or(L"");
        _wputenv(assignment.c_str());
#else
        value ? ::setenv("PATH", value->c_str(), 1) : ::unsetenv("PATH");
#endif
    }

    std::filesystem::path directory_;
    std::optional<Native> path_;
};

TEST_F(ProcessTest, ABareNameIsFoundInAbsolutePathEntriesNeverInTheCurrentDirectory) {
    namespace fs = std::filesystem;
    const fs::path name = kLinux ? "vantrel-probe" : "vantrel-probe.exe";
    testing::TempDir work;
    const fs::path tools = work.path() / "tools";
    for (const fs::path& directory : {work.path(), work.path() / "rel", tools}) {
        fs::create_directories(directory);
        fs::copy_file(child_program(), directory / name);
    }
    // An empty entry, "." and a relative one all name the current directory or one
    // below it: a program planted there must not run.
    const fs::path::value_type separator = kLinux ? ':' : ';';
    ScopedDirectoryAndPath::Native path_value;
    for (const fs::path& entry : {fs::path(), fs::path("."), fs::path("rel"), tools}) {
        path_value += entry.native();
        path_value += separator;
    }
    path_value.pop_back();
    const ScopedDirectoryAndPath scope(work.path(), path_value);

    Result<ToolOutput> ran = runtime_->block_on(run_tool("vantrel-probe", {"self"}));
    ASSERT_TRUE(ran) << ran.error().display();
    const std::vector<std::string> lines = lines_of(ran->stdout_text);
    ASSERT_EQ(lines.size(), 1u) << ran->stdout_text;
    EXPECT_TRUE(fs::equivalent(util::path_from_utf8(lines[0]), tools / name)) << lines[0];

    fs::remove(tools / name);
    Result<ToolOutput> missing = runtime_->block_on(run_tool("vantrel-probe", {"self"}));
    ASSERT_FALSE(missing) << missing->stdout_text;
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_EQ(missing.error().os_code(), 2) << missing.error().display();
}

TEST_F(ProcessTest, ATimeLimitAbandonsASlowChildWhichIsStillReaped) {
    const std::size_t descriptors_before = kLinux ? open_descriptors() : 0;
    const auto started = Clock::now();
    std::optional<Result<ToolOutput>> ran =
        runtime_->block_on(util::with_timeout(run_tool(child_program(), {"out", "early", "sleep", "2500"}), 300ms));
    EXPECT_FALSE(ran);
    EXPECT_LT(Clock::now() - started, 2000ms) << "the wait was not abandoned at the limit";
    if (kLinux) {
        // Running on without us, then gone from the process table: reaped, not a zombie.
        EXPECT_EQ(our_children().size(), 1u);
        EXPECT_TRUE(eventually([] { return our_children().empty(); })) << our_children().front();
        EXPECT_EQ(open_descriptors(), descriptors_before);
    }
}

TEST_F(ProcessTest, ConcurrentRunsEachGetTheirOwnOutput) {
    std::vector<std::future<Result<ToolOutput>>> runs;
    for (int i = 0; i < 6; ++i) {
        runs.push_back(asio::co_spawn(
            runtime_->executor(),
            run_tool(child_program(), {"sleep", std::to_string(i * 20), "args", "run " + std::to_string(i)}),
            asio::use_future));
    }
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(runs[i].wait_for(kHang), std::future_status::ready);
        Result<ToolOutput> ran = runs[i].get();
        ASSERT_TRUE(ran) << ran.error().display();
        EXPECT_EQ(lines_of(ran->stdout_text), std::vector<std::string>{"\"run " + std::to_string(i) + "\""});
    }
}

TEST_F(ProcessTest, ChildrenInheritOnlyTheirOwnPipes) {
    if (!kLinux) {
        GTEST_SKIP() << "the child lists its descriptors through /proc";
    }
    // Another child's pipes are open in this process while the second one starts.
    Result<std::unique_ptr<ChildProcess>> other = spawn_child({"sleep", "5000"});
    ASSERT_TRUE(other);
    Result<ToolOutput> ran = run_child({"fds"});
    ASSERT_TRUE(ran) << ran.error().display();
    // 0, 1, 2 and the directory being listed.
    EXPECT_EQ(lines_of(ran->stdout_text).size(), 4u) << ran->stdout_text;
    ASSERT_TRUE((*other)->kill());
}

// ---------------------------------------------------------------------------
// spawn

asio::awaitable<std::vector<std::string>> all_lines(std::unique_ptr<ChildOutput> output) {
    LineReader reader(std::move(output));
    std::vector<std::string> lines;
    for (;;) {
        Result<std::optional<std::string>> line = co_await reader.next_line();
        if (!line || !*line) co_return lines;
        lines.push_back(**line);
    }
}

TEST_F(ProcessTest, SpawnedChildOutputIsReadLineByLineAndItsExitCollected) {
    Result<std::unique_ptr<ChildProcess>> spawned =
        spawn_child({"lines", "3", "30", "err", R"(warn 1\nwarn 2\n)", "sleep", "300", "exit", "7"});
    ASSERT_TRUE(spawned) << spawned.error().display();
    ChildProcess& child = **spawned;
    EXPECT_GT(child.pid(), 0u);
    if (kLinux) {
        EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child.pid())));
    }
    std::future<std::vector<std::string>> out =
        asio::co_spawn(runtime_->executor(), all_lines(child.take_stdout()), asio::use_future);
    std::future<std::vector<std::string>> err =
        asio::co_spawn(runtime_->executor(), all_lines(child.take_stderr()), asio::use_future);
    EXPECT_FALSE(child.take_stdout()) << "a stream is handed out once";

    ASSERT_EQ(out.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(out.get(), (std::vector<std::string>{"line 1", "line 2", "line 3"}));
    ASSERT_EQ(err.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(err.get(), (std::vector<std::string>{"warn 1", "warn 2"}));

    Result<ChildExit> exit = runtime_->block_on(child.wait_exit());
    ASSERT_TRUE(exit) << exit.error().display();
    EXPECT_EQ(exit->code, 7);
    Result<std::optional<ChildExit>> again = child.try_exit();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->code, 7);
}

TEST_F(ProcessTest, ARunningChildCanBeQueriedWaitedForWithALimitAndKilled) {
    Result<std::unique_ptr<ChildProcess>> spawned = spawn_child({"sleep", "10000"});
    ASSERT_TRUE(spawned) << spawned.error().display();
    ChildProcess& child = **spawned;
    const std::string proc_entry = "/proc/" + std::to_string(child.pid());

    Result<std::optional<ChildExit>> running = child.try_exit();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);

    // An abandoned exit wait leaves the child alone.
    std::optional<Result<ChildExit>> limited = runtime_->block_on(util::with_timeout(child.wait_exit(), 100ms));
    EXPECT_FALSE(limited);
    running = child.try_exit();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);

    const auto started = Clock::now();
    ASSERT_TRUE(child.kill());
    Result<ChildExit> exit = runtime_->block_on(child.wait_exit());
    EXPECT_LT(Clock::now() - started, 5000ms);
    ASSERT_TRUE(exit) << exit.error().display();
    // A killed child has no exit code on POSIX; TerminateProcess gives it 1.
    EXPECT_EQ(exit->code, kLinux ? std::nullopt : std::optional<int>(1));
    EXPECT_FALSE(exit->success());
    if (kLinux) {
        EXPECT_FALSE(std::filesystem::exists(proc_entry)) << "waited for but not reaped";
    }

    EXPECT_TRUE(child.kill()) << "killing an ended child is no failure";
    Result<std::optional<ChildExit>> ended = child.try_exit();
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->code, exit->code);
}

TEST_F(ProcessTest, ADroppedChildIsNeitherKilledNorLeftAZombie) {
    Result<std::unique_ptr<ChildProcess>> spawned = spawn_child({"sleep", "400"});
    ASSERT_TRUE(spawned);
    const std::string proc_entry = "/proc/" + std::to_string((*spawned)->pid());
    spawned->reset();
    if (kLinux) {
        EXPECT_TRUE(std::filesystem::exists(proc_entry));
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc_entry); }));
    }
}

// ---------------------------------------------------------------------------
// LineReader, on scripted chunks

class ScriptedOutput final : public ChildOutput {
public:
    explicit ScriptedOutput(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer) override {
        if (chunks_.empty()) co_return std::size_t{0};
        std::string& chunk = chunks_.front();
        if (chunk == "<error>") co_return fail(AgentError::io("broken pipe", 32));
        const std::size_t n = std::min(chunk.size(), buffer.size());
        std::copy_n(chunk.data(), n, buffer.data());
        chunk.erase(0, n);
        if (chunk.empty()) chunks_.pop_front();
        co_return n;
    }

private:
    std::deque<std::string> chunks_;
};

asio::awaitable<std::vector<std::string>> lines_until_end_or_error(std::deque<std::string> chunks, std::size_t buffer) {
    LineReader reader(std::make_unique<ScriptedOutput>(std::move(chunks)), buffer);
    std::vector<std::string> lines;
    for (;;) {
        Result<std::optional<std::string>> line = co_await reader.next_line();
        if (!line) {
            lines.push_back("<error: " + line.error().text() + ">");
            co_return lines;
        }
        if (!*line) co_return lines;
        lines.push_back(**line);
    }
}

TEST(LineReader, SplitsAtLineEndsWhereverTheChunksBreak) {
    struct Case {
        const char* name;
        std::deque<std::string> chunks;
        std::size_t buffer;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"one chunk", {"a\nb\n"}, 8192, {"a", "b"}},
        {"CRLF split between chunks", {"first\r", "\nsecond\r\n"}, 8192, {"first", "second"}},
        {"last line without a line end", {"a\nlast"}, 8192, {"a", "last"}},
        {"empty lines kept", {"\n\r\n\nx\n"}, 8192, {"", "", "", "x"}},
        {"lines longer than the buffer", {"0123456789\nab", "cdefgh\n"}, 4, {"0123456789", "abcdefgh"}},
        {"a lone CR is not a line end", {"a\rb\n"}, 8192, {"a\rb"}},
        {"bytes passed as they are", {"bad \xff\n"}, 8192, {"bad \xff"}},
        {"nothing at all", {}, 8192, {}},
        {"read error after a line", {"ok\npart", "<error>"}, 8192, {"ok", "<error: broken pipe>"}},
    };
    asio::io_context io;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::future<std::vector<std::string>> lines =
            asio::co_spawn(io, lines_until_end_or_error(c.chunks, c.buffer), asio::use_future);
        io.restart();
        io.run();
        EXPECT_EQ(lines.get(), c.lines);
    }
}

}  // namespace
}  // namespace vantrel::platform
