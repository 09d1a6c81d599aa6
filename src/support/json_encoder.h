// The one JSON encoder for texts that are compared byte for byte with Go's encoding/json.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace ferry::gocompat {

// Sorted keys, no spaces, <, >, &, U+2028 and U+2029 escaped as \u003c..., invalid UTF-8 replaced by
// U+FFFD. Numbers as Go writes them: integers without a fraction, floats in their shortest exact form.
std::string marshal(const nlohmann::json& value);
// The same, failing (false) where Go's encoder fails: NaN or infinite numbers.
bool tryMarshal(const nlohmann::json& value, std::string& out);

}  // namespace ferry::gocompat
