#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hw::test
