// Pictures in the window: the image viewer, message images, pending tiles, avatars.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "gallery/gallery.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"
#include "view/layers.hpp"

namespace pilsar::test {
namespace {

using M = gallery::GalleryMessage;
using PA = app::PendingAttachment;

// Builds a w x h RGBA image with every pixel set to rgba, 4 bytes per pixel; for example, 100 x 80
// gives 32000 bytes. The size_t{w} makes the multiplication happen in size_t, not in 32 bits.
media::ImageHandle solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  media::DecodedImage image{w, h, {}};
  image.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::copy(rgba.begin(), rgba.end(), image.pixels.begin() + i);
  return media::make_handle(std::move(image));
}

// A probed pixel counts as lying on one of the red solid images when red is above 0.8 and green
// and blue are below 0.2.
bool reddish(ui::Color c) { return c.r > 0.8f && c.g < 0.2f && c.b < 0.2f; }

// Takes every pending message from the fixture, which empties its queue, and keeps only the
// Gallery payloads in their order.
std::vector<M> gallery_messages(ViewFixture& f) {
  std::vector<M> out;
  for (auto& m : f.take())
    if (const auto* g = m.as<app::msg::Gallery>()) out.push_back(g->message);
  return out;
}

// The viewer opened from channel 3, which is in view, on a 1920 x 1080 PNG of 250880 bytes, still
// Loading. Tests swap viewer->image to move it on to Failed or to a decoded picture.
struct Viewer : ViewFixture {
  protocol::Attachment a{std::string(64, 'a'), protocol::ImageKind::Png, 1920, 1080, 250880};
  Viewer() {
    sign_in();
    add_channel(3);
    app().view_channel = 3;
    app().gallery->viewer = gallery::ViewerState{a, 3, gallery::Loading{}, false};
  }
};

}  // namespace

TEST(ImageViewer, SizeTexts) {
  // 250880 / 1024 = 245 exactly, so "245 KB". 1025 bytes already gives "2 KB", so partial
  // kilobytes round up. 1048575 bytes stays at "1024 KB", just under 1 MiB. 2621440 = 2.5 x
  // 1048576 gives "2.5 MB". 0 gives "0 KB".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 KB"},          {1, "1 KB"},          {1024, "1 KB"},      {1025, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {2621440, "2.5 MB"}, {250880, "245 KB"},
  };
  for (auto [size, text] : cases) EXPECT_EQ(view::attachment_size_text(size), text) << size;
}

TEST(ImageViewer, CaptionAndStatusWhileLoadingAndAfterFailing) {
  Viewer f;
  // The caption is built from the attachment record: width × height · size text, with 250880 bytes
  // giving 245 KB as in SizeTexts.
  EXPECT_TRUE(f.shows("1920 × 1080 · 245 KB"));
  EXPECT_TRUE(f.shows("Loading…"));
  f.app().gallery->viewer->image = gallery::Failed{};
  EXPECT_TRUE(f.shows("Couldn't load the image"));
  EXPECT_TRUE(f.shows("1920 × 1080 · 245 KB"));  // the record still gives the caption
  // Switching UI_LANGUAGE makes the same failed state read in Spanish.
  UI_LANGUAGE = 1;
  EXPECT_TRUE(f.shows("No se pudo cargar la imagen"));
}

TEST(ImageViewer, ShrinksALargePictureAndNeverEnlargesASmallOne) {
  Viewer f;
  // Small: drawn at its own 100 x 80 pixels in the middle of the picture area.
  f.app().gallery->viewer->image = solid(100, 80, {255, 0, 0, 255});
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("viewer-small.png"));
  // The picture area spans x 24..1256; its centre column is red, 60 px aside it is not.
  EXPECT_TRUE(reddish(f.harness.pixel(640, 380)));
  EXPECT_FALSE(reddish(f.harness.pixel(640 + 60, 380)));
  EXPECT_FALSE(reddish(f.harness.pixel(640, 380 + 50)));

  // Large: 1600 x 1000 in a 1280 x 720 window is scaled down to fit the height.
  f.app().gallery->viewer->image = solid(1600, 1000, {255, 0, 0, 255});
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("viewer-large.png"));
  EXPECT_TRUE(reddish(f.harness.pixel(640, 380)));
  EXPECT_TRUE(reddish(f.harness.pixel(640 + 300, 380)));  // wider than the small one
  EXPECT_FALSE(reddish(f.harness.pixel(10, 380)));         // but inside the padding
  EXPECT_FALSE(reddish(f.harness.pixel(640, 710)));

  // A click on the picture closes it, as a click on the backdrop does.
  f.take();
  f.harness.click(640, 380);
  auto msgs = gallery_messages(f);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<M::CloseViewer>(msgs[0].value));
}

