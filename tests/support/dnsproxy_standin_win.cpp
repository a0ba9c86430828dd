// The Windows build of the dnsproxy.exe stand-in (Wine tests and the Windows demo only,
// never shipped). Like the Linux one (dnsproxy_standin.cpp) it takes the real proxy's
// command line, records it, and serves DNS on the -l addresses, port 53: the location
// probe name is answered here (TXT "external", as the organisation's DNS would not) and
// every other query goes over DNS-over-HTTPS (RFC 8484: POST, application/dns-message)
// to the -u URL with libcurl, as dnss does for the Linux one. An upstream under a
// reserved name (.example, .invalid, .test) is never asked: "google.com" (the agent's
// health check) is answered here and everything else refused.
//
//   dnsproxy.exe --version     "dnsproxy version v0.0.0-test", exit 0
//   dnsproxy.exe -l 127.0.0.1 -l ::1 -u <upstream> [-b <bootstrap>]... [--cache ...]
//
// The simulated machine's directory (%VANTREL_SIM_ROOT%) holds:
//   dnsproxy-args.json   written at every start: {"args": [...], "pid": N}
//   dnsproxy-ca.pem      optional: the certificate authorities trusted for the upstream
//                        (curl's Schannel backend checks the chain against this file)
//   dnsproxy.json        optional: "version_exit" makes --version fail with that code.
//                        The Linux stand-in's other test modes are not here: no Wine
//                        test needs them yet.
//
// curl's Schannel backend matches the certificate against DNS names only, so the
// upstream URL must name its host (https://localhost:8443/...), not an IP address.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/build_settings.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr unsigned char kGoogleIpv4[4] = {192, 0, 2, 53};
constexpr unsigned char kGoogleIpv6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

std::mutex output_mutex;

void line_to(FILE* stream, const std::string& text) {
    const std::lock_guard<std::mutex> lock(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}
void out_line(const std::string& text) { line_to(stdout, text); }
void err_line(const std::string& text) { line_to(stderr, text); }

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

std::optional<fs::path> sim_root() {
    const wchar_t* root = ::_wgetenv(L"VANTREL_SIM_ROOT");
    if (root == nullptr || *root == L'\0') return std::nullopt;
    return fs::path(root);
}

json behaviour() {
    const auto root = sim_root();
    if (!root) return json::object();
    std::ifstream file(*root / "dnsproxy.json");
    if (!file) return json::object();
    try {
        return json::parse(file);
    } catch (const json::exception& error) {
        err_line(std::string("dnsproxy stand-in: unreadable dnsproxy.json: ") + error.what());
        std::exit(2);
    }
}

void record_start(const std::vector<std::string>& args) {
    const auto root = sim_root();
    if (!root) return;
    const json record = {{"args", args}, {"pid", ::GetCurrentProcessId()}};
    const fs::path temp = *root / ("dnsproxy-args.json." + std::to_string(::GetCurrentProcessId()));
    {
        std::ofstream file(temp, std::ios::binary);
        file << record.dump() << "\n";
    }
    std::error_code ignored;
    fs::rename(temp, *root / "dnsproxy-args.json", ignored);
}

struct CommandLine {
    std::vector<std::string> listen;
    int port = 53;
    std::string upstream;
};

CommandLine parse(const std::vector<std::string>& args) {
    CommandLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if ((arg == "-l" || arg == "--listen") && has_value) {
            line.listen.push_back(args[++i]);
        } else if ((arg == "-p" || arg == "--port") && has_value) {
            line.port = std::stoi(args[++i]);
        } else if ((arg == "-u" || arg == "--upstream") && has_value) {
            line.upstream = args[++i];
        } else if ((arg == "-b" || arg == "--bootstrap") && has_value) {
            ++i;  // the upstream is reached by the system's resolver
        } else if (arg == "--cache" || arg == "--cache-optimistic" || arg == "--edns") {
        } else {
            err_line("dnsproxy stand-in: unknown argument " + arg);
            std::exit(2);
        }
    }
    if (line.listen.empty()) line.listen.push_back("0.0.0.0");
    return line;
}

