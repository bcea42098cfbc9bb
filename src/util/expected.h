// Expected<T>: a value, or the text of why there is none.
//
// The core never throws across its units and never includes Python.h; a
// failure travels up as an Error holding the exact text the user will see.
// The binding layer is the one place that turns it into an exception
// (RuntimeError for files and trees that do not decode, ValueError for a
// loaded model that breaks a limit prediction relies on).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tarvo {

struct Error {
  std::string message;
};

// [[nodiscard]]: an Expected dropped unread is a failure nobody hears of.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(state_).message; }
  Error take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

}  // namespace tarvo
