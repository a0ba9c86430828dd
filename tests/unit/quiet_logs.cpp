#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

// Installed when the tests start rather than during static initialisation: the
// logger's own globals live in another translation unit and may be initialised
// after this one, which would bring the default (noisy) logger back.
class QuietLogs : public ::testing::Environment {
public:
    void SetUp() override { vantrel::testing::install_quiet_logger(); }
};

[[maybe_unused]] ::testing::Environment* const g_quiet = ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace
