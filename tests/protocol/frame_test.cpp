/*
 * Exercises the framing layer: each frame is a four-byte big-endian length, then that many payload
 * bytes, capped at MAX_FRAME_LEN (0x100000, as decode_frame_length confirms). A ChunkedStream test
 * double feeds input, counts consumed bytes, records writes and can inject read or write errors.
 * read_frame, read_server_message and write_frame are driven through it to check a clean end of
 * stream, early EOF, the size limit in both directions and that bytes after a record inside a
 * frame are skipped. FrameAssembler is checked for the same splitting when bytes are pushed in.
 */
#include <gtest/gtest.h>

#include "pilsar/protocol/frame.hpp"
#include "pilsar/protocol/messages.hpp"
#include "test_util.hpp"

namespace pilsar::protocol {
namespace {

using test::ChunkedStream;
using test::hex;

// A payload of n bytes whose record (a byte string) decodes in full.
Bytes byte_string_payload(std::size_t n) {
  // Needs n - 4 to take exactly three varint bytes (16384 to 2097151). For n = MAX_FRAME_LEN the
  // string is 1048572 bytes, so 3 + 1048572 + 1 = 1048576.
  Bytes inner(n - 4, 0x5A);
  Bytes out;
  write_varint(inner.size(), out);
  EXPECT_EQ(out.size(), 3u);
  out.insert(out.end(), inner.begin(), inner.end());
  out.push_back(0);  // one trailing byte, ignored
  EXPECT_EQ(out.size(), n);
  return out;
}

TEST(Frame, EndOfStreamInsideTheLengthIsNotAnError) {
  // Zero bytes is a clean end, and one to three bytes (a header cut short) is reported the same
  // way: success holding no frame, not an error.
  for (std::size_t n = 0; n < 4; ++n) {
    ChunkedStream s(Bytes(n, 0));
    auto r = read_frame<std::string>(s);
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_FALSE(r->has_value()) << n;
  }
}

TEST(Frame, LargestPayloadIsReadAndOneMoreIsRefusedUnread) {
  const Bytes payload = byte_string_payload(MAX_FRAME_LEN);
  // Header 00 10 00 00 is 0x100000, exactly the limit, so the frame is read. Its Bytes record
  // yields MAX_FRAME_LEN - 4 bytes, and the trailing byte is dropped.
  ChunkedStream ok(test::cat(hex("00 10 00 00"), payload), 7);
  auto r = read_frame<Bytes>(ok);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->size(), MAX_FRAME_LEN - 4);

  // One over the limit, 0x100001 = 1048577, is refused from the header alone; the error carries
  // the announced length.
  ChunkedStream big(test::cat(hex("00 10 00 01"), payload));
  auto e = read_frame<Bytes>(big);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), ProtocolError::frame_too_large(1048577));
  EXPECT_EQ(big.consumed(), 4u);  // no payload byte was read
}

TEST(Frame, StreamEndingInsidePayloadIsEarlyEof) {
  ChunkedStream s(hex("00 00 00 05 01 02"));
  auto r = read_frame<std::string>(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt_display(), "io error: early eof");
}

TEST(Frame, TransportFailureIsIo) {
  ChunkedStream s(hex("00 00"));
  // A transport failure surfaces as an io error carrying the stream's own text, unlike a plain end
  // of stream.
  s.read_error = "stream reset by peer";
  auto r = read_frame<std::string>(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt_display(), "io error: stream reset by peer");
}

TEST(Frame, EmptyPayloadIsTruncated) {
  // The zero-length frame itself is read; the failure comes from decoding an empty payload, which
  // lacks even the tag byte.
  ChunkedStream s(hex("00 00 00 00"));
  auto r = read_server_message(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ProtocolError::encoding(EncodingError::Truncated));
  EXPECT_EQ(r.error().fmt_display(), "encoding error: Hit the end of buffer, expected more data");
}

