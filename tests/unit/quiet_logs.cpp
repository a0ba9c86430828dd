#include "test_support.hpp"

namespace {

const bool g_quiet = [] {
    vantrel::testing::install_quiet_logger();
    return true;
}();

}  // namespace
