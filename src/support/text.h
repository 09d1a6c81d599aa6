// Texts as Go handles them: UTF-8 runes, Unicode white space trimmed as strings.TrimSpace does, and
// Go's strconv.Quote.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ferry::gocompat {

// Decodes one rune at s[i] as Go's utf8.DecodeRuneInString does; returns the rune and its size,
// or (-1, 1) for an invalid byte sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i);

// Go's strings.TrimSpace: trims Unicode white space from both ends (UTF-8).
std::string trimSpace(std::string_view s);
// Whether trimSpace(s) is empty (nothing but Unicode white space), without making the copy.
bool isBlank(std::string_view s);
// The same as a part of `s` (no copy).
std::string_view trimSpaceView(std::string_view s);

// Go's strconv.Quote (fmt's %q of a text): double quotes, \" and \\, the short escapes \a \b \f \n
// \r \t \v, \xNN for other control bytes and bytes of invalid UTF-8, \uNNNN or \UNNNNNNNN for runes
// that are not printable; printable runes as they are.
std::string quoteGo(std::string_view s);

}  // namespace ferry::gocompat
