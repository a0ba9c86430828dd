#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "platform/console.hpp"
#include "platform/command_line.hpp"
#include "runtime/runtime.hpp"

namespace {

int run(std::vector<std::string> args) {
    vantrel::platform::prepare_console();
    auto runtime = vantrel::util::Runtime::create();
    if (!runtime) {
        vantrel::platform::write_stderr("Failed building the Runtime\n");
        return 1;
    }
    return (*runtime)->block_on(vantrel::cli::async_main(std::move(args), (*runtime)->blocking_pool()));
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(vantrel::platform::arguments_from(argc, argv)); }
#else
int main(int argc, char** argv) { return run(vantrel::platform::arguments_from(argc, argv)); }
#endif
