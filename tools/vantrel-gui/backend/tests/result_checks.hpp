#pragma once
// GoogleTest checks of a vantrel::result that show, when they fail, what it held instead.

#include <vantrel/result.hpp>

#include <gtest/gtest.h>

#include <string_view>

namespace vantrel_gui::testing {

// Passes when `r` holds its value (or, for result<void>, is done); else shows the error.
template <class T>
::testing::AssertionResult succeeded(const vantrel::result<T>& r) {
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed: " << r.error();
}

// Passes when `r` failed with exactly `text`.
template <class T>
::testing::AssertionResult failed_with(const vantrel::result<T>& r, std::string_view text) {
    if (r.ok()) return ::testing::AssertionFailure() << "succeeded, expected the error: " << text;
    if (r.error() != text) {
        return ::testing::AssertionFailure() << "failed with: " << r.error() << "\n  expected: " << text;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vantrel_gui::testing
