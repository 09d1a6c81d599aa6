// One dispatcher for both transports: an operation name is looked up in the operation table and its
// handler runs with the JSON argument array. Both transports run every call on a thread of its own
// (startCallThread), so no call ever waits behind another and none runs on the GTK main thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace ferry::platform {

using json = nlohmann::json;
using Handler = std::function<json(const json& args)>;
// Finds the handler of a name; nullptr when there is none.
using Resolver = std::function<const Handler*(const std::string& name)>;

struct CallOutcome {
  bool ok = false;
  json result;        // when ok
  std::string error;  // when the call failed as a whole
};

// How deep the arguments of a call may nest arrays and objects, the argument array itself counted,
// on both transports (a page message of the window adds its own object around them). Deeper nesting
// stops the parse where it is met, so no deeper tree is ever built.
constexpr int kMaxArgumentDepth = 63;

// The argument array of a call from its JSON text, as the loopback transport receives it (an empty
// text: no arguments). On failure `error` says why and `args` is null.
struct ParsedArguments {
  json args;
  std::string error;
};
ParsedArguments parseArguments(std::string_view text);

// The bytes of ready JSON text, as a rawJson part holds them.
using JsonBytes = std::vector<std::uint8_t>;
// The place of a streamed part (streamedJson) in an answer's pieces: the number of its writer.
struct StreamedPart {
  size_t writer;
};
// A piece of an answer's text: written text, the bytes of a rawJson part, or a streamed part.
using TextPiece = std::variant<std::string, JsonBytes, StreamedPart>;
// The text of a piece ("" for a streamed part).
std::string_view pieceText(const TextPiece& piece);

// Hands a streamed part's text on as it is written; false once the answer can no longer go out (its
// client has gone, or took nothing for too long): the writer stops then.
using PutText = std::function<bool(std::string_view)>;
// Writes a streamed part's whole JSON text through put, piece by piece; an error (or a refused put)
// cuts the answer short, so its client never takes it for a whole one.
using PartWriter = std::function<Err(const PutText& put)>;
// The writers of the streamed parts of the answer a call builds on this thread, while a scope is open.
class StreamedAnswer {
 public:
  StreamedAnswer();
  ~StreamedAnswer();
  StreamedAnswer(const StreamedAnswer&) = delete;
  StreamedAnswer& operator=(const StreamedAnswer&) = delete;
  std::vector<PartWriter>& writers() { return writers_; }

 private:
  std::vector<PartWriter> writers_;
  StreamedAnswer* outer_;
};
// Whether the call running on this thread sends its answer while the answer is written (a transport
// opened a StreamedAnswer around it: the loopback transport does, the window takes answers whole).
bool answerStreams();
// A result part that is written while the answer goes out, at the pace its client takes it, so that a
// long list is never built whole for a client that does not read it. Only while answerStreams().
json streamedJson(PartWriter writer);

// JSON text for the page: sorted keys, invalid UTF-8 replaced. Parts made by rawJson are written
// as they stand.
std::string toJsonText(const json& value);
// The same text in pieces, for a transport that sends them one after another: the rawJson parts
// are moved out of value as they are (never copied), the rest is written between them.
std::vector<TextPiece> toJsonPieces(json&& value);
// A result part given as ready JSON text (a long list written row by row, so that no tree of all
// its rows is ever built); the text must be valid JSON.
json rawJson(std::string text);
// The same with text built where the part keeps it (taken without a copy).
json rawJson(JsonBytes&& text);
// A copy with every rawJson part parsed into a tree (for callers that read a result).
json expandRawJson(const json& value);
// The size of the rawJson parts in value, in bytes.
size_t rawJsonSize(const json& value);
// {"event": name, "payload": payload}
std::string eventMessage(const std::string& name, const json& payload);

// Runs task on a new detached thread of its own. False when no thread can be started (the system
// is out of threads or memory); task is then not run.
bool startCallThread(std::function<void()> task);

class Dispatcher {
 public:
  explicit Dispatcher(Resolver resolve);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs one call on the calling thread. Fails as a whole for an unknown name, for arguments that are
  // not an array, and when the handler throws (an operation throws to reject the call, e.g. for a
  // missing required argument).
  CallOutcome invoke(const std::string& name, const json& args) const;

  // Handles one page message {id, name, args} on a call thread of its own and hands the answer text
  // ({id, result} or {id, error}) to `reply`, on that thread. When no thread can be started, reply
  // gets {id, error} at once, on the calling thread.
  void submitMessage(std::string messageText, std::function<void(std::string)> reply);
  // The same on the calling thread.
  std::string handleMessage(const std::string& messageText) const;

 private:
  std::shared_ptr<const Resolver> resolve_;  // shared with the calls still running
};

}  // namespace ferry::platform
