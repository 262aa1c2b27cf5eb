#include "vantrel/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vantrel::failure;
using vantrel::result;

// A text value and an error text are told apart by how they were made, never by their content.
TEST(Result, AValueAndAFailureAreToldApartWhateverTheyHold) {
    const result<std::string> value = std::string("no route to host");
    const result<std::string> error = failure("no route to host");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "no route to host");
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), "no route to host");

    const result<void> done;
    const result<void> refused = failure("");
    EXPECT_TRUE(done);
    ASSERT_FALSE(refused);  // an empty text is still an error
    EXPECT_EQ(refused.error(), "");
}

}  // namespace
