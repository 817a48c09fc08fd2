#pragma once

// The value of a result a test relies on, or a failure that says what was
// missing and why. An empty result fails the running test where it was read
// (also from a thread the code under test runs) and ends the test body with
// an exception GoogleTest reports, instead of the bare "bad access" of
// `.value()` or the undefined behaviour of `*`.
//
//   const Value doc = test::checked(core::json::parse(text), "the parsed settings");
//   const std::string text = CHECKED_VALUE(core::read_file(path));  // names the expression

#include <concepts>
#include <optional>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace zolmi::test {

namespace checked_detail {

template <class E>
std::string describe(const E& error) {
    if constexpr (requires { { error.chain() } -> std::convertible_to<std::string>; }) {
        return error.chain();
    } else if constexpr (requires(std::ostream& out) { out << error; }) {
        std::ostringstream out;
        out << error;
        return out.str();
    } else {
        return "an error";
    }
}

[[noreturn]] inline void fail(std::string_view what, const std::string& why, const std::source_location& where) {
    std::string message = std::string(what) + " is missing: " + why;
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << message;
    throw std::runtime_error(std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": " + message);
}

}  // namespace checked_detail

// Why `result` (a std::expected or a std::optional) holds no value.
template <class R>
std::string why_empty(const R& result) {
    if constexpr (requires { result.error(); }) {
        return checked_detail::describe(result.error());
    } else {
        return "empty";
    }
}

// `result` is a std::expected or a std::optional. An lvalue yields a reference
// to its value, a temporary yields the value itself (nothing for a void one).
template <class R>
decltype(auto) checked(R&& result, std::string_view what,
                       const std::source_location& where = std::source_location::current()) {
    if (!result.has_value()) checked_detail::fail(what, why_empty(result), where);
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return;
    } else if constexpr (std::is_lvalue_reference_v<R>) {
        return (*result);
    } else {
        return typename std::remove_cvref_t<R>::value_type(std::move(*result));
    }
}

}  // namespace zolmi::test

// The value of the expression, naming the expression itself when it is empty.
#define CHECKED_VALUE(...) ::zolmi::test::checked((__VA_ARGS__), #__VA_ARGS__)

// Ends the test body when a result kept in a variable is empty, saying why.
#define ASSERT_HAS_VALUE(result) \
    ASSERT_TRUE((result).has_value()) << #result " is missing: " << ::zolmi::test::why_empty(result)
