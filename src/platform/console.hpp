#pragma once

#include <string_view>

namespace vantrel::platform {

// Makes the console show UTF-8 text and ANSI colours (Windows) and keeps line ends as
// written. Called once at process start.
void prepare_console();

// One whole write of `text`, so lines from several threads never interleave.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace vantrel::platform
