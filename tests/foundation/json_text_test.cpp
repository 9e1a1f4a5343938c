#include <gtest/gtest.h>

#include <string>

#include "foundation/json_depth.h"
#include "foundation/json_text.h"

namespace hw::test {
namespace {

using hw::json::Json;

TEST(JsonText, LayoutsAndEscaping) {
  Json v = Json::object();
  v["b"] = "é\"\n";
  v["a"] = Json::array({1, 2.5, true, nullptr});
  v["c"] = Json::object();
  EXPECT_EQ(json::dump(v), R"({"b": "\u00e9\"\n", "a": [1, 2.5, true, null], "c": {}})");
  EXPECT_EQ(json::dump_canonical(v), R"({"a":[1,2.5,true,null],"b":"\u00e9\"\n","c":{}})");
  EXPECT_EQ(json::dump_file(v, 2), "{\n  \"b\": \"é\\\"\\n\",\n  \"a\": [\n    1,\n    2.5,\n    true,\n    null\n  ],\n  \"c\": {}\n}");
  EXPECT_EQ(json::dump(Json("😀")), R"("\ud83d\ude00")");
  EXPECT_EQ(json::dump(Json(3.0)), "3.0");
}

TEST(JsonText, Literals) {
  EXPECT_EQ(json::literal(Json("25:00")), "'25:00'");
  EXPECT_EQ(json::literal(Json("it's")), "\"it's\"");
  EXPECT_EQ(json::literal(Json(7)), "7");
  EXPECT_EQ(json::literal(Json(true)), "True");
  EXPECT_EQ(json::literal(Json(nullptr)), "None");
  EXPECT_EQ(json::to_text(Json("abc")), "abc");
  EXPECT_EQ(json::to_text(Json(1)), "1");
}

TEST(JsonText, Truthiness) {
  for (const Json& v : {Json(true), Json(1), Json("x"), Json::array({0})}) EXPECT_TRUE(json::truthy(v)) << v;
  for (const Json& v : {Json(false), Json(0), Json(""), Json::array(), Json(nullptr), Json(0.0)})
    EXPECT_FALSE(json::truthy(v)) << v;
}


// `n` nested openers of `open`, `core` inside, and the matching closers.
std::string nested(int n, const std::string& open, const std::string& close, const std::string& core = "") {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += core;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// A value nested `n` levels deep, built without the parser.
Json built(int n) {
  Json v = Json::array();
  for (int i = 1; i < n; ++i) v = Json::array({std::move(v)});
  return v;
}

TEST(JsonText, ParsingRefusesNestingPastTheBoundWhereverItIs) {
  const int max = json::MAX_DEPTH;
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"arrays at the bound", nested(max, "[", "]"), true},
      {"arrays one past the bound", nested(max + 1, "[", "]"), false},
      {"objects one past the bound", nested(max, "{\"k\":", "}", "[]"), false},
      {"objects at the bound", nested(max - 1, "{\"k\":", "}", "{}"), true},
      {"a control line nested 60000 deep in its payload",
       R"({"action": "dns_stats", "password": "", "payload": {"date": )" + nested(60000, "[", "]") + "}}", false},
      {"deep and unterminated", nested(200000, "[", ""), false},
      {"brackets inside a string are text", "[\"" + nested(1000, "[", "]") + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + nested(1000, "{", "}") + "\"]", true},
      {"an escaped backslash does end it before the brackets", "[\"\\\\\", " + nested(max, "[", "]") + "]", false},
      {"closers before openers do not lower the count", "]]]]" + nested(max + 1, "[", "]"), false},
      {"siblings do not add up", "[" + nested(max - 1, "[", "]") + "," + nested(max - 1, "[", "]") + "]", true},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(json::parse(c.text)) << c.name;
      EXPECT_FALSE(json::first_too_deep(c.text).has_value()) << c.name;
    } else {
      EXPECT_THROW(json::parse(c.text), nlohmann::json::parse_error) << c.name;
      EXPECT_TRUE(json::first_too_deep(c.text).has_value()) << c.name;
    }
  }
  // The refusal names where and why.
  try {
    json::parse(nested(max + 1, "[", "]"));
    FAIL();
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_EQ(e.byte, static_cast<size_t>(max + 1));
    EXPECT_NE(std::string(e.what()).find("nested deeper than 64 levels"), std::string::npos) << e.what();
  }
}

TEST(JsonText, TheWriterWritesUpToTheBoundInEveryLayoutAndRefusesDeeper) {
  const int max = json::MAX_DEPTH;
  const Json at_bound = built(max);
  EXPECT_EQ(json::dump(at_bound), nested(max - 1, "[", "]", "[]"));
  EXPECT_EQ(json::dump_canonical(at_bound), nested(max - 1, "[", "]", "[]"));
  EXPECT_EQ(json::parse(json::dump_file(at_bound, 2)), at_bound);
  // Deeper values come only from code; the writer refuses them whatever their size, in every
  // layout, instead of running down the call stack.
  for (int depth : {max + 1, 100000}) {
    const Json deep = built(depth);
    EXPECT_THROW(json::dump(deep), std::length_error) << depth;
    EXPECT_THROW(json::dump_file(deep, 4), std::length_error) << depth;
    EXPECT_THROW(json::dump_canonical(deep), std::length_error) << depth;
  }
  // Objects are nested the same way, sorted or not.
  Json obj = Json::object();
  for (int i = 0; i < max; ++i) obj = Json{{"b", 1}, {"a", std::move(obj)}};
  EXPECT_THROW(json::dump(obj), std::length_error);
}

TEST(JsonText, TheIterativeWriterKeepsEveryLayout) {
  // Mixed nesting, empty members at the ends, sorting inside nested levels.
  const Json v = json::parse(R"({"z": [{"y": [], "x": {}}, [1, [2, {"w": "é"}]], []], "a": {"c": {"e": null, "d": false}}})");
  EXPECT_EQ(json::dump(v), R"({"z": [{"y": [], "x": {}}, [1, [2, {"w": "\u00e9"}]], []], "a": {"c": {"e": null, "d": false}}})");
  EXPECT_EQ(json::dump_canonical(v), R"({"a":{"c":{"d":false,"e":null}},"z":[{"x":{},"y":[]},[1,[2,{"w":"\u00e9"}]],[]]})");
  EXPECT_EQ(json::dump_file(v, 1),
            "{\n \"z\": [\n  {\n   \"y\": [],\n   \"x\": {}\n  },\n  [\n   1,\n   [\n    2,\n    {\n     \"w\": \"é\"\n    }\n"
            "   ]\n  ],\n  []\n ],\n \"a\": {\n  \"c\": {\n   \"e\": null,\n   \"d\": false\n  }\n }\n}");
  EXPECT_EQ(json::literal(v["z"][1]), R"([1, [2, {"w": "\u00e9"}]])");
}

}  // namespace
}  // namespace hw::test
