/*
 * Backs makeError and wrapError with two concrete error types. One holds a fixed text. The other
 * builds its text as prefix plus the cause's text, and reports that cause so findError can walk
 * the chain.
 */
#include "support/error.h"

namespace ferry {
namespace {

class PlainError final : public ErrorValue {
 public:
  explicit PlainError(std::string t) : text_(std::move(t)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorValue {
 public:
  WrappedError(std::string prefix, Err cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  // The text is rebuilt on every call. An empty cause gives just the prefix, because errText
  // returns "" for none.
  std::string text() const override { return prefix_ + errText(cause_); }
  Err cause() const override { return cause_; }

 private:
  std::string prefix_;
  Err cause_;
};

}  // namespace

Err makeError(std::string text) { return std::make_shared<PlainError>(std::move(text)); }
Err wrapError(std::string prefix, Err cause) {
  return std::make_shared<WrappedError>(std::move(prefix), std::move(cause));
}

}  // namespace ferry
