#include "base/json.h"

#include <gtest/gtest.h>

namespace ferrowick::base {
namespace {

TEST(JsonString, EscapingRules) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {"<b> & </b>", R"("\u003cb\u003e \u0026 \u003c/b\u003e")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC2\xB7 \xE2\x80\x94 caf\xC3\xA9 \xF0\x9F\x98\x80", "\"\xC2\xB7 \xE2\x80\x94 caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xE2\x80", R"("cut \ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeString(c.in), c.want);
}

TEST(JsonEncode, CompactKeepsFieldOrder) {
  Json event = Json::object();
  event["kind"] = "step";
  event["message"] = "line one\n<two>";
  EXPECT_EQ(EncodeCompact(event), R"({"kind":"step","message":"line one\n\u003ctwo\u003e"})");

  SortedJson data = SortedJson::object();
  data["stackName"] = "s";
  data["endpoint"] = "e";
  data["region"] = "";
  EXPECT_EQ(EncodeCompact(data), R"({"endpoint":"e","region":"","stackName":"s"})");
}

TEST(JsonEncode, IndentedStoredForm) {
  Json v = Json::object();
  v["profileName"] = "default";
  v["idleTimeoutMinutes"] = 30;
  v["supervise"] = true;
  v["tcpPorts"] = Json::array({"5432", "3000:8080"});
  v["empty"] = Json::array();
  v["never"] = nullptr;
  SortedJson groups = SortedJson::object();
  groups["5432"] = "arn:b";
  groups["3000:8080"] = "arn:a";
  v["tcpTargetGroups"] = Json(groups);
  v["nothing"] = Json::object();
  const char* want =
      "{\n"
      "  \"profileName\": \"default\",\n"
      "  \"idleTimeoutMinutes\": 30,\n"
      "  \"supervise\": true,\n"
      "  \"tcpPorts\": [\n"
      "    \"5432\",\n"
      "    \"3000:8080\"\n"
      "  ],\n"
      "  \"empty\": [],\n"
      "  \"never\": null,\n"
      "  \"tcpTargetGroups\": {\n"
      "    \"3000:8080\": \"arn:a\",\n"
      "    \"5432\": \"arn:b\"\n"
      "  },\n"
      "  \"nothing\": {}\n"
      "}";
  EXPECT_EQ(EncodeIndented(v), want);
}

TEST(JsonEncode, Numbers) {
  EXPECT_EQ(EncodeCompact(Json::array({0, -5, 18446744073709551615ULL, 1.5, 1e21, 1e-7, 100.0})),
            "[0,-5,18446744073709551615,1.5,1e+21,1e-7,100]");
}

TEST(JsonParse, ReadsAndExplainsFailures) {
  auto ok = ParseJson(R"({"b":1,"a":[true,null,"x"]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->begin().key(), "b");  // the document's order is kept
  EXPECT_EQ(EncodeCompact(*ok), R"({"b":1,"a":[true,null,"x"]})");

  auto bad = ParseJson("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Contains("parse error")) << bad.error().Text();
  EXPECT_FALSE(bad.error().Contains("[json.exception")) << bad.error().Text();
}

// The library quotes the token it stopped at, and a token runs to the end of
// the text: the error quotes only its beginning.
TEST(JsonParse, QuotesABoundedPartOfTheInput) {
  const std::string big(1 << 20, 'a');
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"unterminated string", "{\"k\":\"" + big,
       "invalid string: missing closing quote; last read: '\"" + std::string(63, 'a') + "\xE2\x80\xA6'"},
      {"unterminated key", "{\"" + big,
       "last read: '\"" + std::string(63, 'a') + "\xE2\x80\xA6'; expected string literal"},
      {"number too large", std::string(400, '9') + "e999",
       "number overflow parsing '" + std::string(64, '9') + "\xE2\x80\xA6'"},
      // A short token is quoted whole, its control characters shown escaped.
      {"short token", "[\"a\xC2\x9b\x1b", "last read: '\"a\\u009b<U+001B>'"},
      {"no token", "{\"a\" 1}", "syntax error while parsing object separator - unexpected number literal; expected ':'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = ParseJson(c.text);
    ASSERT_FALSE(bad.has_value());
    const std::string& text = bad.error().Text();
    EXPECT_LT(text.size(), 300u) << text.substr(0, 300);
    if (!c.want.empty()) {
      EXPECT_TRUE(text.ends_with(c.want)) << text;
    }
    for (unsigned char ch : text) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << text;
  }
}

}  // namespace
}  // namespace ferrowick::base
