// The pipe's hold on its name. Linux: a live server's socket is never taken over, a
// stale one is replaced, anything else at the path is left alone. Windows: the first
// instance claims the name with FILE_FLAG_FIRST_PIPE_INSTANCE (Wine 8 does not enforce
// it, so only the flag is checked there).

#ifdef _WIN32

#include <gtest/gtest.h>

#include "platform/win32/pipe_modes.hpp"

namespace vantrel::platform {
namespace {

TEST(PipeModes, OnlyTheFirstInstanceClaimsTheName) {
    constexpr std::uint32_t kDuplexOverlapped = 0x00000003u | 0x40000000u;
    constexpr std::uint32_t kFirstPipeInstance = 0x00080000u;
    EXPECT_EQ(win32::pipe_open_mode(true), kDuplexOverlapped | kFirstPipeInstance);
    EXPECT_EQ(win32::pipe_open_mode(false), kDuplexOverlapped);
    // Byte type, byte reads and blocking mode are all 0: only PIPE_REJECT_REMOTE_CLIENTS.
    EXPECT_EQ(win32::pipe_type_mode(), 0x00000008u);
}

}  // namespace
}  // namespace vantrel::platform

#else

#include <filesystem>
#include <fstream>

#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "platform/pipe.hpp"
#include "sim_machine.hpp"
#include "test_support.hpp"

namespace vantrel::platform {
namespace {

using testing::test_runtime;

TEST(PipeName, ALiveServerKeepsItsNameAndAStaleSocketIsReplaced) {
    const testing::SimMachine machine("{}");
    const std::string path = pipe_path("held");
    auto first = listen_on_pipe(test_runtime().executor(), "held");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->access_rules(), std::string("mode 0666"));

    auto second = listen_on_pipe(test_runtime().executor(), "held");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().name_taken);
    EXPECT_TRUE(connect_to_pipe(test_runtime().executor(), "held", std::chrono::milliseconds(100)));

    // Gone with its listener: the next server starts clean, and a client finds nobody.
    first->reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    auto nobody = connect_to_pipe(test_runtime().executor(), "held", std::chrono::milliseconds(100));
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().kind, PipeConnectFailure::NotRunning) << nobody.error().error.display();

    // A socket file nobody listens on (a crashed server's) is replaced.
    {
        asio::local::stream_protocol::acceptor stale(test_runtime().io());
        stale.open();
        stale.bind(asio::local::stream_protocol::endpoint(path));
    }
    ASSERT_TRUE(std::filesystem::is_socket(path));
    EXPECT_TRUE(listen_on_pipe(test_runtime().executor(), "held"));
}

TEST(PipeName, AFileThatIsNotASocketIsLeftAlone) {
    const testing::SimMachine machine("{}");
    const std::string path = pipe_path("plain");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "keep";
    auto refused = listen_on_pipe(test_runtime().executor(), "plain");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().name_taken);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

}  // namespace
}  // namespace vantrel::platform

#endif
