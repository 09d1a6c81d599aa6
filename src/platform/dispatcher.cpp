#include "platform/dispatcher.h"

#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/memory.h"
#include "platform/threads.h"

namespace ferry::platform {

namespace {

// rawJson parts travel as binary values of this subtype; streamed parts as binary values of the other,
// holding the number of their writer.
constexpr std::uint64_t kRawJsonSubtype = 0x4a53, kStreamedSubtype = 0x5354;

bool isRaw(const json& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         (v.get_binary().subtype() == kRawJsonSubtype || v.get_binary().subtype() == kStreamedSubtype);
}

bool isStreamed(const json::binary_t& b) { return b.has_subtype() && b.subtype() == kStreamedSubtype; }

size_t streamedWriter(const json::binary_t& b) {
  size_t n = 0;
  for (size_t i = 0; i < b.size() && i < sizeof n; ++i) n |= size_t(b[i]) << (8 * i);
  return n;
}

thread_local StreamedAnswer* openAnswer = nullptr;

bool hasRaw(const json& v) {
  if (isRaw(v)) return true;
  if (v.is_object() || v.is_array())
    for (const auto& e : v)
      if (hasRaw(e)) return true;
  return false;
}

// Writes v into out; each rawJson part goes to `raw` (J is json or const json).
template <class J, class Raw>
void writeJson(J& v, std::string& out, Raw&& raw) {
  if (isRaw(v)) {
    raw(v.get_binary());
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
      out += ':';
      writeJson(it.value(), out, raw);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      writeJson(v[i], out, raw);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Answers above this size give their freed memory back to the system at once (the workers'
// arenas would otherwise keep the peak of every large list).
constexpr size_t kTrimAfterBytes = 4 << 20;

// A page message is its object around the arguments.
constexpr int kMaxMessageDepth = kMaxArgumentDepth + 1;

struct TooDeep {};

// Parses text with arrays and objects nested at most maxDepth levels; deeper nesting stops the parse
// where it is met, so no deeper tree is ever built. `watch` sees the members of the outermost object
// (key and value events at depth 1) as the parse meets them.
template <class Watch>
json parseBounded(std::string_view text, int maxDepth, bool* tooDeep, Watch&& watch) {
  *tooDeep = false;
  try {
    return json::parse(
        text,
        [&](int depth, json::parse_event_t event, json& parsed) {
          if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
              depth >= maxDepth)
            throw TooDeep{};
          if (depth == 1) watch(event, parsed);
          return true;
        },
        false);
  } catch (const TooDeep&) {
    *tooDeep = true;
    return json();
  }
}

struct ParsedMessage {
  json message;       // discarded when the text is not JSON
  std::string error;  // set when the text nests deeper than a call may
  json id;            // the call's id as far as the parse got (for a refusal)
};

// Parses a page message; its id is kept as soon as the parse has read it, so a message that fails
// later on (a lone surrogate in an argument, nesting too deep) is still answered with it.
ParsedMessage parseMessage(const std::string& text) {
  ParsedMessage out;
  bool idNext = false, tooDeep = false;
  out.message = parseBounded(text, kMaxMessageDepth, &tooDeep, [&](json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key) idNext = parsed == "id";
    if (event == json::parse_event_t::value && idNext) out.id = parsed;
  });
  if (tooDeep) out.error = "malformed call: nested deeper than " + std::to_string(kMaxMessageDepth) + " levels";
  return out;
}

// The call's id, moved out of the message (null when there is none).
json takeId(json& msg) { return msg.is_object() && msg.contains("id") ? std::move(msg["id"]) : json(); }

std::string errorReply(json id, const std::string& error) {
  return toJsonText(json{{"id", std::move(id)}, {"error", error}});
}

}  // namespace

ParsedArguments parseArguments(std::string_view text) {
  ParsedArguments out;
  if (text.empty()) {
    out.args = json::array();
    return out;
  }
  bool tooDeep = false;
  out.args = parseBounded(text, kMaxArgumentDepth, &tooDeep, [](json::parse_event_t, json&) {});
  if (tooDeep)
    out.error = "the arguments nest deeper than " + std::to_string(kMaxArgumentDepth) + " levels";
  else if (out.args.is_discarded())
    out.error = "the body is not JSON";
  if (!out.error.empty()) out.args = json();
  return out;
}

std::string_view pieceText(const TextPiece& piece) {
  if (auto s = std::get_if<std::string>(&piece)) return *s;
  if (std::holds_alternative<StreamedPart>(piece)) return {};
  const auto& b = std::get<JsonBytes>(piece);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

StreamedAnswer::StreamedAnswer() : outer_(openAnswer) { openAnswer = this; }
StreamedAnswer::~StreamedAnswer() { openAnswer = outer_; }

bool answerStreams() { return openAnswer != nullptr; }

json streamedJson(PartWriter writer) {
  size_t n = openAnswer->writers().size();
  openAnswer->writers().push_back(std::move(writer));
  JsonBytes number;
  for (size_t i = 0; i < sizeof n; ++i) number.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return json::binary(std::move(number), kStreamedSubtype);
}

std::string toJsonText(const json& value) {
  if (!hasRaw(value)) return value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(rawJsonSize(value) + 256);
  writeJson(value, out,
            [&](const json::binary_t& b) { out.append(reinterpret_cast<const char*>(b.data()), b.size()); });
  return out;
}

std::vector<TextPiece> toJsonPieces(json&& value) {
  std::vector<TextPiece> pieces;
  if (!hasRaw(value)) {
    pieces.emplace_back(value.dump(-1, ' ', false, json::error_handler_t::replace));
    return pieces;
  }
  std::string text;
  writeJson(value, text, [&](json::binary_t& b) {
    if (!text.empty()) pieces.emplace_back(std::exchange(text, std::string()));
    if (isStreamed(b))
      pieces.emplace_back(StreamedPart{streamedWriter(b)});
    else
      pieces.emplace_back(std::move(static_cast<JsonBytes&>(b)));
  });
  if (!text.empty()) pieces.emplace_back(std::move(text));
  return pieces;
}

json rawJson(std::string text) { return rawJson(JsonBytes(text.begin(), text.end())); }

json rawJson(JsonBytes&& text) { return json::binary(std::move(text), kRawJsonSubtype); }

json expandRawJson(const json& value) {
  if (isRaw(value)) {
    const auto& b = value.get_binary();
    return json::parse(b.begin(), b.end());
  }
  if (!value.is_object() && !value.is_array()) return value;
  json out = value;
  for (auto& e : out) e = expandRawJson(e);
  return out;
}

size_t rawJsonSize(const json& value) {
  if (isRaw(value)) return value.get_binary().size();
  size_t n = 0;
  if (value.is_object() || value.is_array())
    for (const auto& e : value) n += rawJsonSize(e);
  return n;
}

std::string eventMessage(const std::string& name, const json& payload) {
  return toJsonText(json{{"event", name}, {"payload", payload}});
}

bool startCallThread(std::function<void()> task) { return !startThread(std::move(task)); }

namespace {

CallOutcome invokeWith(const Resolver& resolve, const std::string& name, const json& args) {
  CallOutcome out;
  const Handler* handler = resolve ? resolve(name) : nullptr;
  if (!handler || !*handler) {
    out.error = "unknown operation: " + name;
    return out;
  }
  if (!args.is_array()) {
    out.error = "arguments must be a JSON array";
    return out;
  }
  try {
    out.result = (*handler)(args);
    out.ok = true;
    // What the handler freed while building a large answer goes back to the system now.
    if (rawJsonSize(out.result) > kTrimAfterBytes) returnFreeMemory();
  } catch (const std::exception& e) {
    out.error = e.what();
  } catch (...) {
    out.error = "operation failed: " + name;
  }
  return out;
}

std::string handleWith(const Resolver& resolve, const std::string& messageText) {
  ParsedMessage parsed = parseMessage(messageText);
  json& msg = parsed.message;
  if (!parsed.error.empty()) return errorReply(std::move(parsed.id), parsed.error);
  if (msg.is_discarded()) return errorReply(std::move(parsed.id), "malformed call");
  json id = takeId(msg);
  if (!msg.is_object() || !msg.contains("name") || !msg["name"].is_string())
    return errorReply(std::move(id), "malformed call");
  json args = msg.contains("args") ? std::move(msg["args"]) : json::array();
  CallOutcome out = invokeWith(resolve, msg["name"].get<std::string>(), args);
  if (!out.ok) return errorReply(std::move(id), out.error);
  json reply = {{"id", std::move(id)}};
  reply["result"] = std::move(out.result);
  return toJsonText(reply);
}

}  // namespace

Dispatcher::Dispatcher(Resolver resolve) : resolve_(std::make_shared<const Resolver>(std::move(resolve))) {}

CallOutcome Dispatcher::invoke(const std::string& name, const json& args) const {
  return invokeWith(*resolve_, name, args);
}

std::string Dispatcher::handleMessage(const std::string& messageText) const {
  return handleWith(*resolve_, messageText);
}

void Dispatcher::submitMessage(std::string messageText, std::function<void(std::string)> reply) {
  // The call's thread shares what it uses: a dispatcher that goes first leaves it nothing dangling.
  auto call = std::make_shared<std::pair<std::string, std::function<void(std::string)>>>(std::move(messageText),
                                                                                         std::move(reply));
  if (startCallThread([resolve = resolve_, call] { call->second(handleWith(*resolve, call->first)); })) return;
  ParsedMessage parsed = parseMessage(call->first);
  json id = parsed.message.is_discarded() ? std::move(parsed.id) : takeId(parsed.message);
  call->second(errorReply(std::move(id), "no thread could be started for the call; try again"));
}

}  // namespace ferry::platform
