/*
 * Tests read.json: a strict parser with positioned error messages, a compact writer, marks that
 * only move forward, and a save that writes only dirty marks through a temporary file. The fixture
 * installs logging at warn level so that StdoutCapture sees the warnings and errors.
 */
#include "store/read_marks.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/local/stdout_capture.hpp"
#include "support/local/temp_dir.hpp"

namespace pilsar::store {
namespace {

using test::read_text;
using test::StdoutCapture;
using test::TempDir;
using test::write_text;
using Map = decltype(ReadMarks::marks);

class ReadMarksTest : public ::testing::Test {
 protected:
  void SetUp() override { log::install("warn", "1"); }
};

TEST_F(ReadMarksTest, StrictReader) {
  // Surrounding whitespace is allowed. A duplicate key keeps the last value: for key 12 the whole
  // inner map is replaced, not merged. UINT64_MAX is accepted as a key and as a value.
  const std::pair<const char*, Map> good[] = {
      {"{}", {}},
      {" \n{\"12\":{\"3\":480,\"7\":512},\"40\":{}}\r\n", {{12, {{3, 480}, {7, 512}}}, {40, {}}}},
      {"{\"12\":{\"3\":480},\"12\":{\"4\":9}}", {{12, {{4, 9}}}}},
      {"{\"18446744073709551615\":{\"0\":18446744073709551615}}", {{UINT64_MAX, {{0, UINT64_MAX}}}}},
      {"{ \"1\" : { \"2\" : 3 , \"2\" : 4 } }", {{1, {{2, 4}}}}},
  };
  for (const auto& [text, want] : good) {
    auto got = parse_read_marks(text);
    ASSERT_TRUE(got) << text << got.error();
    EXPECT_EQ(got->marks, want) << text;
  }
  // A key must be plain decimal with no leading zero, sign or space, and must fit in u64. A value
  // must be a non-negative integer with no fraction or exponent. Positions count lines and columns
  // from 1: in {"12":5} column 7 is the 5.
  const std::pair<const char*, const char*> bad[] = {
      {"[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"{\"12\":5}", "invalid type: number, expected a map at line 1 column 7"},
      {"{\"x\":{}}", "invalid number at line 1 column 3"},
      {"{\"012\":{}}", "invalid number"},
      {"{\"-1\":{}}", "invalid number"},
      {"{\"+1\":{}}", "invalid number"},
      {"{\" 1\":{}}", "invalid number"},
      {"{\"18446744073709551616\":{}}", "invalid number"},
      {"{\"1\":{\"2\":4.5}}", "invalid value: number `4.5`, expected u64"},
      {"{\"1\":{\"2\":-1}}", "invalid value: number `-1`, expected u64"},
      {"{\"1\":{\"2\":1e3}}", "expected u64"},
      {"{\"1\":{\"2\":\"3\"}}", "invalid type: string, expected u64"},
      {"{\"1\":{\"2\":18446744073709551616}}", "expected u64"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\"1\":{}", "EOF while parsing an object"},
      {"", "EOF while parsing a value"},
      {"{\"1\":{},}", "key must be a string"},
      {"\n\n  {\"1\" {}}", "expected `:` at line 3 column 8"},
  };
  for (auto [text, msg] : bad) {
    auto got = parse_read_marks(text);
    ASSERT_FALSE(got) << text;
    // Only a substring is matched, so some cases pin the message without its position.
    EXPECT_NE(got.error().find(msg), std::string::npos) << text << " -> " << got.error();
  }
}

// The writer emits no spaces or newlines, keeps an empty inner map as {}, and writes numeric keys
// as strings.
TEST_F(ReadMarksTest, CompactWriterRoundTrips) {
  ReadMarks m;
  m.marks = {{12, {{3, 480}, {7, 512}}}, {40, {}}, {UINT64_MAX, {{UINT64_MAX, UINT64_MAX}}}};
  const auto text = read_marks_to_json(m);
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  EXPECT_NE(text.find("\"40\":{}"), std::string::npos);
  EXPECT_EQ(parse_read_marks(text)->marks, m.marks);
  EXPECT_EQ(read_marks_to_json(ReadMarks{}), "{}");
  m.marks = {{12, {{3, 480}}}};
  EXPECT_EQ(read_marks_to_json(m), "{\"12\":{\"3\":480}}");
}

// mark returns true and sets dirty only when the value moves forward. An equal or lower value
// returns false. Removing an unknown channel leaves dirty unset, and removing a known one sets it.
TEST_F(ReadMarksTest, MarksMoveForwardOnly) {
  ReadMarks m;
  EXPECT_TRUE(m.mark(1, 2, 10));
  m.dirty = false;
  EXPECT_FALSE(m.mark(1, 2, 10));
  EXPECT_FALSE(m.mark(1, 2, 9));
  EXPECT_FALSE(m.dirty);
  m.remove_channel(5);
  EXPECT_FALSE(m.dirty);
  m.remove_channel(1);
  EXPECT_TRUE(m.dirty);
}

// A missing file and a directory in its place both load as empty, without a warning.
TEST_F(ReadMarksTest, LoadAndSaveFiles) {
  TempDir dir;
  StdoutCapture cap;
  EXPECT_TRUE(load_read_marks(dir.path).marks.empty());  // absent: silent
  std::filesystem::create_directory(dir.path / "read.json");
  EXPECT_TRUE(load_read_marks(dir.path).marks.empty());  // a directory: silent
  std::filesystem::remove(dir.path / "read.json");
  EXPECT_EQ(cap.text(), "");

  ReadMarks m;
  // Clean marks give false and no file. A write gives true, clears dirty and leaves no
  // read.json.tmp behind.
  EXPECT_EQ(save_read_marks(m, dir.path), false);  // clean: nothing written
  EXPECT_FALSE(std::filesystem::exists(dir.path / "read.json"));
  m.mark(12, 3, 480);
  EXPECT_EQ(save_read_marks(m, dir.path), true);
  EXPECT_FALSE(m.dirty);
  EXPECT_EQ(read_text(dir.path / "read.json"), "{\"12\":{\"3\":480}}");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "read.json.tmp"));
  EXPECT_EQ(save_read_marks(m, dir.path), false);  // second save without a change

