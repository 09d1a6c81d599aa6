/*
 * Reads one engine event line into EventLine's fixed slots, keeping only members whose key fieldOf
 * knows, each with its JSON kind. FlatScan, a direct scan of flat objects of plain members, is
 * tried first. When it declines, the line is reset and passed through nlohmann's SAX parser via
 * EventSax. EventSax tracks nesting depth so that top-level scalars are kept, nested values only
 * mark their member kOther, and json_path strings are gathered from the objects of "results". The
 * typed reads str, i64 and num then check kinds and clear ok on a mismatch.
 */
#include "tdl/event_line.h"

#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/gocompat.h"

namespace ferry::tdl {

EventLine::Field EventLine::fieldOf(std::string_view k) {
  // Switching on the length first leaves only a few candidates to compare; keys are
  // case-sensitive, and any other key is kNone.
  switch (k.size()) {
    case 2: return k == "id" ? kId : kNone;
    case 3:
      return k == "err" ? kErr : k == "bps" ? kBps : k == "eta" ? kEta : k == "msg" ? kMsg : k == "pct" ? kPct : kNone;
    case 4:
      return k == "type"   ? kType
             : k == "file" ? kFile
             : k == "name" ? kName
             : k == "chat" ? kChat
             : k == "size" ? kSize
             : k == "done" ? kDone
                           : kNone;
    case 5: return k == "total" ? kTotal : k == "speed" ? kSpeed : kNone;
    case 6: return k == "reason" ? kReason : kNone;
    case 7: return k == "percent" ? kPercent : k == "results" ? kResults : k == "elapsed" ? kElapsed : kNone;
    case 8: return k == "speed_hr" ? kSpeedHR : kNone;
    case 9: return k == "speed_avg" ? kSpeedAvg : kNone;
    case 12: return k == "speed_avg_hr" ? kSpeedAvgHR : kNone;
    default: return kNone;
  }
}

const std::string& EventLine::str(Field f) {
  static const std::string kEmpty;
  const Value& x = v[f];
  // Absent or null reads as empty without failing; the empty result is a static, so the reference
  // stays valid.
  if (x.kind == kAbsent || x.kind == kNull) return kEmpty;
  if (x.kind != kString) ok = false;
  return x.kind == kString ? x.s : kEmpty;
}

int64_t EventLine::i64(Field f) {
  const Value& x = v[f];
  if (x.kind == kInt) return x.i;
  // An unsigned value above INT64_MAX, such as 18446744073709551615, cannot be returned; it falls
  // through, clears ok and gives 0.
  if (x.kind == kUint && x.u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(x.u);
  if (x.kind != kAbsent && x.kind != kNull) ok = false;
  return 0;
}

double EventLine::num(Field f) {
  const Value& x = v[f];
  // Any of the three numeric kinds is accepted; strings, booleans and nested values clear ok.
  switch (x.kind) {
    case kInt: return static_cast<double>(x.i);
    case kUint: return static_cast<double>(x.u);
    case kFloat: return x.d;
    case kAbsent:
    case kNull: return 0;
    default: ok = false; return 0;
  }
}

namespace {

// SAX handler for nlohmann::json::sax_parse: depth_ counts open containers, with 1 meaning inside
// the top object, and a callback returning false ends the parse with false.
class EventSax {
 public:
  explicit EventSax(EventLine& e) : e_(e) {}
  bool null() { return scalar(EventLine::kNull); }
  // Booleans keep only the kind kOther, so a typed read of such a member fails.
  bool boolean(bool) { return scalar(EventLine::kOther); }
  bool number_integer(int64_t x) {
    if (auto* v = slot(EventLine::kInt)) v->i = x;
    return true;
  }
  bool number_unsigned(uint64_t x) {
    if (auto* v = slot(EventLine::kUint)) v->u = x;
    return true;
  }
  bool number_float(double x, const std::string&) {
    if (auto* v = slot(EventLine::kFloat)) v->d = x;
    return true;
  }
  bool string(std::string& x) {
    // depth 3 inside results is a member of one element object (top object, results array,
    // element); its json_path or jsonPath text goes to the path buffers, not to a slot.
    if (depth_ == 3 && inResults_ && (key3_ == 1 || key3_ == 2)) {
      (key3_ == 1 ? path1_ : path2_) = x;
      return true;
    }
    // Copied, not moved: the text is the lexer's own buffer, which keeps its room for the next token.
    if (auto* v = slot(EventLine::kString)) v->s.assign(x);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return scalar(EventLine::kOther); }
  bool start_object(size_t) {
    if (depth_ == 0) {
      top_ = true;
    } else if (depth_ == 1) {
      // An object as a member's value makes that member kOther, so its typed read fails.
      markOther();
    } else if (depth_ == 2 && inResults_) {
      // A new element of results starts with empty paths, so an earlier element's path cannot
      // carry over.
      path1_.clear();
      path2_.clear();
    }
    ++depth_;
    // At the top this returns top_, which was just set, so a top-level object continues.
    return depth_ > 1 || top_;
  }
  bool key(std::string& k) {
    // Only the top object's keys choose field_; keys deeper down leave it as it was.
    if (depth_ == 1) field_ = EventLine::fieldOf(k);
    // key3_: 1 for "json_path", 2 for "jsonPath", 0 for any other key.
    if (depth_ == 3) key3_ = k == "json_path" ? 1 : k == "jsonPath" ? 2 : 0;
    return true;
  }
  bool end_object() {
    --depth_;
    // Closing an element of results: json_path wins unless blank after trimming, then jsonPath;
    // {"json_path":" ","jsonPath":"a.json"} adds "a.json", and two blanks add nothing.
    if (depth_ == 2 && inResults_) {
      std::string p = gocompat::trimSpace(path1_);
      if (p.empty()) p = gocompat::trimSpace(path2_);
      if (!p.empty()) e_.replyPaths.push_back(p);
    }
    return true;
  }
  bool start_array(size_t) {
    // A top-level array fails at once.
    if (depth_ == 0) return false;  // not an object
    if (depth_ == 1) {
      markOther();
      // Paths are gathered only from the array that is the value of the top-level "results".
      inResults_ = field_ == EventLine::kResults;
    }
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 1) inResults_ = false;
    return true;
  }
  // Any syntax error ends the pass with false.
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception&) { return false; }
  // False when the line was a bare scalar, since slot at depth 0 clears top_.
  bool topObject() const { return top_; }

 private:
  EventLine::Value* slot(EventLine::Kind k) {
    // Depth 0 means the whole line is a scalar, not an object.
    if (depth_ == 0) {
      top_ = false;
      return nullptr;
    }
    // Nested values and unknown keys are dropped; their top-level member was already marked by
    // markOther.
    if (depth_ != 1 || field_ == EventLine::kNone) return nullptr;
    EventLine::Value& v = e_.v[field_];
    v.kind = k;
    return &v;
  }
  bool scalar(EventLine::Kind k) {
    slot(k);
    // A bare null or boolean line fails at once; bare numbers and strings fail later through
    // topObject.
    return depth_ > 0;
  }
  void markOther() {
    if (field_ != EventLine::kNone) e_.v[field_].kind = EventLine::kOther;
  }
  EventLine& e_;
  int depth_ = 0;
  bool top_ = false;
  EventLine::Field field_ = EventLine::kNone;
  bool inResults_ = false;
  int key3_ = 0;
  std::string path1_, path2_;
};

// The direct scan of a flat object: members whose values are strings of printable ASCII without
// escapes, numbers within their type's range, true, false or null. Anything else (nesting, escapes,
// other characters, malformed text) declines, and the library reads the line instead, so the scan
// only has to be right on what it accepts.
class FlatScan {
 public:
  FlatScan(std::string_view s, EventLine& e) : s_(s), e_(e) {}

