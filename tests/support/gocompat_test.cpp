#include "support/gocompat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace ferry::gocompat;
using namespace std::chrono;

TEST(Duration, ParsesLikeGo) {
  struct Case {
    const char* in;
    std::optional<int64_t> ns;
  };
  const Case cases[] = {
      {"45s", 45'000'000'000},
      {"3m", 180'000'000'000},
      {"1m30s", 90'000'000'000},
      {"500ms", 500'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"+2h45m", 9'900'000'000'000},
      {"1.5\xC2\xB5s", 1500},
      {"1\xCE\xBCs", 1000},
      {"10us", 10'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"9223372036854775808ns", std::nullopt},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"1s ", std::nullopt},
      {" 1s", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    if (!c.ns) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->count(), *c.ns) << c.in;
    }
  }
}

TEST(Duration, FormatsLikeGo) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {500'000'000, "500ms"},
      {45'000'000'000, "45s"},
      {90'000'000'000, "1m30s"},
      {180'000'000'000, "3m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {-5'400'000'000'000, "-1h30m0s"},
      {1'500'000'001, "1.500000001s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(formatDuration(Nanos(ns)), text) << ns;
}

TEST(TrimSpace, TrimsUnicodeWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0"
       "a"
       "\xE3\x80\x80",
       "a"},  // no-break space, ideographic space
      {"\xC2\x85"
       "a"
       "\xE2\x80\xA8",
       "a"},  // NEL, line separator
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},               // zero-width space is not white space
      {" \xFF ", "\xFF"},  // an invalid byte stays
      {"\xE2\x80\xA8"
       "a"
       "\xC2\xA0"
       "b",
       "a"
       "\xC2\xA0"
       "b"},  // white space inside stays
      {"a\xFF", "a\xFF"},
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
      {"a \xE3\x80\x80"
       "b",
       "a \xE3\x80\x80"
       "b"},
      {"\xE3\x80\x80", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trimSpace(in), out) << in;
    EXPECT_EQ(isBlank(in), std::string(out).empty()) << in;
    std::string_view whole(in), part = trimSpaceView(whole);
    EXPECT_EQ(part, out) << in;
    EXPECT_TRUE(part.empty() ||
                (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size()));
  }
}

TEST(Atoi, AcceptsOnlyWhatGoAccepts) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"8", 8},
      {"-3", -3},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ferry::gocompat::atoi(in), out) << in;
}

class Rfc3339 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(Rfc3339, FormatsWithLocalOffsetAndTrimmedFraction) {
  auto base = system_clock::time_point(seconds(1700000000));  // 2023-11-14T22:13:20Z
  zone("UTC0");
  EXPECT_EQ(formatRFC3339(base), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatRFC3339(base + milliseconds(120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(formatRFC3339(base + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
  zone("CST-8");
  EXPECT_EQ(formatRFC3339(base), "2023-11-15T06:13:20+08:00");
  zone("XST+3:30");
  EXPECT_EQ(formatRFC3339(base), "2023-11-14T18:43:20-03:30");
}

// One formatter for many times writes each as formatRFC3339 does: the same second again, seconds
// that share a place in its memory, times before 1970, a change of summer time.
TEST_F(Rfc3339, AFormatterForManyTimesWritesEachAsItsOwn) {
  auto at = [](int64_t s, int64_t ns = 0) { return system_clock::time_point(seconds(s) + nanoseconds(ns)); };
  const system_clock::time_point times[] = {
      at(1700000000),
      at(1700000000, 5),
      at(1700000016, 120000000),
      at(1700000000),
      at(1700000032),
      at(-1, 999999999),
      at(-1700000000, 1),
      at(1679792399),
      at(1679792400, 10),
      at(1679792399, 7),
      at(0),
      at(16),
  };
  for (const char* tz : {"UTC0", "CST-8", "XST+3:30", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    zone(tz);
    RFC3339Formatter many;
    for (auto t : times) EXPECT_EQ(many.format(t), formatRFC3339(t)) << tz << " " << t.time_since_epoch().count();
  }
  zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(formatRFC3339(at(1679792399)), "2023-03-26T01:59:59+01:00");
  EXPECT_EQ(formatRFC3339(at(1679792400, 10)), "2023-03-26T03:00:00.00000001+02:00");
  EXPECT_EQ(formatRFC3339(at(-1, 999999999)), "1970-01-01T00:59:59.999999999+01:00");
}

TEST_F(Rfc3339, ParsesAndRejects) {
  auto base = system_clock::time_point(seconds(1700000000));
  EXPECT_EQ(parseRFC3339("2023-11-14T22:13:20Z"), base);
  EXPECT_EQ(parseRFC3339("2023-11-15T06:13:20+08:00"), base);
  EXPECT_EQ(parseRFC3339("2023-11-14T22:13:20.5Z"), base + milliseconds(500));
  EXPECT_EQ(parseRFC3339("2023-11-14T22:13:20.123456789-00:00"), base + nanoseconds(123456789));
  // Dates across the calendar's edges: leap days, the epoch, centuries.
  const std::pair<const char*, int64_t> dates[] = {
      {"1970-01-01T00:00:00Z", 0},           {"1969-12-31T23:59:59Z", -1},
      {"2000-02-29T12:00:00Z", 951825600},   {"2024-02-29T00:00:00+01:00", 1709161200},
      {"1900-03-01T00:00:00Z", -2203891200}, {"2200-12-31T23:59:59Z", 7289654399},
  };
  for (const auto& [text, secs] : dates) EXPECT_EQ(parseRFC3339(text), system_clock::time_point(seconds(secs))) << text;
  // Fractions: nanoseconds, the digits after the ninth dropped; a comma serves as well.
  const std::pair<const char*, int64_t> fractions[] = {
      {".5", 500000000},          {".120", 120000000}, {".000000001", 1},
      {".1234567891", 123456789}, {",25", 250000000},  {".999999999999", 999999999},
  };
  for (const auto& [text, ns] : fractions)
    EXPECT_EQ(parseRFC3339(std::string("2023-11-14T22:13:20") + text + "Z"), base + nanoseconds(ns)) << text;
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z",
        "2023-04-31T00:00:00Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0800", "2023-11-14T22:13:20Zx",
        "2023-11-14T22:13:20+08:0", "2023-11-14T22:13:20+08:00x", "2023-11-14T22:13:20+24:00", "+023-11-14T22:13:20Z",
        "2023-1/-14T22:13:20Z", "2023-11-14T22:1:-20Z", "2023-11-14T22:13:2Z", "2023-11-14 22:13:20Z"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  zone("CST-8");
  auto now = system_clock::now();
  EXPECT_EQ(parseRFC3339(formatRFC3339(now)), now);
}

// Instants over Go's whole range: seconds and nanoseconds apart, so nothing overflows from the year
// 1 to 9999; the zero value is Go's zero time, and the epoch is a time like any other.
TEST_F(Rfc3339, TimesOverGosWholeRangeRoundTrip) {
  zone("UTC0");
  const std::pair<const char*, int64_t> cases[] = {
      {"0001-01-01T00:00:00Z", Time::kZeroUnix},        {"0001-01-01T00:00:00.000000001Z", Time::kZeroUnix},
      {"0100-02-28T23:59:59.5Z", -59006361601},         {"1677-09-21T00:12:43.145224192Z", -9223372037},
      {"1754-08-30T22:43:41.128654848Z", -6795364579},  {"1970-01-01T00:00:00Z", 0},
      {"2262-04-11T23:47:16.854775808Z", 9223372036},   {"2300-01-01T00:00:00Z", 10413792000},
      {"9999-12-31T23:59:59.999999999Z", 253402300799},
  };
  for (const auto& [text, secs] : cases) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->unixSeconds(), secs) << text;
    EXPECT_EQ(formatRFC3339(*t), text);
  }
  EXPECT_TRUE(Time().isZero());
  EXPECT_EQ(parseRFC3339("0001-01-01T00:00:00Z"), Time());
  EXPECT_FALSE(parseRFC3339("1970-01-01T00:00:00Z")->isZero());
  EXPECT_LT(*parseRFC3339("0001-01-01T00:00:00Z"), *parseRFC3339("1969-12-31T23:59:59.999999999Z"));
  EXPECT_EQ(Time::unix(-1, 1500000000), Time::unix(0, 500000000));
  EXPECT_EQ(Time::unix(0, -1), Time::unix(-1, 999999999));
  // Away from UTC the offset of the zone's earliest rule serves for the first years.
  zone("CST-8");
  EXPECT_EQ(formatRFC3339(*parseRFC3339("0001-01-01T00:00:00Z")), "0001-01-01T08:00:00+08:00");
  EXPECT_EQ(formatRFC3339(*parseRFC3339("9999-12-31T23:00:00+08:00")), "9999-12-31T23:00:00+08:00");
}

// strconv.Quote: printable runes as they are, Go's escapes for the rest.
TEST(QuoteGo, WritesWhatStrconvQuoteWrites) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a<b>&'c", R"("a<b>&'c")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"Grüße 中文 ф \xef\xbf\xbd", "\"Grüße 中文 ф \xef\xbf\xbd\""},
      {"\xff\xc3(\xed\xa0\x80", R"("\xff\xc3(\xed\xa0\x80")"},
      {"\xc2\x85\xc2\xa0\xc2\xad\xe2\x80\xa8\xef\xbb\xbf", R"("\u0085\u00a0\u00ad\u2028\ufeff")"},
      {"\xf3\xa0\x80\x81\xf0\x9f\x98\x80", "\"\\U000e0001\xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteGo(in), want) << want;
}

TEST(ParseURL, MatchesNetURL) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    const char* path;
    const char* written;  // String()
  };
  const Case cases[] = {
      {"socks5://alice:s3cret@127.0.0.1:1080", "socks5", "alice", "s3cret", "127.0.0.1:1080", "",
       "socks5://alice:s3cret@127.0.0.1:1080"},
      {"http://al%40ce:p%3Ass@h:8080", "http", "al@ce", "p:ss", "h:8080", "", "http://al%40ce:p%3Ass@h:8080"},
      {"HTTP://a@b@h", "http", "a@b", "", "h", "", "http://a%40b@h"},
      {"http://u:*!@h", "http", "u", "*!", "h", "", "http://u:%2A%21@h"},
      {"http://h/a%20b?q=1#f%20g", "http", "", "", "h", "/a b", "http://h/a%20b?q=1#f%20g"},
      {"http://h/a%2Fb/c%3f", "http", "", "", "h", "/a/b/c?", "http://h/a%2Fb/c%3f"},
      {"http://[::1]:80/x", "http", "", "", "[::1]:80", "/x", "http://[::1]:80/x"},
      {"file:///etc/hosts", "file", "", "", "", "/etc/hosts", "file:///etc/hosts"},
      {"/relative/path", "", "", "", "", "/relative/path", "/relative/path"},
      {"localhost:8080", "localhost", "", "", "", "", "localhost:8080"},
      {"", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string err;
    auto u = parseURL(c.in, &err);
    ASSERT_TRUE(u) << c.in << ": " << err;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->password, c.password) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->String(), c.written) << c.in;
  }
  auto v6 = parseURL("http://[fe80::1%25en0]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "fe80::1%en0");
  EXPECT_EQ(v6->port(), "8080");
  auto opaque = parseURL("alice:pw@host:1080");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "alice");
  EXPECT_EQ(opaque->opaque, "pw@host:1080");
  EXPECT_TRUE(opaque->host.empty());
}

TEST(ParseURL, ErrorTextsAsGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:1080", "parse \"127.0.0.1:1080\": first path segment in URL cannot contain colon"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h:port", "parse \"http://h:port\": invalid port \":port\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://u\"@h", "parse \"http://u\\\"@h\": net/url: invalid userinfo"},
      {"http://h\x01", "parse \"http://h\\x01\": net/url: invalid control character in URL"},
      {"a<b:c", "parse \"a<b:c\": first path segment in URL cannot contain colon"},
  };
  for (const auto& [in, text] : cases) {
    std::string err;
    EXPECT_FALSE(parseURL(in, &err)) << in;
    EXPECT_EQ(err, text) << in;
  }
}

