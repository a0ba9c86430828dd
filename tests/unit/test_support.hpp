#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include "util/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::testing {

// Unit tests log nothing unless a test captures the lines.
inline void install_quiet_logger() {
    log::Settings quiet;
    quiet.filter = log::Filter(log::Level::Off);
    log::install(std::move(quiet));
}

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / fmt::format("vantrel-test-{:08x}{:08x}", random(), random());
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file name the agent cannot decode: an unpaired surrogate on Windows, a byte that is
// not UTF-8 elsewhere.
inline std::filesystem::path undecodable_file_name() {
#ifdef _WIN32
    return std::filesystem::path(std::wstring{L'x', static_cast<wchar_t>(0xD800), L'.', L'j', L's', L'o', L'n'});
#else
    return std::filesystem::path(std::string("x\xff.json"));
#endif
}

// Collects log lines (without colours) while it lives; debug lines included.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "debug") {
        log::Settings settings;
        settings.filter = log::Filter::parse(filter).value_or(log::Filter(log::Level::Debug));
        settings.colours = false;
        settings.sink = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
        log::install(std::move(settings));
    }
    ~LogCapture() { install_quiet_logger(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages logged so far, as "LEVEL target: message" without the time stamp.
    [[nodiscard]] std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const std::string& line : lines_) {
            const std::size_t space = line.find(' ');
            std::string rest = line.substr(space + 1);
            while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
            if (!rest.empty() && rest.back() == '\n') rest.pop_back();
            out.push_back(rest);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A small runtime shared by the tests.
inline util::Runtime& test_runtime() {
    static const std::unique_ptr<util::Runtime> runtime = [] {
        auto created = util::Runtime::create(2, 2);
        return std::move(created.value());
    }();
    return *runtime;
}

// Runs a coroutine to its end on the shared runtime.
template <typename T>
T run_to_end(asio::awaitable<T> operation) {
    return test_runtime().block_on(std::move(operation));
}

}  // namespace vantrel::testing
