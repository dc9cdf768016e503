#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace orvak {

// An error is its text: callers compare texts, reports store them.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

// A value that is meaningless on failure.
template <typename T>
using Result = std::expected<T, Error>;

// "An error or none".
using MaybeError = std::optional<Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace orvak
