// Message keys: user-facing texts travel as {"args":{...},"key":"..."} and are translated by the page.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace ferry::i18nmsg {

using json = nlohmann::json;

// The message-key JSON text of key and args ("" for an empty key; args absent -> {}).
std::string Key(const std::string& key, const json& args = json::object());

// An error that carries a message key, its arguments and an optional cause. Its text is Key(key, args).
class Error final : public ErrorValue {
 public:
  Error(std::string key, json args, Err cause, bool reason = false)
      : key_(std::move(key)), args_(std::move(args)), cause_(std::move(cause)), reason_(reason) {}
  std::string text() const override { return Key(key_, args_); }
  Err cause() const override { return cause_; }
  const std::string& key() const { return key_; }
  const json& args() const { return args_; }
  // Whether the key is itself the reason in the user's words (what the engine's words mean), which
  // another message carries whole rather than by its detail.
  bool reason() const { return reason_; }

 private:
  std::string key_;
  json args_;
  Err cause_;
  bool reason_;
};

// A message-key error without a cause.
Err New(const std::string& key, json args = json::object());
// A message-key error whose args gain "detail" = the cause's text (unless they already hold one).
Err Wrap(const std::string& key, json args, Err cause);
// A reason in the user's words (Error::reason): args as given, the cause kept for the chain.
Err Reason(const std::string& key, json args, Err cause);
// The "detail" text of the first message-key error along the chain, else the error's own text.
std::string Detail(const Err& err);
// The text an error lends to another message as its argument (a journal entry's `error`, a
// failure's `error`): Detail, trimmed of the line breaks engine output ends with, so the plain
// detail travels rather than a message key inside another. A key error without a detail, and a
// reason (which holds the engine's words as its own detail), give their key text, which the page
// translates where it stands.
std::string ArgText(const Err& err);
// The first message-key error along the chain of causes, or nullptr.
std::shared_ptr<const Error> asError(const Err& err);

}  // namespace ferry::i18nmsg
