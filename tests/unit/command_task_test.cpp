#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "core/fatal.h"
#include "lib/app.h"
#include "support/helpers.h"

namespace {

using tarvish::Result;

std::string outcome(const Result<std::string>& result) {
    return result ? "resolve:" + *result : "reject:" + result.error();
}

// Whatever a command body throws becomes its rejection, so the page's promise settles.
TEST(CommandTask, EveryOutcomeOfTheBodySettles) {
    const struct {
        std::string label;
        std::function<Result<std::string>()> body;
        std::string expected;
    } cases[] = {
        {"resolves", [] { return Result<std::string>("done"); }, "resolve:done"},
        {"rejects", [] { return Result<std::string>(tarvish::fail("no")); }, "reject:no"},
        {"standard exception",
         []() -> Result<std::string> { throw std::runtime_error("disk on fire"); },
         "reject:disk on fire"},
        {"out of memory", []() -> Result<std::string> { throw std::bad_alloc(); },
         "reject:std::bad_alloc"},
        {"anything else", []() -> Result<std::string> { throw 42; },
         "reject:the command failed with an unknown error"},
    };
    for (const auto& c : cases) {
        std::string result;
        (void)tarvish::test::capture_stderr(
            [&] { result = outcome(tarvish::app::run_command(c.body)); });
        EXPECT_EQ(result, c.expected) << c.label;
    }
}

}  // namespace
