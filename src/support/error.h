// Error values in the Go manner: a failure is returned, never thrown. An `Err` is either empty (no
// error) or points at an immutable error that has a text and, optionally, a cause.
#pragma once
#include <memory>
#include <string>

namespace ferry {

class ErrorValue;

#ifdef FERRY_ERR_NODISCARD
// The same pointer as a type whose value may not be dropped: a call that returns an Err and whose
// result nobody reads does not compile under -Werror=unused-result. A deliberate drop says why with
// ignoreErr.
class [[nodiscard]] Err : public std::shared_ptr<const ErrorValue> {
 public:
  using std::shared_ptr<const ErrorValue>::shared_ptr;
  Err() = default;
  Err(std::shared_ptr<const ErrorValue> p) : std::shared_ptr<const ErrorValue>(std::move(p)) {}
};
#else
using Err = std::shared_ptr<const ErrorValue>;
#endif

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string text() const = 0;
  // The single wrapped cause, or empty.
  virtual Err cause() const { return nullptr; }
};

// Drops an error on purpose; `why` says why it may be dropped at this place (it is not shown).
inline void ignoreErr(const Err& err, const char* why) {
  (void)err;
  (void)why;
}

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
