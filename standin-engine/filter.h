// The export filter expressions: a small boolean grammar over a message's fields. Nothing but
// this grammar is evaluated.
#pragma once

#include <memory>
#include <string>

#include "world.h"

namespace tdlsim {

class Filter {
 public:
  struct Node;
  // Throws Failure("invalid filter expression: ...") for a malformed expression.
  static Filter parse(const std::string& text);
  bool matches(const Message& m) const;

  Filter();
  ~Filter();
  Filter(Filter&&) noexcept;
  Filter& operator=(Filter&&) noexcept;

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace tdlsim
