// Numbers read from texts as Go's strconv reads them.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferry::gocompat {

// Go's strconv.Atoi: optional sign and decimal digits only; nullopt otherwise or on overflow.
std::optional<int64_t> atoi(std::string_view s);

}  // namespace ferry::gocompat
