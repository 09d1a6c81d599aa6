#include "support/text.h"

#include <re2/re2.h>

namespace ferry::gocompat {

// Decodes one rune at s[i] as Go's utf8.DecodeRuneInString does; returns the rune and its size,
// or (-1, 1) for an invalid byte sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (n >= 2 && cont(i + 1)) return {((c & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (n >= 3 && cont(i + 1) && cont(i + 2)) {
      int32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      int32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {-1, 1};
}

namespace {

// Go's unicode.IsSpace.
bool isSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

std::string_view trimSpaceView(std::string_view s) {
  // Most texts begin and end with a visible ASCII character: nothing to trim.
  if (!s.empty() && static_cast<unsigned char>(s.front()) > 0x20 && static_cast<unsigned char>(s.front()) < 0x7f &&
      static_cast<unsigned char>(s.back()) > 0x20 && static_cast<unsigned char>(s.back()) < 0x7f)
    return s;
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = decodeRune(s, start);
    if (!isSpace(r)) break;
    start += n;
  }
  // A last byte that is ASCII and no space ends the text as it stands (no byte below 0x80 is part
  // of a longer sequence).
  if (start < s.size() && static_cast<unsigned char>(s.back()) < 0x80 && !isSpace(s.back())) return s.substr(start);
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    i += n;
    if (!isSpace(r)) end = i;
  }
  return s.substr(start, end - start);
}

bool isBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (!isSpace(r)) return false;
    i += n;
  }
  return true;
}

std::string quoteGo(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Go's unicode.IsPrint beyond ASCII: letters, marks, numbers, punctuation and symbols.
  static const RE2 printable("[\\pL\\pM\\pN\\pP\\pS]");
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s, i);
    if (r < 0) {  // a byte that starts no rune
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i += 1;
      continue;
    }
    std::string_view rune = s.substr(i, size);
    i += size;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
    } else if (r < 0x80 ? (r >= 0x20 && r < 0x7f) : RE2::FullMatch(rune, printable)) {
      out.append(rune);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int width = r < 0x80 ? 2 : r < 0x10000 ? 4 : 8;
          out += width == 2 ? "\\x" : width == 4 ? "\\u" : "\\U";
          for (int k = width - 1; k >= 0; --k) out.push_back(hex[(r >> (4 * k)) & 15]);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ferry::gocompat
