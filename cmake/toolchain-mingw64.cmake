# CMake toolchain file for the Windows x64 build, cross-compiled on Debian with
# mingw-w64 (the "-posix" thread model compilers, which provide std::thread and
# std::mutex through winpthreads).
#
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# The third-party libraries come from scripts/windows-deps.sh, which fills
# VANTREL_WINDOWS_DEPS (default: <repo>/build/windows-deps, i.e.
# ${CMAKE_SOURCE_DIR}/build/windows-deps for this project):
#   <deps>/prefix/{include,lib}  static c-ares, curl, GoogleTest/GoogleMock with
#                                CMake package configs. The imported targets
#                                c-ares::cares and CURL::libcurl carry their
#                                defines (CARES_STATICLIB, CURL_STATICLIB) and
#                                Windows libraries (c-ares: ws2_32 advapi32
#                                iphlpapi; curl: ws2_32 crypt32 bcrypt advapi32);
#                                GTest::gtest, GTest::gtest_main, GTest::gmock,
#                                GTest::gmock_main come from GoogleTest's own.
#   <deps>/sysinclude            Debian's header-only libraries (asio, nlohmann,
#                                fmt, tl) plus case shims such as <Windows.h>;
#                                add it with include_directories(SYSTEM ...).
#                                asio needs ws2_32 and mswsock at link time.
#                                Never add /usr/include to a Windows build.
#
# Left to the project on purpose (not set here): static linking
# (-static -static-libgcc -static-libstdc++; with them the .exe imports only
# system DLLs, winpthread and libstdc++ included statically, as checked by
# scripts/windows-deps-smoke.sh), -municode for wmain entry points, _WIN32_WINNT
# (mingw-w64 defaults to 0x0A00) and FMT_HEADER_ONLY. Include winsock2.h (or
# ares.h / curl.h) before windows.h, or define WIN32_LEAN_AND_MEAN.
#
# Test executables run through CMAKE_CROSSCOMPILING_EMULATOR (scripts/wine-run.sh),
# so add_test() and gtest_discover_tests() work unchanged under ctest.
#
# This file is read more than once: by the top-level project() call and again by
# every try_compile() project, where CMAKE_SOURCE_DIR is a scratch directory.
# Paths are therefore derived from this file's own location, and
# VANTREL_WINDOWS_DEPS is forwarded to try_compile projects.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER   x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  x86_64-w64-mingw32-windres)

get_filename_component(_vantrel_repo_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Only create the cache entry when nothing (a -D option or a try_compile
# forwarding) defined the variable already: set(CACHE) could otherwise hide a
# normal variable of the same name.
if(NOT DEFINED VANTREL_WINDOWS_DEPS)
  set(VANTREL_WINDOWS_DEPS "${_vantrel_repo_root}/build/windows-deps" CACHE PATH
      "Output directory of scripts/windows-deps.sh (holds prefix/ and sysinclude/)")
endif()
# A relative value is taken relative to the repository root.
get_filename_component(VANTREL_WINDOWS_DEPS "${VANTREL_WINDOWS_DEPS}" ABSOLUTE
                       BASE_DIR "${_vantrel_repo_root}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTREL_WINDOWS_DEPS)
if(NOT EXISTS "${VANTREL_WINDOWS_DEPS}/prefix/lib")
  message(WARNING "No Windows dependencies in ${VANTREL_WINDOWS_DEPS}: "
                  "run scripts/windows-deps.sh [BUILD_ROOT] first")
endif()

# find_package()/find_library()/find_path() look in the deps prefix first and then
# in the mingw-w64 sysroot (import libraries such as ws2_32), never in the host's
# /usr. Programs (the host's perl, python, ...) are still found on the host.
set(CMAKE_FIND_ROOT_PATH "${VANTREL_WINDOWS_DEPS}/prefix" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows .exe files are run through Wine (tests, gtest_discover_tests, try_run).
set(CMAKE_CROSSCOMPILING_EMULATOR "${_vantrel_repo_root}/scripts/wine-run.sh")
