#include "platform/dispatcher.h"

#include <exception>

namespace ferry::platform {

std::string toJsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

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
