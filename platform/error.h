#pragma once
// The one error type of the program: absent (none) or a message with an optional
// cause. Operations return it beside their result; nothing is thrown across our code.
// Both are [[nodiscard]]: a call whose error is not looked at does not compile
// quietly. Where an error is rightly of no interest, `(void)` says so beside a
// comment that says why.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
 public:
  Error() = default;  // none
  explicit Error(std::string message)
      : state_(std::make_shared<State>(State{std::move(message), nullptr, std::nullopt})) {}

  // "%w": the new error's text is `message`, and it keeps `cause` for inspection.
  static Error wrap(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.state_->cause = cause.state_;
    return e;
  }
  // An error that also names the TLS alert the client sends for it.
  static Error withAlert(std::string message, uint8_t alert) {
    Error e(std::move(message));
    e.state_->alert = alert;
    return e;
  }

  bool isError() const { return state_ != nullptr; }
  explicit operator bool() const { return isError(); }
  bool ok() const { return !isError(); }

  const std::string& message() const {
    static const std::string empty;
    return state_ ? state_->message : empty;
  }
  // The wrapped error, or none.
  Error cause() const {
    Error e;
    if (state_) e.state_ = state_->cause;
    return e;
  }
  std::optional<uint8_t> alert() const { return state_ ? state_->alert : std::nullopt; }
  Error withAlertCode(uint8_t alert) const {
    Error e = *this;
    if (e.state_) {
      e.state_ = std::make_shared<State>(*state_);
      e.state_->alert = alert;
    }
    return e;
  }
  // This error if it names an alert already, else the same with `alert`.
  Error withDefaultAlert(uint8_t alert) const {
    return this->alert() ? *this : withAlertCode(alert);
  }
  // The same text and cause, with no alert to send.
  Error withoutAlert() const {
    Error e = *this;
    if (e.state_ && e.state_->alert) {
      e.state_ = std::make_shared<State>(*state_);
      e.state_->alert.reset();
    }
    return e;
  }
  // Identity, for "the very error value the step returns".
  bool sameAs(const Error& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::string message;
    std::shared_ptr<State> cause;
    std::optional<uint8_t> alert;
  };
  std::shared_ptr<State> state_;
};

// A value with an error beside it.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace platform