  // Accepts only "{}" or members with plain string keys, and only when the whole input is used up;
  // a repeated key overwrites the same slot, so the last one wins.
  bool run() {
    space();
    if (!take('{')) return false;
    space();
    if (!take('}')) {
      for (;;) {
        std::string_view key;
        if (!plainString(key)) return false;
        space();
        if (!take(':')) return false;
        space();
        // A value under an unknown key is still scanned, into ignored_, so its syntax is checked.
        if (!value(EventLine::fieldOf(key))) return false;
        space();
        if (take('}')) break;
        if (!take(',')) return false;
        space();
      }
    }
    space();
    // Anything after the closing brace other than whitespace declines.
    return p_ == s_.size();
  }

 private:
  bool take(char c) {
    if (p_ < s_.size() && s_[p_] == c) return ++p_, true;
    return false;
  }
  void space() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  bool digits() {
    size_t from = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    return p_ > from;
  }
  bool literal(std::string_view word) {
    // substr stops at the end, so a cut-off "tru" fails rather than reading past it.
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool plainString(std::string_view& out) {
    if (!take('"')) return false;
    size_t end = s_.find('"', p_);
    if (end == std::string_view::npos) return false;
    for (size_t i = p_; i < end; ++i) {
      auto c = static_cast<unsigned char>(s_[i]);
      // With no backslash allowed, the quote found is the real closing one; escapes, control
      // characters and bytes at 0x7f and above go to the library.
      if (c == '\\' || c < 0x20 || c >= 0x7f) return false;
    }
    out = s_.substr(p_, end - p_);
    p_ = end + 1;
    return true;
  }
  // JSON's number grammar; integers stay integers (negative ones signed) while they fit.
  bool number(EventLine::Value& v) {
    size_t from = p_;
    bool negative = take('-'), fraction = false;
    // A leading 0 takes no more digits: in "01" the number ends after "0", and run then declines
    // at "1".
    if (take('0')) {
    } else if (p_ < s_.size() && s_[p_] >= '1' && s_[p_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (take('.')) {
      if (!digits()) return false;
      fraction = true;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      // A '+' is taken if present, otherwise an optional '-'.
      if (!take('+')) take('-');
      if (!digits()) return false;
      fraction = true;
    }
    // The span includes the leading '-', which from_chars accepts for signed and floating types.
    const char *b = s_.data() + from, *end = s_.data() + p_;
    std::from_chars_result r{};
    if (fraction) {
      r = std::from_chars(b, end, v.d);
      v.kind = EventLine::kFloat;
    } else if (negative) {
      r = std::from_chars(b, end, v.i);
      v.kind = EventLine::kInt;
    } else {
      r = std::from_chars(b, end, v.u);
      v.kind = EventLine::kUint;
    }
    // Out-of-range values and partial conversions decline, and the library reads the line.
    return r.ec == std::errc() && r.ptr == end;
  }
  bool value(EventLine::Field f) {
    EventLine::Value& v = f == EventLine::kNone ? ignored_ : e_.v[f];
    if (p_ >= s_.size()) return false;
    switch (s_[p_]) {
      case '"': {
        std::string_view text;
        if (!plainString(text)) return false;
        v.kind = EventLine::kString;
        // Text is copied only for members the bridge keeps.
        if (f != EventLine::kNone) v.s.assign(text);
        return true;
      }
      // The kind is set before the literal is checked; when it fails, readEventLine resets the
      // whole event.
      case 't': v.kind = EventLine::kOther; return literal("true");
      case 'f': v.kind = EventLine::kOther; return literal("false");
      case 'n': v.kind = EventLine::kNull; return literal("null");
      // Any other character, including '{' or '[' for nesting, fails in number and declines.
      default: return number(v);
    }
  }

  std::string_view s_;
  size_t p_ = 0;
  EventLine& e_;
  EventLine::Value ignored_;  // the value of a member the bridge does not read
};

}  // namespace

// The parse must succeed and the line must be an object; a bare scalar fails.
bool readEventLineWithLibrary(const std::string& line, EventLine& e) {
  EventSax sax(e);
  return nlohmann::json::sax_parse(line, &sax) && sax.topObject();
}

bool readEventLine(const std::string& line, EventLine& e) {
  if (FlatScan(line, e).run()) return true;
  // A declined scan may have filled some slots, so the library starts from a fresh event.
  e = EventLine();
  return readEventLineWithLibrary(line, e);
}

}  // namespace ferry::tdl
