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
  Error(std::string key, json args, Err cause)
      : key_(std::move(key)), args_(std::move(args)), cause_(std::move(cause)) {}
  std::string text() const override { return Key(key_, args_); }
  Err cause() const override { return cause_; }
  const std::string& key() const { return key_; }
  const json& args() const { return args_; }

 private:
  std::string key_;
  json args_;
  Err cause_;
};

// A message-key error without a cause.
Err New(const std::string& key, json args = json::object());
// A message-key error whose args gain "detail" = the cause's text (unless they already hold one).
Err Wrap(const std::string& key, json args, Err cause);
// The "detail" text of the first message-key error along the chain, else the error's own text.
std::string Detail(const Err& err);
// The text an error lends to another message as its argument (a journal entry's `error`, a
// failure's `error`): Detail, trimmed of the line breaks engine output ends with, so the plain
// detail travels rather than a message key inside another. A key error without a detail still
// gives its key text, which the page translates where it stands.
std::string ArgText(const Err& err);
// The first message-key error along the chain of causes, or nullptr.
std::shared_ptr<const Error> asError(const Err& err);

}  // namespace ferry::i18nmsg