bool unreachable_upstream(const std::string& url) {
    std::string host = url;
    if (const auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
    host = host.substr(0, host.find_first_of("/:?#"));
    if (host.empty()) return true;
    for (const std::string suffix : {".example", ".invalid", ".test"}) {
        if (host == suffix.substr(1) ||
            (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)) {
            return true;
        }
    }
    return false;
}

// --- DNS messages ------------------------------------------------------------------------

struct Question {
    std::string name;  // lower case, no final dot
    std::uint16_t type = 0;
    std::size_t end = 0;  // offset just past the question
};

std::optional<Question> read_question(const std::string& query) {
    if (query.size() < 12 || ((static_cast<unsigned char>(query[4]) << 8) | static_cast<unsigned char>(query[5])) < 1) {
        return std::nullopt;
    }
    Question question;
    std::size_t at = 12;
    for (;;) {
        if (at >= query.size()) return std::nullopt;
        const std::size_t length = static_cast<unsigned char>(query[at++]);
        if (length == 0) break;
        if (length > 63 || at + length > query.size()) return std::nullopt;
        if (!question.name.empty()) question.name.push_back('.');
        for (std::size_t i = 0; i < length; ++i) {
            question.name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + i]))));
        }
        at += length;
    }
    if (at + 4 > query.size()) return std::nullopt;
    question.type = static_cast<std::uint16_t>((static_cast<unsigned char>(query[at]) << 8) |
                                               static_cast<unsigned char>(query[at + 1]));
    question.end = at + 4;
    return question;
}

// An answer made here: the query's id and question, `rcode`, and one record of the
// question's name and type when `rdata` is given.
std::string local_answer(const std::string& query, const Question& question, int rcode,
                         std::optional<std::string> rdata) {
    std::string answer = query.substr(0, question.end);
    answer[2] = static_cast<char>(0x80 | (query[2] & 0x79));  // QR, the query's opcode and RD
    answer[3] = static_cast<char>(0x80 | rcode);  // RA
    answer[4] = 0;
    answer[5] = 1;
    answer[6] = 0;
    answer[7] = rdata ? 1 : 0;
    for (int i = 8; i < 12; ++i) answer[static_cast<std::size_t>(i)] = 0;
    if (rdata) {
        const std::size_t size = rdata->size();
        const char record[] = {static_cast<char>(0xc0),
                               12,  // the question's name
                               static_cast<char>(question.type >> 8),
                               static_cast<char>(question.type & 0xff),
                               0,
                               1,
                               0,
                               0,
                               0,
                               60,  // IN, 60 s
                               static_cast<char>(size >> 8),
                               static_cast<char>(size & 0xff)};
        answer.append(record, sizeof record);
        answer.append(*rdata);
    }
    return answer;
}

// --- DNS-over-HTTPS ----------------------------------------------------------------------

struct Upstream {
    std::string url;
    std::optional<std::string> ca_file;  // UTF-8; curl takes it as such
    bool reachable = true;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::optional<std::string> over_https(const Upstream& upstream, const std::string& query, std::string& failure) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        failure = "curl_easy_init failed";
        return std::nullopt;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/dns-message");
    headers = curl_slist_append(headers, "Accept: application/dns-message");
    std::string body;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_URL, upstream.url.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (upstream.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, upstream.ca_file->c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, query.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(query.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    if (code != CURLE_OK) {
        failure = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return std::nullopt;
    }
    if (status != 200 || body.size() < 12) {
        failure = "HTTP status " + std::to_string(status);
        return std::nullopt;
    }
    return body;
}

std::string answer_for(const Upstream& upstream, const std::string& query) {
    const std::optional<Question> question = read_question(query);
    if (!question) return {};  // not worth an answer
    if (question->name == vantrel::build_settings::kLocationProbeName && question->type == kTypeTxt) {
        return local_answer(query, *question, 0,
                            std::string("\x08"
                                        "external",
                                        9));
    }
    if (!upstream.reachable) {
        if (question->name == "google.com" && question->type == kTypeA) {
            return local_answer(query, *question, 0, std::string(reinterpret_cast<const char*>(kGoogleIpv4), 4));
        }
        if (question->name == "google.com" && question->type == kTypeAaaa) {
            return local_answer(query, *question, 0, std::string(reinterpret_cast<const char*>(kGoogleIpv6), 16));
        }
        return local_answer(query, *question, 5, std::nullopt);  // REFUSED
    }
    std::string failure;
    if (std::optional<std::string> answer = over_https(upstream, query, failure)) {
        // On standard error, like the Linux stand-in's dnsmasq log, so the agent's log shows it.
        err_line("[info] forwarded " + question->name + " (type " + std::to_string(question->type) +
                 ") over DNS-over-HTTPS to " + upstream.url);
        (*answer)[0] = query[0];  // the id, which RFC 8484 clients send as 0
        (*answer)[1] = query[1];
        return *answer;
    }
    err_line("[error] " + question->name + ": DNS-over-HTTPS to " + upstream.url + " failed: " + failure);
    return local_answer(query, *question, 2, std::nullopt);  // SERVFAIL
}

// --- serving -----------------------------------------------------------------------------

struct Bound {
    SOCKET udp = INVALID_SOCKET;
    SOCKET tcp = INVALID_SOCKET;
};

SOCKET bind_socket(const std::string& address, int port, int type) {
    sockaddr_storage where{};
    int size = 0;
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto* v6where = reinterpret_cast<sockaddr_in6*>(&where);
        v6where->sin6_family = AF_INET6;
        v6where->sin6_port = htons(static_cast<u_short>(port));
        if (::inet_pton(AF_INET6, address.c_str(), &v6where->sin6_addr) != 1) return INVALID_SOCKET;
        size = sizeof(sockaddr_in6);
    } else {
        auto* v4where = reinterpret_cast<sockaddr_in*>(&where);
        v4where->sin_family = AF_INET;
        v4where->sin_port = htons(static_cast<u_short>(port));
        if (::inet_pton(AF_INET, address.c_str(), &v4where->sin_addr) != 1) return INVALID_SOCKET;
        size = sizeof(sockaddr_in);
    }
    const SOCKET fd = ::socket(v6 ? AF_INET6 : AF_INET, type, type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP);
    if (fd == INVALID_SOCKET) return fd;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        ::closesocket(fd);
        return INVALID_SOCKET;
    }
    return fd;
}

