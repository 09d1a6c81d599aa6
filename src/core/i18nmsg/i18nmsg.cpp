/*
 * Builds message-key JSON texts and the errors that carry them. Wrap copies the cause's text into
 * the "detail" argument, and Detail and ArgText use asError to find the first key error along the
 * cause chain.
 */
#include "core/i18nmsg/i18nmsg.h"

#include "support/gocompat.h"

namespace ferry::i18nmsg {

std::string Key(const std::string& key, const json& args) {
  if (key.empty()) return "";
  json obj = json::object();
  obj["key"] = key;
  obj["args"] = args.is_object() ? args : json::object();
  std::string out;
  // If serializing fails, the bare key is still returned as some text to show.
  if (!gocompat::tryMarshal(obj, out)) return key;
  return out;
}

Err New(const std::string& key, json args) {
  return std::make_shared<Error>(key, args.is_object() ? std::move(args) : json::object(), nullptr);
}

Err Wrap(const std::string& key, json args, Err cause) {
  if (!args.is_object()) args = json::object();
  // A "detail" the caller put in args wins over the cause's text.
  if (cause && !args.contains("detail")) args["detail"] = errText(cause);
  return std::make_shared<Error>(key, std::move(args), std::move(cause));
}

Err Reason(const std::string& key, json args, Err cause) {
  return std::make_shared<Error>(key, args.is_object() ? std::move(args) : json::object(), std::move(cause), true);
}

std::shared_ptr<const Error> asError(const Err& err) { return findError<Error>(err); }

std::string Detail(const Err& err) {
  if (!err) return "";
  if (auto e = asError(err)) {
    auto it = e->args().find("detail");
    if (it != e->args().end() && it->is_string()) return it->get<std::string>();
  }
  return errText(err);
}

std::string ArgText(const Err& err) {
  // A reason lends its whole key text, not its detail, so the page translates it.
  if (auto e = asError(err); e && e->reason()) return e->text();
  return gocompat::trimSpace(Detail(err));
}

}  // namespace ferry::i18nmsg
