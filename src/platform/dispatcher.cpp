#include "platform/dispatcher.h"

#include <malloc.h>

#include <exception>
#include <utility>

namespace ferry::platform {

namespace {

// rawJson parts travel as binary values of this subtype.
constexpr std::uint64_t kRawJsonSubtype = 0x4a53;

bool isRaw(const json& v) { return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawJsonSubtype; }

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

}  // namespace

std::string_view pieceText(const TextPiece& piece) {
  if (auto s = std::get_if<std::string>(&piece)) return *s;
  const auto& b = std::get<JsonBytes>(piece);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string toJsonText(const json& value) {
  if (!hasRaw(value)) return value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(rawJsonSize(value) + 256);
  writeJson(value, out, [&](const json::binary_t& b) { out.append(reinterpret_cast<const char*>(b.data()), b.size()); });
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

Dispatcher::Dispatcher(Resolver resolve, size_t workers) : resolve_(std::move(resolve)) {
  if (workers == 0) workers = 1;
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

CallOutcome Dispatcher::invoke(const std::string& name, const json& args) const {
  CallOutcome out;
  const Handler* handler = resolve_ ? resolve_(name) : nullptr;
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
    if (rawJsonSize(out.result) > kTrimAfterBytes) malloc_trim(0);
  } catch (const std::exception& e) {
    out.error = e.what();
  } catch (...) {
    out.error = "operation failed: " + name;
  }
  return out;
}

std::string Dispatcher::handleMessage(const std::string& messageText) const {
  json msg = json::parse(messageText, nullptr, false);
  json id = msg.is_object() && msg.contains("id") ? msg["id"] : json();
  json reply = {{"id", id}};
  if (!msg.is_object() || !msg.contains("name") || !msg["name"].is_string()) {
    reply["error"] = "malformed call";
    return toJsonText(reply);
  }
  json args = msg.contains("args") ? msg["args"] : json::array();
  CallOutcome out = invoke(msg["name"].get<std::string>(), args);
  if (out.ok)
    reply["result"] = std::move(out.result);
  else
    reply["error"] = out.error;
  return toJsonText(reply);
}

void Dispatcher::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Dispatcher::submitMessage(const std::string& messageText, std::function<void(std::string)> reply) {
  submit([this, messageText, reply = std::move(reply)] { reply(handleMessage(messageText)); });
}

void Dispatcher::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace ferry::platform