void serve_udp(const Upstream& upstream, SOCKET fd) {
    for (;;) {
        char buffer[4096];
        sockaddr_storage from{};
        int from_size = sizeof from;
        const int n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n <= 0) continue;
        std::thread([&upstream, fd, query = std::string(buffer, static_cast<std::size_t>(n)), from, from_size] {
            const std::string answer = answer_for(upstream, query);
            if (!answer.empty()) {
                ::sendto(fd, answer.data(), static_cast<int>(answer.size()), 0,
                         reinterpret_cast<const sockaddr*>(&from), from_size);
            }
        }).detach();
    }
}

bool receive_exactly(SOCKET fd, char* data, int size) {
    while (size > 0) {
        const int n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

void serve_tcp_connection(const Upstream& upstream, SOCKET fd) {
    for (;;) {
        unsigned char length[2];
        if (!receive_exactly(fd, reinterpret_cast<char*>(length), 2)) break;
        std::string query((length[0] << 8) | length[1], '\0');
        if (!receive_exactly(fd, query.data(), static_cast<int>(query.size()))) break;
        const std::string answer = answer_for(upstream, query);
        if (answer.empty()) break;
        std::string framed{static_cast<char>(answer.size() >> 8), static_cast<char>(answer.size() & 0xff)};
        framed += answer;
        if (::send(fd, framed.data(), static_cast<int>(framed.size()), 0) != static_cast<int>(framed.size())) break;
    }
    ::closesocket(fd);
}

void serve_tcp(const Upstream& upstream, SOCKET listener) {
    for (;;) {
        const SOCKET fd = ::accept(listener, nullptr, nullptr);
        if (fd == INVALID_SOCKET) continue;
        std::thread(serve_tcp_connection, std::cref(upstream), fd).detach();
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ::_setmode(_fileno(stdout), _O_BINARY);  // "\n", as the Linux stand-in writes
    ::_setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
    const json config = behaviour();

    if (args.size() == 1 && args[0] == "--version") {
        const int code = config.value("version_exit", 0);
        if (code != 0) {
            err_line("dnsproxy: cannot determine version (test failure)");
            return code;
        }
        out_line("dnsproxy version v0.0.0-test");
        return 0;
    }

    record_start(args);
    const CommandLine line = parse(args);
    out_line("[info] dnsproxy stand-in starting, upstream " + line.upstream);
    err_line("[warn] dnsproxy stand-in: this is a test double, not AdGuard dnsproxy");

    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        err_line("dnsproxy stand-in: cannot start Winsock or curl");
        return 1;
    }
    static Upstream upstream;
    upstream.url = line.upstream;
    upstream.reachable = !unreachable_upstream(line.upstream);
    if (const auto root = sim_root(); root && fs::exists(*root / "dnsproxy-ca.pem")) {
        upstream.ca_file = narrow((*root / "dnsproxy-ca.pem").wstring());
    }

    std::vector<Bound> bound;
    for (const std::string& address : line.listen) {
        Bound sockets{bind_socket(address, line.port, SOCK_DGRAM), bind_socket(address, line.port, SOCK_STREAM)};
        if (sockets.udp == INVALID_SOCKET || sockets.tcp == INVALID_SOCKET) {
            err_line("dnsproxy stand-in: cannot listen on " + address + " port " + std::to_string(line.port) +
                     " (error " + std::to_string(::WSAGetLastError()) + ")");
            return 1;
        }
        bound.push_back(sockets);
    }
    std::vector<std::thread> servers;
    for (const Bound& sockets : bound) {
        servers.emplace_back(serve_udp, std::cref(upstream), sockets.udp);
        servers.emplace_back(serve_tcp, std::cref(upstream), sockets.tcp);
    }
    out_line("[info] serving DNS on port " + std::to_string(line.port));
    for (std::thread& server : servers) server.join();  // until killed
    return 0;
}
