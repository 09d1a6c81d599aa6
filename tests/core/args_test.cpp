/*
 * Checks the lenient readers that take one key of a JSON argument map as text, number, integer,
 * id, flag or text list. Each falls back to an empty, zero or false value when the key is missing,
 * holds another kind, or the value is not a map at all. It also checks the helpers that read a
 * call array: the first element as the argument map, later elements by position, and the success
 * and failure reply objects.
 */
#include <gtest/gtest.h>

#include "core/args.h"

using namespace ferry;

TEST(LenientArguments, ReadAsTheirKindOrEmpty) {
  json m = json::parse(R"({"s":"text","n":12.9,"neg":-3.7,"big":1e300,"u":18446744073709551615,"t":true,
    "digits":"12","nul":null,"list":["a",1,"b",null,["c"]],"obj":{"x":1}})");
  struct Case {
    const char* key;
    std::string text;
    double number;
    int64_t integer;
    uint64_t id;
    bool flag;
  };
  // Each row gives what the five readers should answer for one key. For example, -3.7 reads as
  // integer -3, truncated toward zero, but as id 0. Both 1e300 and the largest uint64 clamp to
  // INT64_MAX as integer and as id.
  const Case cases[] = {
      {"s", "text", 0, 0, 0, false},
      {"n", "", 12.9, 12, 12, false},
      {"neg", "", -3.7, -3, 0, false},
      {"big", "", 1e300, INT64_MAX, uint64_t(INT64_MAX), false},
      {"u", "", 18446744073709551615.0, INT64_MAX, uint64_t(INT64_MAX), false},
      {"t", "", 0, 0, 0, true},
      {"digits", "12", 0, 0, 0, false},
      {"nul", "", 0, 0, 0, false},
      {"list", "", 0, 0, 0, false},
      {"obj", "", 0, 0, 0, false},
      {"missing", "", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argText(m, c.key), c.text) << c.key;
    EXPECT_DOUBLE_EQ(argNumber(m, c.key), c.number) << c.key;
    EXPECT_EQ(argInt(m, c.key), c.integer) << c.key;
    EXPECT_EQ(argId(m, c.key), c.id) << c.key;
    EXPECT_EQ(argBool(m, c.key), c.flag) << c.key;
  }
  // Only the string elements are kept. The number, the null and the nested list are dropped.
  EXPECT_EQ(argTextList(m, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(argTextList(m, "s").empty());
  EXPECT_TRUE(argTextList(m, "missing").empty());
  // Not a map at all.
  EXPECT_EQ(argText(json("x"), "s"), "");
  // An array is not a map, so every key reads as empty.
  EXPECT_EQ(argInt(json::array({1}), "n"), 0);
}

TEST(LenientArguments, CallShapes) {
  json call = json::array({json{{"k", "v"}}, "plain", true});
  EXPECT_EQ(argMap(call), (json{{"k", "v"}}));
  EXPECT_EQ(argMap(json::array({"not a map"})), json::object());
  EXPECT_EQ(argMap(json::array()), json::object());
  EXPECT_EQ(argMap(json(nullptr)), json::object());
  EXPECT_EQ(valueText(argAt(call, 1)), "plain");
  EXPECT_TRUE(valueBool(argAt(call, 2)));
  // A position past the end reads as null instead of throwing.
  EXPECT_TRUE(argAt(call, 7).is_null());
  EXPECT_EQ(valueText(json(3)), "");
  EXPECT_FALSE(valueBool(json("true")));
  EXPECT_EQ(failure("m"), (json{{"success", false}, {"message", "m"}}));
  EXPECT_EQ(success({{"path", "/x"}}), (json{{"success", true}, {"path", "/x"}}));
  EXPECT_EQ(success(), (json{{"success", true}}));
}
