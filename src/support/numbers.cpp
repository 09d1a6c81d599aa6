/*
 * Parses an optionally signed decimal integer into int64 as Go's strconv.Atoi does, rejecting any
 * other character and any value out of range.
 */
#include "support/numbers.h"

namespace ferry::gocompat {

std::optional<int64_t> atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  uint64_t v = 0;
  constexpr uint64_t kMaxNeg = uint64_t(1) << 63;  // Go's 1<<63
  const uint64_t limit = neg ? kMaxNeg : kMaxNeg - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Overflow is caught before multiplying: with limit 2^63-1 and v=922337203685477580, the digit
    // 7 is accepted but 8 is rejected.
    if (v > (limit - uint64_t(c - '0')) / 10) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace ferry::gocompat
