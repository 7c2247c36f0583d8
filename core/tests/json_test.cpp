/*
 * Checks the JSON text layer: floats written in their shortest round-trip form, pretty and compact
 * dumping, string escaping, the number kinds the reader assigns, rejection of malformed input, and
 * that JsonWriter's bulk f32_array produces the same bytes as writing each element.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tesk/json.h"

using namespace tesk;

// The expectations pin where the layout switches: 1e15 still prints as a whole decimal with .0 but
// 1e16 takes exponent form, and 0.00001 stays decimal while 1e-6 does not.
TEST(JsonText, FloatsUseShortestRoundTripLayout) {
  struct Case {
    double v;
    const char* f64;
  } cases[] = {
      {1.0, "1.0"},      {0.25, "0.25"},   {-2.5, "-2.5"},        {0.0, "0.0"},
      {-0.0, "-0.0"},    {1e16, "1e16"},   {1e15, "1000000000000000.0"},
      {1e20, "1e20"},    {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"}, {0.1, "0.1"},  {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    std::string s;
    append_f64(s, c.v);
    EXPECT_EQ(s, c.f64) << c.v;
  }
  std::string s;
  append_f32(s, 0.1f);
  EXPECT_EQ(s, "0.1");
  s.clear();
  append_f32(s, 1e13f);
  EXPECT_EQ(s, "1e13");
  s.clear();
  append_f64(s, std::nan(""));
  EXPECT_EQ(s, "null");
}

TEST(JsonText, FloatTextRoundTrips) {
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    // A linear congruential step walks 20000 bit patterns reinterpreted as floats, covering
    // subnormals, both signs and the whole exponent range; non-finite patterns are skipped because
    // they cannot come back as numbers.
    x = x * 1664525u + 1013904223u;
    float f;
    std::memcpy(&f, &x, sizeof f);
    if (!std::isfinite(f)) continue;
    std::string s;
    append_f32(s, f);
    auto v = json_parse(s);
    ASSERT_TRUE(v.ok()) << s;
    EXPECT_EQ(static_cast<float>(v->get<double>()), f) << s;
  }
}

TEST(JsonText, PrettyLayout) {
  Json v = Json::object();
  v["b"] = Json::array({1, 2});
  v["a"] = Json::object();
  v["c"] = Json::array();
  // Keys come out sorted although b was inserted first, indentation is two spaces, and empty
  // containers stay on one line.
  EXPECT_EQ(json_dump(v, true), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
  EXPECT_EQ(json_dump(v), "{\"a\":{},\"b\":[1,2],\"c\":[]}");
}

TEST(JsonText, StringEscapes) {
  std::string s;
  append_json_string(s, std::string("a\"b\\c\n\x01\xe4\xb8\xad/", 11));
  EXPECT_EQ(s, "\"a\\\"b\\\\c\\n\\u0001\xe4\xb8\xad/\"");
  auto v = json_parse(s);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->get<std::string>(), std::string("a\"b\\c\n\x01\xe4\xb8\xad/", 11));
  auto u = json_parse("\"\\u00e9\\ud83d\\ude00\"");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonReader, NumberKindsStayApart) {
  // Non-negative integers read as unsigned, negative ones as signed, anything with a fraction as
  // float; one past UINT64_MAX becomes float, -0 becomes float so it keeps its sign, and 1e-400
  // underflows to 0.0 instead of failing.
  auto v = json_parse("[1, -1, 1.0, 18446744073709551615, 18446744073709551616, -0, 1e-400]");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_EQ((*v)[3].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE((*v)[4].is_number_float());
  EXPECT_TRUE((*v)[5].is_number_float());
  EXPECT_EQ((*v)[6].get<double>(), 0.0);
}

TEST(JsonReader, MalformedInputFailsCleanly) {
  const char* bad[] = {"",      "{",       "[1,]",  "{\"a\":1,}", "01",    "1.",    "-",
                       "nul",   "\"abc",   "[1 2]", "{\"a\" 1}",  "1e999", "\"\\x\"", "{1:2}",
                       "[1] x", "\"\x01\"", "\"\\ud800\"", "\xff"};
  for (const char* t : bad) EXPECT_FALSE(json_parse(t).ok()) << t;
  std::string deep(100000, '[');
  auto r = json_parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonText, F32ArrayMatchesElementWrites) {
  const std::vector<std::vector<float>> arrays = {
      {}, {1.0f}, {0.1f, -2.5e-8f, 1e13f, 123456.75f, std::nanf(""), -0.0f, 3.4e38f, 1e-45f}};
  for (bool pretty : {false, true}) {
    for (const auto& a : arrays) {
      std::string fast, slow;
      JsonWriter wf(fast, pretty), ws(slow, pretty);
      for (JsonWriter* w : {&wf, &ws}) {
        w->begin_object();
        w->key("v");
      }
      wf.f32_array(a);
      ws.begin_array();
      for (float f : a) ws.f32(f);
      ws.end_array();
      // The key and value written after the array check that the bulk path leaves the writer's
      // separator and indentation state exactly as element writes would.
      for (JsonWriter* w : {&wf, &ws}) {
        w->key("after");
        w->i64(1);
        w->end_object();
      }
      EXPECT_EQ(fast, slow);
    }
  }
}
