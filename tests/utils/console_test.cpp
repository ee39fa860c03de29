// The console's failure trace: a readable type name, never the mangled one.
#include "utils/console.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nimbrel {
namespace {

// Sits in an unnamed namespace inside nimbrel and inherits the constructors of its base, so the
// expected name has to carry both scopes, including the "(anonymous namespace)" part.
struct LocalFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(ConsoleTrace, FailureTypesAreNamedAsWrittenInCode) {
    EXPECT_EQ(console::type_name(std::runtime_error("x")), "std::runtime_error");
    EXPECT_EQ(console::type_name(std::out_of_range("x")), "std::out_of_range");
    EXPECT_EQ(console::type_name(LocalFailure("x")),
              "nimbrel::(anonymous namespace)::LocalFailure");

    console::Capture out;
    // One line comes out: type name, colon, what() text, the UTF-8 message unescaped.
    console::print_failure_trace(LocalFailure("磁盘已满"));
    EXPECT_EQ(out.lines(),
              std::vector<std::string>{"nimbrel::(anonymous namespace)::LocalFailure: 磁盘已满"});
}

}  // namespace
}  // namespace nimbrel
