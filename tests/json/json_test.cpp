#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "json/strict.hpp"

namespace pilsar::json {
namespace {

std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

// Objects nest through a key each: {"k":{"k":...}}.
std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += i + 1 < depth ? "{\"k\":" : "{";
  return out + std::string(depth, '}');
}

TEST(StrictJson, NestingIsBoundedAndDeeperTextsAreRefused) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string depth_error = "JSON nested deeper than 128 levels";
  const Case cases[] = {
      {nested(1, '[', ']'), true},
      {nested(127, '[', ']', "1"), true},
      {nested(128, '[', ']'), true},
      {nested_objects(128), true},
      {nested(129, '[', ']'), false},
      {nested_objects(129), false},
      {nested(60000, '[', ']'), false},
      // The account reply seen in the field: friends under 60,000 open brackets.
      {"{\"friends\":" + nested(60000, '[', ']') + ",\"incoming\":[],\"outgoing\":[],\"blocked\":[]}", false},
      // Refused before the end, so an unclosed deep text is the same error.
      {std::string(60000, '['), false},
  };
  for (const auto& c : cases) {
    StrictDocument doc;
    std::string error;
    const bool ok = parse_strict(c.text, doc, error);
    EXPECT_EQ(ok, c.ok) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
    if (!c.ok) {
      EXPECT_EQ(error, depth_error);
    }
  }
}

TEST(StrictJson, DepthErrorComesBeforeALaterSyntaxError) {
  StrictDocument doc;
  std::string error;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "{\"k\":";
  EXPECT_FALSE(parse_strict(text + "1", doc, error));
  EXPECT_EQ(error, "JSON nested deeper than 128 levels");
}

TEST(StrictJson, RepeatedKeysAreFoundByTheirObjectsPointer) {
  StrictDocument doc;
  std::string error;
  ASSERT_TRUE(parse_strict(R"({"a":[{"x":1},{"x":1,"x":2}],"b/~":{"y":1,"y":3},"z":0,"z":1})", doc, error)) << error;
  EXPECT_TRUE(doc.repeated("/a/1", "x"));
  EXPECT_FALSE(doc.repeated("/a/0", "x"));
  EXPECT_TRUE(doc.repeated("/b~1~0", "y"));
  EXPECT_TRUE(doc.repeated("", "z"));
  EXPECT_FALSE(doc.repeated("", "a"));
  // The last value of a repeated key is kept.
  EXPECT_EQ(doc.root()["a"][1]["x"], 2);
  EXPECT_EQ(doc.root()["b/~"]["y"], 3);
}

TEST(StrictJson, MalformedTextIsRefusedWithTheReadersDescription) {
  for (const char* text : {"", "[", "{\"a\":}", "[1,]", "{} x", "nul"}) {
    StrictDocument doc;
    std::string error;
    EXPECT_FALSE(parse_strict(text, doc, error)) << text;
    EXPECT_NE(error.find("parse error"), std::string::npos) << text << ": " << error;
  }
}

}  // namespace
}  // namespace pilsar::json
