// One JSON event line of the engine, read without building a document tree: only the members the
// bridge reads are kept. A member of the wrong type makes the event unreadable (as a typed decoder
// would); the line handler checks that with the typed reads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::tdl {

struct EventLine {
  enum Field {
    kNone,
    kType,
    kId,
    kFile,
    kName,
    kErr,
    kReason,
    kPercent,
    kTotal,
    kBps,
    kSpeed,
    kEta,
    kChat,
    kMsg,
    kSize,
    kDone,
    kPct,
    kSpeedHR,
    kSpeedAvg,
    kSpeedAvgHR,
    kElapsed,
    kResults,
    kCount
  };
  enum Kind { kAbsent, kNull, kInt, kUint, kFloat, kString, kOther };
  struct Value {
    Kind kind = kAbsent;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::string s;
  };
  Value v[kCount];
  // reply.export.summary: the trimmed "json_path" (or "jsonPath") of each object of "results".
  std::vector<std::string> replyPaths;

  static Field fieldOf(std::string_view k);

  // Typed reads; `ok` turns false on a wrong type.
  bool ok = true;
  const std::string& str(Field f);
  int64_t i64(Field f);
  double num(Field f);
  bool isNumber(Field f) const { return v[f].kind == kInt || v[f].kind == kUint || v[f].kind == kFloat; }
};

// Reads `line` into `e` (which must be fresh); false when the line is not a JSON object. Flat
// objects of plain members (the engine's usual lines) are scanned directly; any other line goes
// through the JSON library's SAX pass, with the same result a full parse would give.
bool readEventLine(const std::string& line, EventLine& e);

// The library's SAX pass alone: the reference reading of every line.
bool readEventLineWithLibrary(const std::string& line, EventLine& e);

}  // namespace ferry::tdl
