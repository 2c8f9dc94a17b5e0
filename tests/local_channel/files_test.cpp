// Stored files of the local channel: image headers, uploads and downloads
// over the client's own transfer code.
#include <webp/encode.h>

#include "local_channel/harness.hpp"
#include "local_channel/local_channel.hpp"
#include "media/fixtures.hpp"
#include "media/transfer.hpp"

namespace pilsar::net::test {
namespace {

using fixtures::Bytes;
using protocol::ImageKind;

Bytes webp_lossy(const media::DecodedImage& img) {
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeRGBA(img.pixels.data(), static_cast<int>(img.width), static_cast<int>(img.height),
                                       static_cast<int>(img.width * 4), 80, &out);
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

TEST(ImageSize, ReadsEachKindAndRefusesOthers) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const auto png = fixtures::png(fixtures::noise(20, 10));
  const auto jpeg = fixtures::jpeg(fixtures::noise(33, 17));
  struct Case {
    const char* name;
    ImageKind kind;
    Bytes bytes;
    Size size;
  };
  const std::vector<Case> cases = {
      {"png", ImageKind::Png, png, Size({20, 10})},
      {"jpeg", ImageKind::Jpeg, jpeg, Size({33, 17})},
      {"jpeg with a comment before the frame", ImageKind::Jpeg,
       fixtures::jpeg_with(jpeg, {fixtures::jpeg_segment(0xfe, Bytes(300, 'c'))}), Size({33, 17})},
      {"gif", ImageKind::Gif, fixtures::gif(5, 7, {fixtures::GifFrame{}}), Size({5, 7})},
      {"webp lossless", ImageKind::Webp, fixtures::webp_still(fixtures::noise(9, 4)), Size({9, 4})},
      {"webp lossy", ImageKind::Webp, webp_lossy(fixtures::noise(16, 8)), Size({16, 8})},
      {"webp animated", ImageKind::Webp,
       fixtures::webp_animated({fixtures::noise(6, 3, 1), fixtures::noise(6, 3, 2)}, 100), Size({6, 3})},
      {"png announced as jpeg", ImageKind::Jpeg, png, std::nullopt},
      {"jpeg announced as png", ImageKind::Png, jpeg, std::nullopt},
      {"png cut inside its header", ImageKind::Png, Bytes(png.begin(), png.begin() + 20), std::nullopt},
      {"jpeg without its frame header", ImageKind::Jpeg, Bytes(jpeg.begin(), jpeg.begin() + 4), std::nullopt},
      {"nothing", ImageKind::Gif, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_channel::image_size(c.kind, c.bytes), c.size) << c.name;
}

TEST(LocalChannel, ImagesAreStoredSharedAndAttached) {
  testing::FakeAccount fake;
  Running server(fake, {"--max-upload", "8000"});
  NetRuntime runtime{2, 1};  // its streams end with the users, before it does
  User ana(fake, std::string(testing::FakeAccount::kUserId), "ana");
  User bob(fake, "0b0b0b0b-1111-4222-8333-444455556666", "bob");
  ana.connect(fake, runtime, server.link);
  bob.connect(fake, runtime, server.link);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ana.welcome->max_upload_bytes, 8000u);

  // The slots are filled just after the welcome.
  for (int i = 0; i < 200 && !(ana.slots.media->get() && bob.slots.media->get()); ++i)
    std::this_thread::sleep_for(10ms);

  const auto png = fixtures::png(fixtures::noise(20, 10));
  auto stored = media::upload_channel_file(png, ImageKind::Png, ana.slots.media);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  const auto& att = stored->first;
  EXPECT_EQ(att.id, protocol::sha256_hex(png));
  EXPECT_EQ(att.kind, ImageKind::Png);
  EXPECT_EQ(att.width, 20u);
  EXPECT_EQ(att.height, 10u);
  EXPECT_EQ(att.size, png.size());

  // Another member downloads the same bytes.
  auto stream = media::open_transfer_stream(*bob.slots.media);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto got = media::download_over(**stream, att, 8000);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, png);

  // Refused uploads and downloads, each with the server's reason.
  EXPECT_FALSE(media::upload_channel_file(Bytes(500, 7), ImageKind::Png, ana.slots.media).has_value());
  auto too_big = media::upload_channel_file(fixtures::png(fixtures::noise(100, 100)), ImageKind::Png, ana.slots.media);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "files go up to 8000 bytes");
  auto missing = media::open_transfer_stream(*bob.slots.media);
  ASSERT_TRUE(missing.has_value());
  protocol::Attachment unknown = att;
  unknown.id = std::string(64, '0');
  EXPECT_FALSE(media::download_over(**missing, unknown, 8000).has_value());

  // A message carries the stored attachment; an id never uploaded is refused.
  const auto room = room_of_kind(*ana.welcome, protocol::RoomKind::Text);
  ana.send(ClientMessage::SendMessage{room, "", 1, {att.id}});
  auto created = bob.wait_for<ServerMessage::MessageCreated>();
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->message.attachments.size(), 1u);
  EXPECT_EQ(created->message.attachments[0], att);
  ana.send(ClientMessage::SendMessage{room, "look", 2, {unknown.id}});
  auto refused = ana.wait_for<ServerMessage::Error>();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "upload the images first");
  ana.send(ClientMessage::SendMessage{room, "many", 3, {att.id, att.id, att.id, att.id, att.id}});
  auto many = ana.wait_for<ServerMessage::Error>();
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->message, "up to 4 images per message");
}

}  // namespace
}  // namespace pilsar::net::test