TEST(Frame, ConsecutiveFramesInRandomPieces) {
  // Two frames back to back, the first with bytes after its record.
  const Bytes wire = test::cat(hex("00 00 00 04 02 2A FF FF"), hex("00 00 00 01 17"));
  // Frame one is tag 02 (Pong) with varint 2A = 42; its FF FF tail is skipped because the frame
  // length bounds the record. Frame two is tag 17 (LeftServer), and the third read meets a clean
  // end. This repeats for seeds 1 to 19.
  for (unsigned seed = 1; seed < 20; ++seed) {
    ChunkedStream s(wire, seed);
    auto a = read_server_message(s);
    auto b = read_server_message(s);
    auto end = read_server_message(s);
    ASSERT_TRUE(a && *a && b && *b && end) << seed;
    EXPECT_EQ(**a, ServerMessage(ServerMessage::Pong{42}));
    EXPECT_TRUE((*b)->is<ServerMessage::LeftServer>());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(Frame, WritingChecksTheLimit) {
  ChunkedStream s({});
  // A byte string of MAX - 3 bytes encodes to exactly MAX bytes (3-byte length).
  ASSERT_TRUE(write_frame(s, Bytes(MAX_FRAME_LEN - 3, 1)).has_value());
  EXPECT_EQ(s.written.size(), MAX_FRAME_LEN + 4);
  EXPECT_EQ(Bytes(s.written.begin(), s.written.begin() + 4), hex("00 10 00 00"));

  ChunkedStream t({});
  // MAX_FRAME_LEN - 2 bytes plus a three-byte length is MAX_FRAME_LEN + 1, refused before any byte
  // reaches the stream.
  auto e = write_frame(t, Bytes(MAX_FRAME_LEN - 2, 1));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), ProtocolError::frame_too_large(MAX_FRAME_LEN + 1));
  EXPECT_TRUE(t.written.empty());

  ChunkedStream u({});
  u.write_error = "connection closed";
  auto w = write_client_message(u, ClientMessage::LeaveVoice{});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().fmt_display(), "io error: connection closed");
}

TEST(Frame, ErrorTexts) {
  EXPECT_EQ(ProtocolError::frame_too_large(2000000).fmt_display(), "frame of 2000000 bytes exceeds the limit");
  EXPECT_EQ(ProtocolError::unknown_auth_key("k1").fmt_display(), "unknown auth key id `k1`");
  EXPECT_EQ(ProtocolError::invalid_signature().fmt_display(), "invalid signature");
  EXPECT_EQ(ProtocolError{ProtocolError::CertificateExpired}.fmt_display(), "certificate expired");
  EXPECT_EQ(ProtocolError{ProtocolError::CertificateNotYetValid}.fmt_display(), "certificate not yet valid");
  EXPECT_EQ(ProtocolError::malformed("fingerprint").fmt_display(), "malformed: fingerprint");
  EXPECT_EQ(ProtocolError::invalid_server_address("a b").fmt_display(), "invalid server address: a b");
}

TEST(Frame, AssemblerSplitsPushedBytes) {
  const Bytes wire = test::cat(hex("00 00 00 02 02 2A"), hex("00 00 00 01 17 00 10"));
  FrameAssembler fa;
  std::vector<Bytes> got;
  // Bytes are pushed one at a time, and next() is drained after each push until it reports no
  // complete frame. The final 00 10 stays buffered as a partial header.
  for (auto b : wire) {
    fa.push({&b, 1});
    while (true) {
      auto next = fa.next();
      ASSERT_TRUE(next.has_value());
      if (!*next) break;
      got.push_back(std::move(**next));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], hex("02 2A"));
  EXPECT_EQ(got[1], hex("17"));
  EXPECT_EQ(fa.buffered(), 2u);
  fa.push(hex("00 01"));
  // 00 10 plus 00 01 completes header 0x00100001, refused as soon as it is known, before any
  // payload arrives.
  EXPECT_EQ(fa.next().error(), ProtocolError::frame_too_large(0x100001));
  EXPECT_EQ(decode_frame_length(std::span<const std::uint8_t, 4>(hex("00 10 00 00").data(), 4)), MAX_FRAME_LEN);
}

}  // namespace
}  // namespace pilsar::protocol
