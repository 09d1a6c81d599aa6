// Error values in the Go manner: a failure is returned, never thrown. An `Err` is either empty (no
// error) or points at an immutable error that has a text and, optionally, a cause.
#pragma once
#include <memory>
#include <string>

namespace ferry {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string text() const = 0;
  // The single wrapped cause, or empty.
  virtual std::shared_ptr<const ErrorValue> cause() const { return nullptr; }
};

using Err = std::shared_ptr<const ErrorValue>;

// A plain error with a fixed text (Go's errors.New / fmt.Errorf without %w).
Err makeError(std::string text);
// An error whose text is prefix + cause's text and which unwraps to cause (fmt.Errorf("prefix%w")).
Err wrapError(std::string prefix, Err cause);
// Text of an error, "" for none.
inline std::string errText(const Err& e) { return e ? e->text() : std::string(); }

// Walks the chain of causes and returns the first error of type T, or nullptr.
template <class T>
std::shared_ptr<const T> findError(Err e) {
  while (e) {
    if (auto t = std::dynamic_pointer_cast<const T>(e)) return t;
    e = e->cause();
  }
  return nullptr;
}

}  // namespace ferry
