#include <gtest/gtest.h>
#include <malloc.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "json/strict.hpp"

namespace {
// Every byte this program asks of the heap, to bound what a read costs.
std::atomic<std::size_t> g_allocated{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_allocated.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  return p;
}
// Out of line, so the compiler does not pair this free with the new above.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

TEST(StrictJson, RepeatsAreFoundUnderLongKeysAtTheDepthLimit) {
  // 127 objects, each under a long key holding pointer escapes, then repeats.
  const std::string step = std::string(2000, 'k') + "/~";
  std::string text, pointer;
  for (int i = 0; i < 127; ++i) {
    const std::string key = step + std::to_string(i);
    text += "{\"" + key + "\":";
    pointer += "/" + pointer_token(key);
  }
  text += R"({"x":1,"y":0,"x":2,"x":3})" + std::string(127, '}');
  StrictDocument doc;
  std::string error;
  ASSERT_TRUE(parse_strict(text, doc, error)) << error;
  EXPECT_TRUE(doc.repeated(pointer, "x"));
  EXPECT_FALSE(doc.repeated(pointer, "y"));
  EXPECT_FALSE(doc.repeated(pointer.substr(0, pointer.rfind('/')), "x"));
  const nlohmann::json& inner = doc.root()[nlohmann::json::json_pointer(pointer)];
  EXPECT_TRUE(doc.repeated_in(inner, "x"));
  EXPECT_FALSE(doc.repeated_in(inner, "y"));
  EXPECT_EQ(inner["x"], 3);
}

TEST(StrictJson, RepeatsUnderALongPathCostHeapInProportionToTheText) {
  // 16 objects under keys of 1 KiB each: a path of 16 KiB, spelled out per
  // repeat or kept per repeated key this would cost some 30 MB of heap.
  std::string path, close;
  for (int i = 0; i < 16; ++i) {
    path += "{\"" + std::string(1024, static_cast<char>('a' + i)) + "\":";
    close += '}';
  }
  auto many = [](int n, auto unit) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + unit(i);
    return s;
  };
  const std::string cases[] = {
      path + "{" + many(4000, [](int) { return std::string(R"("k":0)"); }) + "}" + close,
      path + "{" + many(4000, [](int i) { return "\"" + std::to_string(10000 + i / 2) + "\":0"; }) + "}" + close,
      path + "[" + many(2000, [](int) { return std::string(R"({"k":0,"k":1})"); }) + "]" + close,
  };
  for (const auto& text : cases) {
    StrictDocument doc;
    std::string error;
    const std::size_t before = g_allocated.load();
    ASSERT_TRUE(parse_strict(text, doc, error)) << error;
    const std::size_t used = g_allocated.load() - before;
    std::printf("%zu bytes read with %zu bytes of heap\n", text.size(), used);
    EXPECT_LT(used, 20 * text.size()) << text.substr(16 * 1030, 60);
  }
}

TEST(StrictJson, PointersThatNameNoObjectHaveNoRepeats) {
  StrictDocument doc;
  std::string error;
  ASSERT_TRUE(parse_strict(R"({"a":[{"x":1,"x":2}],"n":{"x":0,"x":1}})", doc, error)) << error;
  EXPECT_TRUE(doc.repeated("/a/0", "x"));
  for (const char* pointer : {"/a/00", "/a/1", "/a/-", "/a", "a/0", "/a/0/x", "/b", "/n~2", "/n/"}) {
    EXPECT_FALSE(doc.repeated(pointer, "x")) << pointer;
  }
  EXPECT_FALSE(doc.repeated_in(doc.root()["a"], "x"));
}

TEST(StrictJson, AValueReplacedByALaterKeyTakesItsRepeatsAlong) {
  // The kept object is built where the dropped one's members were freed.
  StrictDocument doc;
  std::string error;
  ASSERT_TRUE(parse_strict(R"({"a":{"x":1,"x":2,"y":[{"z":1,"z":1}]},"a":{"x":3,"y":[{"z":2}]},"b":{"x":1,"x":1}})",
                           doc, error))
      << error;
  EXPECT_TRUE(doc.repeated("", "a"));
  EXPECT_FALSE(doc.repeated("/a", "x"));
  EXPECT_FALSE(doc.repeated("/a/y/0", "z"));
  EXPECT_TRUE(doc.repeated("/b", "x"));
  EXPECT_EQ(doc.root()["a"]["x"], 3);
}

TEST(StrictJson, NothingButWhiteSpaceMayFollowTheValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* error;  // a part of the error, or null when the text is read
  };
  const Case cases[] = {
      {"4\0garbage"s, "NUL byte"},
      {"4\0"s, "NUL byte"},
      {"4\0"s + std::string(200, '['), "NUL byte"},
      {"{\"a\":1}\0{\"a\":2}"s, "NUL byte"},
      {"[1,\0 2]"s, "NUL byte"},
      {"\"a\0b\""s, "NUL byte"},
      {"\0"s, "NUL byte"},
      {"4 x", "parse error"},
      {"{} {}", "parse error"},
      {"[1]]", "parse error"},
      {"\"a\"\"b\"", "parse error"},
      {"4 \t\r\n", nullptr},
      {" {\"a\":[1]}\n\n", nullptr},
  };
  for (const auto& c : cases) {
    StrictDocument doc;
    std::string error;
    const bool ok = parse_strict(c.text, doc, error);
    EXPECT_EQ(ok, c.error == nullptr) << testing::PrintToString(c.text);
    if (c.error != nullptr) {
      EXPECT_NE(error.find(c.error), std::string::npos) << testing::PrintToString(c.text) << ": " << error;
    }
  }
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