TEST(Attachments, FittedSizes) {
  struct Case { std::uint32_t w, h; float fw, fh; };
  // The fitted box is at most 360 x 270 and keeps the aspect ratio. 720 x 270 halves to 360 x 135,
  // and 4000 x 3000 becomes 360 x 270. 1 x 1000 is capped at 270 high, with a width of at least 1.
  // 0 x 50 becomes 1 x 1, and 100 x 100 is never enlarged.
  const Case cases[] = {{720, 270, 360, 135}, {100, 100, 100, 100}, {1, 1000, 1, 270},
                        {1000, 1, 360, 1},    {0, 50, 1, 1},        {4000, 3000, 360, 270}};
  for (const auto& c : cases) {
    const auto [w, h] = view::fitted_attachment_size(c.w, c.h);
    EXPECT_EQ(w, c.fw) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.fh) << c.w << "x" << c.h;
  }
}

TEST(Attachments, LoadedFailedAndLoadingBoxesOpenTheViewer) {
  ViewFixture f;
  f.sign_in();
  auto& g = *f.app().gallery;
  const protocol::Attachment loaded{std::string(64, '1'), protocol::ImageKind::Png, 720, 540, 10};
  const protocol::Attachment failed{std::string(64, '2'), protocol::ImageKind::Gif, 100, 100, 10};
  const protocol::Attachment loading{std::string(64, '3'), protocol::ImageKind::Png, 50, 50, 10};
  // The three ids differ only in their repeated character. Each is keyed with channel 5 in the
  // gallery's image map and given one state: a red 360 x 270 thumbnail, Failed or Loading.
  g.images[{5, loaded.id}] = media::Thumbnail{solid(360, 270, {255, 0, 0, 255}), false};
  g.images[{5, failed.id}] = gallery::Failed{};
  g.images[{5, loading.id}] = gallery::Loading{};
  f.harness.view([&] { return view::view_attachments(f.app(), 5, {loaded, failed, loading}, false); });
  f.harness.frame();
  f.harness.save_png(screenshot_path("attachments.png"));
  EXPECT_TRUE(reddish(f.harness.pixel(180, 135)));
  // The failed box starts after the loaded one's 360 px plus an 8 px gap, so x = 418 probes 50 px
  // inside it, where no red may show.
  EXPECT_FALSE(reddish(f.harness.pixel(360 + 8 + 50, 50)));

  f.harness.click(180, 135);
  // Hovering the failed GIF must send StartAnimation with a Thumbnail key for it; std::get throws
  // and fails the test if the key is of another kind.
  f.harness.move(360 + 8 + 50, 50);  // over the failed GIF: its animation is asked for
  f.harness.click(360 + 8 + 50, 50);
  auto msgs = gallery_messages(f);
  std::vector<std::string> opened;
  bool started = false;
  for (auto& m : msgs) {
    if (auto* o = std::get_if<M::OpenImage>(&m.value)) opened.push_back(o->attachment.id);
    if (auto* s = std::get_if<M::StartAnimation>(&m.value))
      started = std::get<gallery::AnimationKey::Thumbnail>(s->key.value).id == failed.id;
  }
  // Only the loaded and the failed boxes are clicked; each must send OpenImage for its own
  // attachment, in click order.
  EXPECT_EQ(opened, (std::vector<std::string>{loaded.id, failed.id}));
  EXPECT_TRUE(started);
}

TEST(PendingImages, TilesStatusLines) {
  ViewFixture f;
  f.sign_in();
  auto& e = f.add_channel(4);
  e.attachments.push_back(PA{.id = 1, .name = "cat.png", .state = PA::Uploading{}, .preview = solid(64, 64, {255, 0, 0, 255})});
  e.attachments.push_back(PA{.id = 2, .name = "dog.png", .state = PA::Waiting{}});
  // With the flag set and an upload still running, the status line promises to send afterwards.
  e.flags.send_when_uploaded = true;
  f.harness.view([&] { return view::view_pending_images(f.app(), e); });
  f.harness.frame();
  f.harness.save_png(screenshot_path("pending-images.png"));
  EXPECT_TRUE(f.harness.find_text("Sending when the images finish uploading…"));
  // Once one tile fails, its error text takes over the status line and the promise to send
  // disappears.
  e.attachments[1].state = PA::UploadFailed{"Too large: this channel accepts up to 3 MB"};
  f.harness.view([&] { return view::view_pending_images(f.app(), e); });
  EXPECT_TRUE(f.harness.find_text("Too large: this channel accepts up to 3 MB"));
  EXPECT_FALSE(f.harness.find_text("Sending when the images finish uploading…"));
}