  // Loaded marks start clean, so saving right after a load writes nothing.
  auto loaded = load_read_marks(dir.path);
  EXPECT_EQ(loaded.marks, m.marks);
  EXPECT_FALSE(loaded.dirty);

  // Bad content loads as empty and logs a warning that carries the parser's message.
  write_text(dir.path / "read.json", "{\"12\":5}");
  EXPECT_TRUE(load_read_marks(dir.path).marks.empty());
  EXPECT_NE(cap.text().find("WARN pilsar_client::store: ignoring bad read.json: invalid type: number, expected a map "
                            "at line 1 column 7"),
            std::string::npos)
      << cap.text();
}

// A directory named read.json.tmp makes the write fail. The error is returned, dirty is cleared
// anyway so the second save is a silent false, and read.json and the marks in memory are left
// unchanged.
TEST_F(ReadMarksTest, FailedSaveLogsOnceAndKeepsTheFile) {
  TempDir dir;
  write_text(dir.path / "read.json", "{}");
  std::filesystem::create_directory(dir.path / "read.json.tmp");
  ReadMarks m;
  m.mark(1, 1, 1);
  StdoutCapture cap;
  EXPECT_EQ(save_read_marks(m, dir.path), std::unexpected(std::string("Is a directory (os error 21)")));
  EXPECT_FALSE(m.dirty);  // not retried until the next change
  EXPECT_EQ(save_read_marks(m, dir.path), false);
  const auto out = cap.text();
  EXPECT_NE(out.find("ERROR pilsar_client::store: saving read marks failed: Is a directory (os error 21)"),
            std::string::npos);
  // The first and last occurrences being equal means the failure was logged exactly once.
  EXPECT_EQ(out.find("saving read marks failed"), out.rfind("saving read marks failed"));
  EXPECT_EQ(read_text(dir.path / "read.json"), "{}");
  EXPECT_EQ(m.marks.at(1).at(1), 1u);
}

}  // namespace
}  // namespace pilsar::store
