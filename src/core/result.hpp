#pragma once

#include <expected>
#include <utility>

#include "core/error.hpp"

namespace tolvan {

template <typename T>
using Result = std::expected<T, LauncherError>;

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