// A refused send's images come back into the box: each tile draws its own
// picture again, and its caption names its file, as when it was attached.
TEST(PendingImages, AReturnedSendShowsItsPicturesAgain) {
  ViewFixture f;
  f.sign_in();
  auto& e = f.add_channel(4);
  // Gives the channel a command queue, so the send goes out instead of being held back; rx is kept
  // alive for the rest of the test.
  auto [tx, rx] = notify::unbounded_queue<protocol::ClientMessage>();
  e.commands = std::move(tx);
  e.connection->you = e.connection->members.at(kAna);
  e.connection->rooms.push_back(protocol::Room{.id = 1, .kind = protocol::RoomKind::Text, .name = "general"});
  e.connection->messages[1].requested = true;
  e.selected_room = 1;
  f.app().view_channel = 4;
  const std::pair<const char*, std::array<std::uint8_t, 4>> attached[] = {{"cat.png", {255, 0, 0, 255}},
                                                                          {"dog.png", {0, 0, 255, 255}}};
  for (const auto& [name, rgba] : attached) {
    // Each file gets a distinct 64-character id built from its name's first letter; both are
    // already Uploaded.
    const protocol::Attachment a{std::string(64, name[0]), protocol::ImageKind::Png, 128, 128, 900};
    e.attachments.push_back(PA{.id = e.next_attachment_id++, .name = name, .state = PA::Uploaded{a},
                               .preview = solid(128, 128, rgba)});
  }
  f.driver.send(app::msg::ComposerChanged{"two pets"});
  f.driver.send(app::msg::SendMessage{});
  // Sending empties the composer's attachments. The server's InvalidInput error then has to hand
  // both back.
  ASSERT_TRUE(e.attachments.empty());
  f.driver.run(app::handle_server_message(f.app(), e, protocol::ServerMessage::Error{protocol::ErrorCode::InvalidInput,
                                                                                     "messages must be plain text"}));
  ASSERT_EQ(e.attachments.size(), 2u);

  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("pending-returned.png"));
  // The tiles are the 64 x 64 Image rects; sorted by x, their centre pixels (+32) must be red
  // first and blue second.
  std::vector<ui::Rect> tiles;
  for (const ui::Rect& r : f.harness.find_kind(ui::Kind::Image))
    if (r.w == 64 && r.h == 64) tiles.push_back(r);
  ASSERT_EQ(tiles.size(), 2u);
  std::ranges::sort(tiles, {}, &ui::Rect::x);
  const ui::Color first = f.harness.pixel(int(tiles[0].x + 32), int(tiles[0].y + 32));
  const ui::Color second = f.harness.pixel(int(tiles[1].x + 32), int(tiles[1].y + 32));
  EXPECT_TRUE(reddish(first));
  EXPECT_TRUE(second.b > 0.8f && second.r < 0.2f && second.g < 0.2f);
  // The captions, in the tiles' order (the headless search skips bubbles not shown).
  std::vector<std::string> captions;
  // Once a Tooltip's child at index 1 is entered, bubble stays true for the whole subtree below
  // it, so only texts inside tooltip bubbles are collected, in tree order.
  const std::function<void(const ui::Node&, bool)> walk = [&](const ui::Node& n, bool bubble) {
    if (bubble && n.kind == ui::Kind::Text) captions.push_back(n.text);
    for (std::size_t i = 0; i < n.children.size(); ++i)
      walk(n.children[i].node(), bubble || (n.kind == ui::Kind::Tooltip && i == 1));
  };
  walk(view::view_pending_images(f.app(), e).node(), false);
  EXPECT_EQ(captions, (std::vector<std::string>{"cat.png", "dog.png"}));
  f.harness.move(tiles[1].x + 32, tiles[1].y + 32);
  f.harness.frame();
  f.harness.save_png(screenshot_path("pending-returned-caption.png"));
}

TEST(Avatars, PictureWhenLoadedInitialOtherwiseAndAnimationOnHover) {
  ViewFixture f;
  auto& g = *f.app().gallery;
  // The avatar key: 32 'c' characters followed by ".gif".
  const std::string key = std::string(32, 'c') + ".gif";
  auto shown = [&](float size, std::optional<std::string> k) {
    // size and k are captured by copy, so the builder does not refer to shown's parameters after
    // shown returns, in case the harness keeps the builder.
    f.harness.view([&f, size, k] { return view::avatar(f.app().gallery.get(), f.app().palette, "bea", k, size); });
    f.harness.frame();
  };
  // With no entry under key, the avatar draws the initial of "bea", upper-cased to "B".
  shown(40, key);  // not known yet: the initial, no empty box
  EXPECT_TRUE(f.harness.find_text("B"));
  // The red 56-px variant is meant for sizes up to 48 and the blue 144-px one for larger sizes;
  // size 40 picks red and 49 picks blue.
  g.avatars[key] = media::AvatarImages{solid(56, 56, {255, 0, 0, 255}), solid(144, 144, {0, 0, 255, 255}), true};
  shown(40, key);
  EXPECT_FALSE(f.harness.find_text("B"));
  EXPECT_TRUE(reddish(f.harness.pixel(20, 20)));  // 56-px variant up to 48
  shown(49, key);
  EXPECT_FALSE(reddish(f.harness.pixel(20, 20)));  // 144-px variant above

  // Clears the queue, so only the hover's enter and leave are counted: StartAnimation for the
  // avatar key first, then StopAnimation.
  f.take();
  shown(40, key);
  f.harness.move(20, 20);
  f.harness.move(300, 300);
  auto msgs = gallery_messages(f);
  ASSERT_EQ(msgs.size(), 2u);
  const auto* start = std::get_if<M::StartAnimation>(&msgs[0].value);
  ASSERT_TRUE(start);
  EXPECT_EQ(std::get<gallery::AnimationKey::Avatar>(start->key.value),
            (gallery::AnimationKey::Avatar{false, key}));
  EXPECT_TRUE(std::holds_alternative<M::StopAnimation>(msgs[1].value));
}

}  // namespace pilsar::test
