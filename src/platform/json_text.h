// Ready JSON text written without a tree, byte for byte as toJsonText writes the same value: for
// the small objects sent many times a second (a batch run's events), where building, sorting and
// freeing a tree would cost more than the text.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/dispatcher.h"

namespace ferry::platform {

// Printable ASCII without quote or backslash: text that JSON writes as it stands.
bool plainJsonText(std::string_view v);

// One flat object. Give its members in sorted key order (toJsonText writes keys sorted); keys are
// plain constants of the program.
class JsonObjectText {
 public:
  JsonObjectText& add(std::string_view key, int64_t v);
  JsonObjectText& add(std::string_view key, double v);
  JsonObjectText& add(std::string_view key, std::string_view v);
  // The closed object, as a rawJson part takes it.
  JsonBytes take();

 private:
  void name(std::string_view key);
  void put(std::string_view text);
  JsonBytes out_;
};

}  // namespace ferry::platform
