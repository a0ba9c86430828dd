#!/usr/bin/env bash
# End-to-end check of the Windows dependency pipeline:
#
#   scripts/windows-deps-smoke.sh [BUILD_ROOT]     (default: <repo>/build)
#
# Runs scripts/windows-deps.sh, then configures a tiny CMake project with
# cmake/toolchain-mingw64.cmake (find_package of c-ares, CURL and GTest from the
# deps prefix, the header-only libraries from sysinclude, -static, -municode and
# wmain), builds it and runs it under scripts/wine-run.sh:
#   deps_smoke.exe  initialises c-ares and curl, prints their versions and checks
#                   curl's build (Schannel, threaded resolver, HTTP/HTTPS only)
#   deps_gtest.exe  GoogleTest/GoogleMock through ctest (the toolchain's emulator),
#                   and once more with a failing test, which must exit non-zero
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${1:-$repo_root/build}
case $build_root in
  /*) ;;
  *) build_root=$PWD/$build_root ;;
esac
deps=$build_root/windows-deps
smoke=$deps/smoke

"$repo_root/scripts/windows-deps.sh" "$build_root"

echo "windows-deps-smoke: building in $smoke"
rm -rf "$smoke"
mkdir -p "$smoke/src"
cat >"$smoke/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(vantrel_windows_deps_smoke CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(c-ares CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
add_link_options(-static -static-libgcc -static-libstdc++)

add_executable(deps_smoke smoke.cpp)
target_compile_options(deps_smoke PRIVATE -municode)
target_link_options(deps_smoke PRIVATE -municode)
target_include_directories(deps_smoke SYSTEM PRIVATE "${VANTREL_WINDOWS_DEPS}/sysinclude")
target_compile_definitions(deps_smoke PRIVATE FMT_HEADER_ONLY)
target_link_libraries(deps_smoke PRIVATE c-ares::cares CURL::libcurl ws2_32 mswsock)

add_executable(deps_gtest gtest.cpp)
target_link_libraries(deps_gtest PRIVATE GTest::gmock GTest::gtest_main)
enable_testing()
add_test(NAME deps_gtest COMMAND deps_gtest)
EOF

cat >"$smoke/src/smoke.cpp" <<'EOF'
#include <ares.h>  // winsock2.h must come before windows.h
#include <curl/curl.h>
#include <Windows.h>  // the case shim in sysinclude

#include <asio.hpp>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <tl/expected.hpp>

static tl::unexpected<std::string> fail(std::string why) { return tl::unexpected(std::move(why)); }

static tl::expected<std::string, std::string> check_curl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info->ssl_version || !std::strstr(info->ssl_version, "Schannel")) return fail("no Schannel");
  if (!(info->features & CURL_VERSION_ASYNCHDNS)) return fail("no threaded resolver");
  if (info->features & (CURL_VERSION_LIBZ | CURL_VERSION_IDN)) return fail("zlib or IDN built in");
  std::string protocols;
  for (const char* const* p = info->protocols; *p; ++p) protocols += std::string(protocols.empty() ? "" : " ") + *p;
  if (protocols != "http https") return fail("protocols: " + protocols);
  return protocols;
}

int wmain(int, wchar_t**) {
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return 2;
  ares_channel channel;
  if (ares_init(&channel) != ARES_SUCCESS) return 3;
  ares_destroy(channel);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 4;
  asio::io_context io;  // starts Winsock
  asio::ip::address loopback = asio::ip::make_address("127.0.0.1");

  auto checked = check_curl();
  nlohmann::json report = {{"c-ares", ares_version(nullptr)}, {"curl", curl_version()},
                           {"protocols", checked ? *checked : checked.error()}, {"asio", loopback.to_string()}};
  std::puts(fmt::format("c-ares {}\ncurl {}\n{}", ares_version(nullptr), curl_version(), report.dump()).c_str());
  curl_global_cleanup();
  ares_library_cleanup();
  if (!checked) {
    std::fprintf(stderr, "curl build is wrong: %s\n", checked.error().c_str());
    return 5;
  }
  return 0;
}
EOF

cat >"$smoke/src/gtest.cpp" <<'EOF'
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

TEST(WindowsDeps, MockMatchers) { EXPECT_THAT((std::vector<int>{1, 2, 3}), ::testing::ElementsAre(1, 2, 3)); }

TEST(WindowsDeps, ThreadsOfThePosixModel) {
  std::mutex m;
  int n = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { std::lock_guard<std::mutex> lock(m); ++n; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(n, 4);
}

TEST(WindowsDeps, DISABLED_Failing) { FAIL() << "expected failure"; }
EOF

cmake -S "$smoke/src" -B "$smoke/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/toolchain-mingw64.cmake" \
  -DVANTREL_WINDOWS_DEPS="$deps" >"$smoke/configure.log" 2>&1 ||
  { cat "$smoke/configure.log"; exit 1; }
cmake --build "$smoke/build" -j 2

for exe in deps_smoke deps_gtest; do
  if x86_64-w64-mingw32-objdump -p "$smoke/build/$exe.exe" | grep -iE 'DLL Name: *lib'; then
    echo "windows-deps-smoke: $exe.exe needs a mingw DLL (not fully static)" >&2
    exit 1
  fi
done

echo "windows-deps-smoke: running under Wine"
out=$("$repo_root/scripts/wine-run.sh" "$smoke/build/deps_smoke.exe")
echo "$out"
grep -q 'Schannel' <<<"$out" || { echo "windows-deps-smoke: curl is not built with Schannel" >&2; exit 1; }

ctest --test-dir "$smoke/build" --output-on-failure
if "$repo_root/scripts/wine-run.sh" "$smoke/build/deps_gtest.exe" --gtest_also_run_disabled_tests \
  --gtest_filter='*Failing' >"$smoke/failing.log" 2>&1; then
  echo "windows-deps-smoke: a failing test exited 0 under wine-run.sh" >&2
  exit 1
fi
echo "windows-deps-smoke: OK"
