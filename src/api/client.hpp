#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/responses.hpp"
#include "common/agent_config.hpp"
#include "common/device_registration.hpp"
#include "errors/agent_error.hpp"
#include "runtime/async.hpp"

namespace vantrel::api {

// Stands in for the registration code wherever a request body is logged.
inline constexpr std::string_view kRegistrationCodeMask = "***";

// The management server client. One is built with the application and shared by
// every task; all members are safe to call concurrently.
//
// Arguments are taken by value: these are coroutines, and a reference would outlive
// the caller's temporary.
class ApiClient {
public:
    // The usual client: curl on `blocking_pool` with the configuration's request
    // timeout. The pause between attempts is the configuration's, unless `retry_delay`
    // gives another (tests).
    ApiClient(asio::thread_pool& blocking_pool, const AgentConfig& config,
              std::optional<std::chrono::milliseconds> retry_delay = std::nullopt);
    // Any transport, for tests and for clients with other HTTP settings.
    ApiClient(const AgentConfig& config, std::shared_ptr<HttpTransport> transport,
              std::optional<std::chrono::milliseconds> retry_delay = std::nullopt);

    // "{server}api/v1/devices/check/", with one slash between the two parts.
    [[nodiscard]] static std::string endpoint_url(std::string_view server_url);

    // POSTs `body` (compact JSON) up to the configured number of attempts, pausing
    // the retry delay between them. Transport failures, 429 and statuses outside
    // 4xx are retried; any other 4xx ends at once. A 2xx response is returned as
    // it came.
    [[nodiscard]] asio::awaitable<Result<HttpResponse>> send_with_retry(std::string url, nlohmann::json body) const;

    // Exchanges a registration code for the device's identity at the server. The
    // code is never logged. Without a custom server URL the default one is used.
    [[nodiscard]] asio::awaitable<Result<RegisterDeviceResponse>> register_device(
        std::string code, std::string device, std::string hostname, std::string mac_address, std::string os_version,
        std::optional<std::string> custom_server_url) const;

    [[nodiscard]] asio::awaitable<Result<DeviceCheckResponse>> check_device(std::string server_url, std::string ident,
                                                                            std::string device, std::string hostname,
                                                                            std::string mac_address,
                                                                            std::string os_version) const;

    // The device check for the current registration. `api_lock` is the
    // application's API lock: it is held from before the request is built until
    // the check returned, so only one check is in flight at a time.
    // `os_version` is the description of the Windows version the application detected.
    [[nodiscard]] asio::awaitable<Result<DeviceCheckResponse>> check_device_status(DeviceRegistration registration,
                                                                                   std::string os_version,
                                                                                   util::AsyncMutex& api_lock) const;

    [[nodiscard]] const std::string& base_url() const { return base_url_; }

private:
    // Sends `body` with retries and returns the answer's text, logged under `banner`
    // and closed by `rule`.
    [[nodiscard]] asio::awaitable<Result<std::string>> exchange(std::string endpoint, nlohmann::json body,
                                                                std::string_view banner, std::string_view rule) const;

    std::string base_url_;
    std::chrono::milliseconds retry_delay_;
    std::uint32_t max_attempts_;
    std::shared_ptr<HttpTransport> transport_;
};

}  // namespace vantrel::api
