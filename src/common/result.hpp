#pragma once
// Failures are values: a Result holds either the value or the user-facing
// (German) message. Exceptions never cross a command boundary.

#include <expected>
#include <string>
#include <utility>

namespace velka {

template <class T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

inline Error fail(std::string message) {
  return Error(std::move(message));
}

}  // namespace velka

// Propagates a failed Result to the caller and yields the value otherwise:
//   auto text = VELKA_TRY(read_file(path));
#define VELKA_TRY(expr)                                            \
  __extension__({                                                  \
    auto&& velka_try_result_ = (expr);                             \
    if (!velka_try_result_) {                                      \
      return ::velka::Error(std::move(velka_try_result_).error()); \
    }                                                              \
    std::move(velka_try_result_).value();                          \
  })
