#pragma once

#include <expected>
#include <utility>

#include "core/error.hpp"

namespace tolvan {

// The outcome of a fallible operation. A std::expected whose type is marked
// [[nodiscard]], so a call that drops one does not compile (-Werror), even
// where the function itself forgot the mark.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, LauncherError> {
public:
    using std::expected<T, LauncherError>::expected;
    using std::expected<T, LauncherError>::operator=;

    Result() = default;
    // What the std::expected members (and_then, transform, or_else) give back.
    Result(std::expected<T, LauncherError> base) : std::expected<T, LauncherError>(std::move(base)) {}
};

// Builds the failure value of a Result: `return fail(error::runtime("..."));`
[[nodiscard]] inline std::unexpected<LauncherError> fail(LauncherError error) {
    return std::unexpected(std::move(error));
}

// Propagates a failure: `TRY(write_file(path, bytes));` or
// `auto text = TRY(read_file(path));` (a GNU statement expression).
#define TOLVAN_TRY(expr)                                                                        \
    __extension__({                                                                             \
        auto&& tolvan_try_result_ = (expr);                                                     \
        if (!tolvan_try_result_) return std::unexpected(std::move(tolvan_try_result_).error()); \
        std::move(tolvan_try_result_).value();                                                  \
    })
#define TRY TOLVAN_TRY

}  // namespace tolvan
