// What every call that can fail answers: its value, or the readable text of what went wrong.
//
//     result<ws_connection> r = co_await ws_connection::connect(url);
//     if (!r) log::warn(target, "connect failed: {}", r.error());
//
// result<void> is "done, or the text of why not". An error is always made explicitly, with
// failure("..."), so that a result<std::string> cannot mistake a value for an error.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantrel {

// The error side of a result, on its way into one.
class failure {
public:
    explicit failure(std::string text) : text_(std::move(text)) {}
    std::string& text() & { return text_; }
    std::string&& text() && { return std::move(text_); }

private:
    std::string text_;
};

template <class T>
class result {
public:
    result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    result(failure f) : v_(std::in_place_index<1>, std::move(f).text()) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    T& value() & {
        assert(ok());
        return *std::get_if<0>(&v_);
    }
    const T& value() const& {
        assert(ok());
        return *std::get_if<0>(&v_);
    }
    T&& value() && {
        assert(ok());
        return std::move(*std::get_if<0>(&v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Only when !ok().
    const std::string& error() const& {
        assert(!ok());
        return *std::get_if<1>(&v_);
    }
    std::string&& error() && { return std::move(*std::get_if<1>(&v_)); }

private:
    std::variant<T, std::string> v_;
};

template <>
class result<void> {
public:
    result() = default;
    result(failure f) : error_(std::move(f).text()) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }

    // Only when !ok().
    const std::string& error() const& {
        assert(!ok());
        return *error_;
    }
    std::string&& error() && { return std::move(*error_); }

private:
    std::optional<std::string> error_;
};

}  // namespace vantrel
