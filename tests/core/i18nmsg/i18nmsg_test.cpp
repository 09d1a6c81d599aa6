#include "core/i18nmsg/i18nmsg.h"

#include <gtest/gtest.h>

using namespace ferry;
using namespace ferry::i18nmsg;

TEST(MessageKey, Encoding) {
  struct Case {
    const char* key;
    json args;
    const char* text;
  };
  const Case cases[] = {
      {"common:errors.key_required", json::object(), R"({"args":{},"key":"common:errors.key_required"})"},
      {"common:errors.key_required", nullptr, R"({"args":{},"key":"common:errors.key_required"})"},
      {"x", json{{"waited", "10s"}, {"ns", "a"}}, R"({"args":{"ns":"a","waited":"10s"},"key":"x"})"},
      {"x", json{{"name", "<b>"}}, R"({"args":{"name":"\u003cb\u003e"},"key":"x"})"},
      {"x", json{{"n", 3}, {"f", 2.5}, {"ok", true}}, R"({"args":{"f":2.5,"n":3,"ok":true},"key":"x"})"},
      {"x", json{{"n", 3.0}}, R"({"args":{"n":3},"key":"x"})"},
      {"", json{{"a", 1}}, ""},
      {"bad", json{{"n", std::nan("")}}, "bad"},  // an argument Go cannot encode: the bare key
  };
  for (const auto& c : cases) EXPECT_EQ(Key(c.key, c.args), c.text) << c.key;
}

TEST(MessageError, WrapDetailAndChain) {
  Err boom = makeError("boom");
  Err wrapped = Wrap("common:errors.x", json::object(), boom);
  EXPECT_EQ(errText(wrapped), R"({"args":{"detail":"boom"},"key":"common:errors.x"})");
  EXPECT_EQ(Detail(wrapped), "boom");
  EXPECT_EQ(wrapped->cause(), boom);
  EXPECT_EQ(findError<ErrorValue>(wrapped->cause()), boom);

  Err kept = Wrap("k", json{{"detail", "mine"}}, boom);
  EXPECT_EQ(Detail(kept), "mine");
  EXPECT_EQ(errText(Wrap("k", json::object(), nullptr)), R"({"args":{},"key":"k"})");

  EXPECT_EQ(Detail(nullptr), "");
  EXPECT_EQ(Detail(boom), "boom");
  Err prefixed = wrapError("context: ", wrapped);
  EXPECT_EQ(Detail(prefixed), "boom");
  ASSERT_TRUE(asError(prefixed));
  EXPECT_EQ(asError(prefixed)->key(), "common:errors.x");
  EXPECT_FALSE(asError(boom));

  Err numeric = New("k", json{{"detail", 5}});
  EXPECT_EQ(Detail(numeric), R"({"args":{"detail":5},"key":"k"})");
}

// The text an error lends to another message: the plain detail, trimmed; never a key inside a key
// when a detail exists.
TEST(MessageError, ArgumentText) {
  Err engine = makeError("exit status 1");
  struct Case {
    Err err;
    std::string text;
  } cases[] = {
      {nullptr, ""},
      {makeError("  plain failure\n"), "plain failure"},
      {Wrap("common:errors.export_failed_detail", json{{"detail", "Error: rpc error code 400: X (y)\n"}}, engine),
       "Error: rpc error code 400: X (y)"},
      {wrapError("export: ", Wrap("common:errors.login_failed", json::object(), makeError("bad\n"))), "bad"},
      {New("common:errors.command_timeout"), R"({"args":{},"key":"common:errors.command_timeout"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArgText(c.err), c.text) << errText(c.err);
}