TEST(Marshal, StableBytes) {
  using nlohmann::json;
  const std::pair<json, const char*> cases[] = {
      {json{{"key", "k"}, {"args", json::object()}}, R"({"args":{},"key":"k"})"},
      {json{{"b", 1}, {"a", "<b>&"}}, R"({"a":"\u003cb\u003e\u0026","b":1})"},
      {json("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")"},
      {json(std::string("a\xFFz")), R"("a\ufffdz")"},
      {json(std::string("\xC0\xAF")), R"("\ufffd\ufffd")"},  // an overlong form is two bad bytes
      {json("\x01\b\f\n\r\t\"\\/"), R"("\u0001\b\f\n\r\t\"\\/")"},
      {json("中文"), R"("中文")"},
      {json(10.0), "10"},
      {json(1.5), "1.5"},
      {json(0.1), "0.1"},
      {json(-0.0), "-0"},
      {json(1e21), "1e+21"},
      {json(1e20), "100000000000000000000"},
      {json(1e-7), "1e-7"},
      {json(0.000001), "0.000001"},
      {json(18446744073709551615ULL), "18446744073709551615"},
      {json::array({1, "x", nullptr, true}), R"([1,"x",null,true])"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(marshal(value), text);
  std::string out;
  EXPECT_FALSE(tryMarshal(json{{"x", std::nan("")}}, out));
  EXPECT_TRUE(tryMarshal(json{{"x", 1}}, out));
}
