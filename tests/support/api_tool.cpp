// Runs one device check through the agent's own management server client (curl with
// the built-in settings, VANTREL_CA_FILE included), so end-to-end tests can point it
// at a local HTTPS server, natively or under Wine with Schannel. Logs go to standard
// error; the one JSON result line goes to standard output.
//
//   vantrel-api-tool check <server-url>    {"next": 60, "url": "..."}
//
// A failure is {"error": "<display text>"} with exit code 1.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "common/agent_config.hpp"
#include "tool_main.hpp"

using nlohmann::json;
using namespace vantrel;

namespace {

asio::awaitable<json> check(std::string server_url) {
    const AgentConfig config;
    const api::ApiClient client(testing::tool_context().blocking_pool, config);
    const Result<api::DeviceCheckResponse> answer = co_await client.check_device(
        std::move(server_url), "ident-1", "device-1", "HOST", "00-11-22-33-44-55", "Windows 10");
    if (!answer) {
        co_return json{{"error", answer.error().display()}};
    }
    co_return json{{"next", answer->next}, {"url", answer->url}};
}

asio::awaitable<json> run(std::vector<std::string> args) {
    if (args.size() == 2 && args[0] == "check") {
        co_return co_await check(args[1]);
    }
    co_return json{{"error", "usage: check <server-url>"}};
}

}  // namespace

int main(int argc, char** argv) { return testing::run_test_tool(argc, argv, run); }
