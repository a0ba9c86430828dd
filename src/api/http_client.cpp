#include "api/http_client.hpp"

#include <atomic>
#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "runtime/async.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrel::api {

namespace {

constexpr std::string_view kTarget = "vantrel_agent::api::http_client";

// curl_global_init is not thread-safe in the curl we ship, so it runs once, under
// the guarantee of a function-local static, before the first transfer.
CURLcode global_init_result() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    return result;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything one transfer's callbacks touch. Callbacks are C functions: nothing
// may throw out of them.
struct Transfer {
    const std::atomic<bool>* abandoned = nullptr;
    std::string body;
    // Status of the header block being received, and whether that block is the
    // final answer (not an interim 1xx, not a redirect curl is about to follow).
    std::uint16_t block_status = 0;
    bool block_has_location = false;
    bool final_headers_seen = false;
    bool out_of_memory = false;
};

bool is_followed_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (util::starts_with_ignoring_case(line, "HTTP/")) {
        // "HTTP/1.1 200 OK": a new header block begins.
        transfer->final_headers_seen = false;
        transfer->block_has_location = false;
        transfer->block_status = 0;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4) {
            unsigned status = 0;
            for (std::size_t i = space + 1; i < space + 4; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
                    status = 0;
                    break;
                }
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
            }
            transfer->block_status = static_cast<std::uint16_t>(status);
        }
    } else if (util::starts_with_ignoring_case(line, "location:")) {
        transfer->block_has_location = true;
    } else if (line == "\r\n" || line == "\n") {
        const std::uint16_t status = transfer->block_status;
        transfer->final_headers_seen = status >= 200 && !(is_followed_redirect(status) && transfer->block_has_location);
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->abandoned->load()) {
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    try {
        transfer->body.append(data, size * count);
    } catch (...) {
        transfer->out_of_memory = true;
        return 0;
    }
    return size * count;
}

// curl calls this about once a second even while nothing arrives, so an abandoned
// transfer gives its pool thread back quickly.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<const Transfer*>(user);
    return transfer->abandoned->load() ? 1 : 0;
}

HttpFailure facts_of(CURLcode code) {
    HttpFailure facts;
    facts.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    facts.connect_failed =
        code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
    return facts;
}

std::string describe(CURLcode code, const char* detail) {
    const std::string_view summary = curl_easy_strerror(code);
    const std::string_view specific = detail;
    if (specific.empty() || specific == summary) {
        return std::string(summary);
    }
    std::string_view trimmed = specific;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
        trimmed.remove_suffix(1);
    }
    return fmt::format("{}: {}", summary, trimmed);
}

Result<HttpResponse> perform_post(const std::string& url, const std::string& body, const HttpClientOptions& options,
                                  const std::atomic<bool>& abandoned) {
    if (const CURLcode init = global_init_result(); init != CURLE_OK) {
        return fail(AgentError::api(fmt::format("failed to initialise the HTTP client: {}", curl_easy_strerror(init))));
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return fail(AgentError::api("failed to create an HTTP transfer"));
    }
    // Content-Type is the only header of our own. "Expect:" keeps curl from pausing
    // for a 100-continue on larger bodies.
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const char* line : {"Content-Type: application/json", "Expect:"}) {
        curl_slist* extended = curl_slist_append(headers.get(), line);
        if (extended == nullptr) {
            return fail(AgentError::api("failed to build the request headers"));
        }
        static_cast<void>(headers.release());
        headers.reset(extended);
    }

    Transfer transfer;
    transfer.abandoned = &abandoned;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();

    CURLcode setup = CURLE_OK;
    auto set = [&setup](CURLcode code) {
        if (setup == CURLE_OK) {
            setup = code;
        }
    };
    set(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text));
    set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
    // A server URL may come from outside: never let it reach file:, smb: or the like.
    set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options.max_redirects));
    set(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())));
    set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    // Schannel checks revocation by default and fails when the revocation servers
    // cannot be reached (captive portals, firewalled sites, TLS-inspecting proxies);
    // best effort still refuses a certificate known to be revoked. The other TLS
    // backends ignore the flag.
    set(curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)));
    if (options.trusted_ca_file) {
        set(curl_easy_setopt(handle, CURLOPT_CAINFO, options.trusted_ca_file->c_str()));
    }
    set(curl_easy_setopt(handle, CURLOPT_POST, 1L));
    set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data()));
    set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));
    set(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer));
    set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));
    set(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer));
    if (setup != CURLE_OK) {
        return fail(AgentError::api(fmt::format("failed to set up the HTTP request: {}", describe(setup, error_text))));
    }

    const CURLcode outcome = curl_easy_perform(handle);
    if (abandoned.load()) {
        return fail(AgentError::api("request abandoned"));
    }
    if (outcome == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        HttpResponse response;
        response.status = static_cast<std::uint16_t>(status);
        response.body = std::move(transfer.body);
        return response;
    }
    const std::string detail = transfer.out_of_memory ? std::string("out of memory while receiving the answer")
                                                      : describe(outcome, error_text);
    if (transfer.final_headers_seen) {
        // The answer had begun: the body is what could not be read.
        HttpResponse response;
        response.status = transfer.block_status;
        response.body = std::move(transfer.body);
        response.body_error =
            AgentError::api(fmt::format("error decoding response body: {}", detail), facts_of(outcome));
        return response;
    }
    return fail(AgentError::api(fmt::format("error sending request for url ({}): {}", url, detail), facts_of(outcome)));
}

}  // namespace

Result<std::string> HttpResponse::text() const {
    if (body_error) {
        return fail(*body_error);
    }
    return util::to_valid_utf8(body);
}

CurlHttpClient::CurlHttpClient(asio::thread_pool& blocking_pool, HttpClientOptions options)
    : pool_(blocking_pool), options_(std::move(options)) {}

asio::awaitable<Result<HttpResponse>> CurlHttpClient::post_json(std::string url, std::string body) {
    auto work = [url = std::move(url), body = std::move(body), options = options_](const std::atomic<bool>& abandoned) {
        return perform_post(url, body, options, abandoned);
    };
    Result<HttpResponse> result = co_await util::run_abandonable(pool_, std::move(work));
    co_return result;
}

}  // namespace vantrel::api
