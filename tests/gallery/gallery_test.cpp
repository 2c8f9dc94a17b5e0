/*
 * Tests drive a Gallery by handing it GalleryMessage values through update() and by running the
 * tasks that update(), remember_local_image() and request_avatar() return inline, feeding each
 * task's message straight back in. The fixture gives every test its own temporary cache directory
 * and connects channel 1, so thumbnail and viewer requests for that channel are accepted.
 * Thumbnails are checked for id validation, a recency list capped at 96 entries, and results that
 * arrive late or for evicted keys. Avatars are checked for key rules and HTTP size limits.
 * Animations are checked for single playback and window focus, and viewer results are checked to
 * belong to the current picture.
 */
#include "gallery/gallery.hpp"

#include "fake_account/test_http_server.hpp"
#include "media/fixtures.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <thread>

using namespace pilsar;
using namespace pilsar::gallery;
using namespace std::chrono_literals;
using M = GalleryMessage;
namespace fs = std::filesystem;

namespace {

// Zero-pads n to 64 lowercase hex digits, e.g. 255 gives 62 zeros followed by "ff", which is the
// shape of a valid image id in these tests.
std::string hex_id(int n) {
  std::string s = fmt::format("{:064x}", n);
  return s;
}

// Only the id varies between calls; every attachment is 10x10 and 100 bytes, so ids alone
// distinguish entries in the gallery maps.
Attachment att(int n, protocol::ImageKind kind = protocol::ImageKind::Png) { return {hex_id(n), kind, 10, 10, 100}; }

struct Fixture {
  // The pid plus the shared counter gives each fixture its own directory, so concurrent test
  // processes and successive tests do not share cache files.
  fs::path dir = fs::temp_directory_path() / ("pilsar-gallery-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
  // Port 1 on loopback is not expected to answer, so avatar downloads fail unless a test points
  // avatar_base at its own server.
  Gallery g = Gallery::make("http://127.0.0.1:1/avatars//",
                            http::Client::make({.user_agent = "pilsar-client/0.3.10", .timeout = 20s}).value(),
                            cache::DiskCache::open(dir / "avatars", cache::AVATARS_LIMIT),
                            cache::DiskCache::open(dir / "media", cache::MEDIA_LIMIT));
  // Channel 1 uses the prefix "pfx", which is why tests store media cache entries under that
  // prefix for the gallery to find.
  Fixture() { g.channels[1] = ChannelMedia{"pfx", std::make_shared<net::MediaSlot>(), 1 << 20}; }
  ~Fixture() {
    std::error_code ec;  // a cache writer may still be finishing
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  // Runs a task to its end, as the blocking pool would, and feeds its result back.
  std::optional<GalleryTask> run(std::optional<GalleryTask> task) {
    // A missing task is recorded as a test failure and yields nullopt instead of being
    // dereferenced.
    EXPECT_TRUE(task);
    return task ? g.update((*task)()) : std::nullopt;
  }
  // Shared by all fixtures in the process; it only grows, so directory names are never reused.
  static inline int n = 0;
};

std::vector<AnimationFrame> frames(std::initializer_list<std::chrono::milliseconds> delays) {
  std::vector<AnimationFrame> out;
  // Every frame gets its own handle, so tests can compare handles to tell which frame is current.
  for (auto d : delays) out.push_back({media::make_handle(fixtures::solid(2, 2, {1, 2, 3, 255})), d});
  return out;
}

// The true flag marks the thumbnail as animated; a false flag in its place gives a still thumbnail
// that refuses to play.
Thumbnail animated_thumb() { return {media::make_handle(fixtures::solid(2, 2, {0, 0, 0, 255})), true}; }

}  // namespace

TEST(Thumbnails, RecencyAndEviction) {
  Fixture f;
  // 96 distinct ids fill the recency list exactly, and each request starts a task.
  for (int i = 0; i < 96; ++i) ASSERT_TRUE(f.g.remember_local_image(1, att(i)));
  EXPECT_FALSE(f.g.remember_local_image(1, att(0)));  // kept: moves to the back, starts nothing
  // Because att(0) was moved to the back, the 97th entry evicts id 1, the least recently
  // requested, and not id 0.
  ASSERT_TRUE(f.g.remember_local_image(1, att(96)));
  EXPECT_EQ(f.g.images.size(), 96u);
  EXPECT_FALSE(f.g.images.contains({1, hex_id(1)}));  // least recently requested
  EXPECT_TRUE(f.g.images.contains({1, hex_id(0)}));
  EXPECT_EQ(f.g.recent.back(), (ImageKey{1, hex_id(96)}));

  // A late result for the evicted one is dropped.
  f.g.update(M::ImageLoaded{{1, hex_id(1)}, animated_thumb()});
  EXPECT_FALSE(f.g.images.contains({1, hex_id(1)}));
  // A nullopt result for a key that is still kept is recorded as Failed, not dropped.
  f.g.update(M::ImageLoaded{{1, hex_id(2)}, std::nullopt});
  EXPECT_TRUE(std::holds_alternative<Failed>(f.g.images.at({1, hex_id(2)})));
}

TEST(Thumbnails, RefusedRequestsRecordNothing) {
  Fixture f;
  Attachment upper = att(255);
  // Uppercase hex is refused, as is the 63-digit id made by dropping the last character.
  std::ranges::transform(upper.id, upper.id.begin(), ::toupper);
  Attachment short_id = att(5);
  short_id.id.pop_back();
  EXPECT_FALSE(f.g.remember_local_image(1, upper));
  EXPECT_FALSE(f.g.remember_local_image(1, short_id));
  EXPECT_FALSE(f.g.remember_local_image(2, att(7)));  // channel not connected yet
  EXPECT_TRUE(f.g.images.empty());
  EXPECT_TRUE(f.g.recent.empty());
  f.g.channels[2] = ChannelMedia{"other", std::make_shared<net::MediaSlot>(), 0};
  EXPECT_TRUE(f.g.remember_local_image(2, att(7)));
}

TEST(Thumbnails, ForgetChannelKeepsOthersInOrder) {
  Fixture f;
  f.g.channels[2] = ChannelMedia{"other", std::make_shared<net::MediaSlot>(), 0};
  // Even i goes to channel 1 and odd i to channel 2, so recent interleaves the two channels.
  for (int i = 0; i < 4; ++i) f.g.remember_local_image(i % 2 ? 2 : 1, att(i));
  // Forgetting channel 1 removes its images, its recent entries and the channel itself; channel
  // 2's entries keep their relative order.
  f.g.forget_channel_images(1);
  EXPECT_EQ(f.g.recent, (std::deque<ImageKey>{{2, hex_id(1)}, {2, hex_id(3)}}));
  EXPECT_EQ(f.g.images.size(), 2u);
  EXPECT_FALSE(f.g.channels.contains(1));
}

TEST(Thumbnails, TaskDecodesFromTheCache) {
  Fixture f;
  const auto png = fixtures::png(fixtures::solid(720, 540, {9, 9, 9, 255}));
  // The id is the SHA-256 of the bytes, so the cache entry and the attachment refer to the same
  // content.
  const Attachment a{protocol::sha256_hex(png), protocol::ImageKind::Png, 720, 540, png.size()};
  f.g.media_cache.write(media::media_cache_key("pfx", a.id, a.kind), png);
  // With the file already cached, the task decodes it and its result starts no further task; the
  // expected width of 360 is half the 720-pixel source.
  EXPECT_FALSE(f.run(f.g.remember_local_image(1, a)));
  const auto& state = f.g.images.at({1, a.id});
  ASSERT_TRUE(std::holds_alternative<Thumbnail>(state));
  EXPECT_EQ(std::get<Thumbnail>(state).image->width, 360u);
  // Not in the cache: a download follows, which fails without a connection.
  auto fetch = f.run(f.g.remember_local_image(1, att(3)));
  ASSERT_TRUE(fetch);
  // The download task has a start step and no pool work.
  EXPECT_TRUE(fetch->start && !fetch->work);  // it waits on the network, not on a pool thread
  EXPECT_FALSE(f.run(std::move(fetch)));
  EXPECT_TRUE(std::holds_alternative<Failed>(f.g.images.at({1, hex_id(3)})));
}

TEST(Avatars, KeysAndOneLoadPerRun) {
  Fixture f;
  // A valid key here is 32 lowercase characters plus ".png"; nullopt, a .webp extension and
  // uppercase characters are all refused.
  const std::string key = std::string(32, 'a') + ".png";
  EXPECT_FALSE(f.g.request_avatar(std::nullopt));
  EXPECT_FALSE(f.g.request_avatar(std::string(32, 'a') + ".webp"));
  EXPECT_FALSE(f.g.request_avatar(std::string(32, 'A') + ".png"));
  EXPECT_TRUE(f.g.request_avatar(key));
  // A key already requested in this run starts nothing the second time.
  EXPECT_FALSE(f.g.request_avatar(key));
  account::Friends friends;
  friends.friends.push_back({.avatar_url = "https://cdn.example/x/" + std::string(32, 'b') + ".gif"});
  friends.incoming.push_back({.avatar_url = std::string(32, 'c') + ".jpg"});
  friends.outgoing.push_back({.avatar_url = "https://cdn.example/" + key});  // already known
  friends.blocked.push_back({.avatar_url = "https://cdn.example/nope.png"});
  // From the four lists, the .gif URL and the bare .jpg name give two tasks, the known key is
  // skipped and "nope.png" is refused, leaving 3 avatar entries.
  EXPECT_EQ(f.g.avatar_tasks(friends).size(), 2u);
  EXPECT_EQ(f.g.avatars.size(), 3u);
}

TEST(Avatars, LoadedOverHttpWithLimits) {
  const auto picture = fixtures::png(fixtures::solid(300, 200, {5, 6, 7, 255}));
  const std::string ok = std::string(32, '1') + ".png", missing = std::string(32, '2') + ".png",
                    exact = std::string(32, '3') + ".png", over = std::string(32, '4') + ".png",
                    endless = std::string(32, '5') + ".png", moved = std::string(32, '6') + ".png";
  // The server replies by path: the real picture, a body of exactly MAX_AVATAR_BYTES, one byte
  // over, and an endless 200 or 302 whose Location points at the good picture. Any other path gets
  // a 404.
  pilsar::testing::TestHttpServer server([&](const pilsar::testing::RecordedRequest& r) {
    if (r.path() == "/av/" + ok) return pilsar::testing::Reply{200, std::string(picture.begin(), picture.end())};
    if (r.path() == "/av/" + exact) return pilsar::testing::Reply{200, std::string(MAX_AVATAR_BYTES, 'x')};
    if (r.path() == "/av/" + over) return pilsar::testing::Reply{200, std::string(MAX_AVATAR_BYTES + 1, 'x')};
    if (r.path() == "/av/" + endless || r.path() == "/av/" + moved) {
      pilsar::testing::Reply reply{r.path() == "/av/" + moved ? 302 : 200, std::string(65536, 'x')};
      reply.headers.emplace_back("Location", "/av/" + ok);
      reply.endless = true;
      return reply;
    }
    return pilsar::testing::Reply::empty(404);
  });
  Fixture f;
  f.g.avatar_base = server.base_url() + "/av";
  f.run(f.g.request_avatar(ok));
  const auto* images = std::get_if<media::AvatarImages>(&f.g.avatars.at(ok));
  ASSERT_TRUE(images);
  // The 300x200 picture yields a small copy 56 wide and a large one 144 wide.
  EXPECT_EQ(images->small->width, 56u);
  EXPECT_EQ(images->large->width, 144u);
  EXPECT_FALSE(f.g.avatar_state(ok));  // a still picture
  EXPECT_EQ(server.requests().at(0).header("User-Agent") ? *server.requests()[0].header("User-Agent") : "",
            "pilsar-client/0.3.10");

  // Each of these ends as Failed, including the 302, even though its Location leads to a valid
  // picture.
  for (const auto& k : {missing, exact, over, endless, moved}) {
    const std::uint64_t sent_before = server.body_bytes_sent();
    f.run(f.g.request_avatar(k));
    EXPECT_TRUE(std::holds_alternative<Failed>(f.g.avatars.at(k))) << k;
    // Endless bodies are cut at the cap, give or take what the kernel buffers.
    EXPECT_LE(server.body_bytes_sent() - sent_before, MAX_AVATAR_BYTES + (16u << 20)) << k;
  }
  // Only the 8 MiB body was read and stored (it is no picture, so it failed to decode).
  for (int i = 0; i < 400 && !(fs::exists(f.dir / "avatars" / ok) && fs::exists(f.dir / "avatars" / exact)); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fs::exists(f.dir / "avatars" / ok));
  EXPECT_TRUE(fs::exists(f.dir / "avatars" / exact));
  EXPECT_FALSE(fs::exists(f.dir / "avatars" / missing));
  EXPECT_FALSE(fs::exists(f.dir / "avatars" / over));
  EXPECT_FALSE(fs::exists(f.dir / "avatars" / endless));
  // A second load in this run is never started, even after a failure.
  EXPECT_FALSE(f.g.request_avatar(missing));
}

TEST(Animations, OnePlaysAtATime) {
  Fixture f;
  // Two animated thumbnails, and an avatar key whose images are stored with the animated flag
  // false.
  const AnimationKey thumb{AnimationKey::Thumbnail{1, hex_id(1)}};
  const AnimationKey other{AnimationKey::Thumbnail{1, hex_id(2)}};
  const AnimationKey still_avatar{AnimationKey::Avatar{false, std::string(32, 'a') + ".png"}};
  f.g.images[{1, hex_id(1)}] = animated_thumb();
  f.g.images[{1, hex_id(2)}] = animated_thumb();
  f.g.images[{1, hex_id(3)}] = Thumbnail{animated_thumb().image, false};
  f.g.avatars[std::string(32, 'a') + ".png"] = media::AvatarImages{nullptr, nullptr, false};

  // Neither the still avatar nor the still thumbnail starts anything, and no animation is set.
  EXPECT_FALSE(f.g.update(M::PlayAnimation{still_avatar}));
  EXPECT_FALSE(f.g.update(M::PlayAnimation{AnimationKey{AnimationKey::Thumbnail{1, hex_id(3)}}}));
  EXPECT_FALSE(f.g.animation);
  EXPECT_TRUE(f.g.update(M::PlayAnimation{thumb}));
  EXPECT_FALSE(f.g.update(M::PlayAnimation{thumb}));  // already running
  f.g.update(M::AnimationLoaded{other, frames({10ms, 10ms})});  // not the running one: dropped
  EXPECT_FALSE(f.g.animation->frames);
  f.g.update(M::AnimationLoaded{thumb, frames({100ms, 30ms})});
  // One tick advances to frame 1, and the timer period becomes that frame's 30 ms delay.
  f.g.update(M::FrameTick{});
  EXPECT_EQ(f.g.current_animation_frame(thumb), f.g.animation->frames->at(1).image);
  EXPECT_FALSE(f.g.current_animation_frame(other));
  EXPECT_EQ(f.g.frame_timer_period(), 30ms);

  // Replacing the running animation resets tick to 0.
  EXPECT_TRUE(f.g.update(M::PlayAnimation{other}));  // replaces
  EXPECT_EQ(f.g.animation->key, other);
  EXPECT_EQ(f.g.tick, 0u);
  f.g.update(M::AnimationLoaded{other, frames({100ms})});  // one frame: no animation
  EXPECT_FALSE(f.g.animation);

  // While unfocused, a thumbnail animation cannot start.
  f.g.update(M::WindowFocus{false});
  EXPECT_FALSE(f.g.update(M::PlayAnimation{thumb}));
  f.g.update(M::WindowFocus{true});
  EXPECT_TRUE(f.g.update(M::PlayAnimation{thumb}));
  f.g.update(M::WindowFocus{false});
  EXPECT_FALSE(f.g.animation);  // a thumbnail's animation stops with the focus
  f.g.update(M::StopAnimation{thumb});
}

TEST(Animations, FramesFromTheCacheAndTheirTimer) {
  Fixture f;
  // Frame delays are given in centiseconds, 10, 1 and 2; the expected periods show the 1 cs frame
  // timed at 100 ms and the 2 cs frame at 20 ms.
  const fixtures::Bytes gif = fixtures::gif(8, 8, {{.delay_cs = 10}, {.index = 2, .delay_cs = 1}, {.index = 3, .delay_cs = 2}});
  const std::string id = hex_id(9);
  // The key is written in the literal form pfx-<id>.gif, which the animation loader must look up.
  f.g.media_cache.write(fmt::format("pfx-{}.gif", id), gif);
  f.g.images[{1, id}] = animated_thumb();
  const AnimationKey key{AnimationKey::Thumbnail{1, id}};
  f.run(f.g.update(M::PlayAnimation{key}));
  ASSERT_TRUE(f.g.animation && f.g.animation->frames);
  std::vector<std::chrono::nanoseconds> periods;
  // Each pass reads the current period and then ticks, so three readings cover all three frames.
  for (int i = 0; i < 3; ++i, f.g.update(M::FrameTick{})) periods.push_back(*f.g.frame_timer_period());
  EXPECT_EQ(periods, (std::vector<std::chrono::nanoseconds>{100ms, 100ms, 20ms}));
  f.g.update(M::WindowFocus{false});
  EXPECT_FALSE(f.g.frame_timer_period());
}

TEST(Viewer, ResultsBelongToTheirPicture) {
  Fixture f;
  const auto a = fixtures::png(fixtures::solid(2000, 500, {1, 1, 1, 255}));
  const auto b = fixtures::gif(30, 20, {{}, {.index = 2}});
  const Attachment att_a{protocol::sha256_hex(a), protocol::ImageKind::Png, 2000, 500, a.size()};
  const Attachment att_b{protocol::sha256_hex(b), protocol::ImageKind::Gif, 30, 20, b.size()};
  f.g.media_cache.write(media::media_cache_key("pfx", att_a.id, att_a.kind), a);
  f.g.media_cache.write(media::media_cache_key("pfx", att_b.id, att_b.kind), b);

  // Channel 7 was never registered, so opening fails and no viewer is created.
  EXPECT_FALSE(f.g.update(M::OpenImage{7, att_a}));  // unknown channel
  EXPECT_FALSE(f.g.viewer);

  // The second open replaces the first. Task a's late result then leaves the viewer on picture b,
  // still Loading.
  auto task_a = f.g.update(M::OpenImage{1, att_a});
  auto task_b = f.g.update(M::OpenImage{1, att_b});
  ASSERT_TRUE(task_a && task_b);
  f.g.update((*task_a)());  // late result for the picture the user left
  ASSERT_TRUE(f.g.viewer);
  EXPECT_EQ(f.g.viewer->attachment.id, att_b.id);
  EXPECT_TRUE(std::holds_alternative<Loading>(f.g.viewer->image));

  f.g.update(M::WindowFocus{false});
  // Focus was lost before b's result arrived; the animated result sets playing again and returns
  // the frame-loading task.
  auto anim = f.g.update((*task_b)());  // animated: starts its animation, playing again
  EXPECT_TRUE(f.g.playing);
  ASSERT_TRUE(anim);
  EXPECT_EQ(std::get<ImageHandle>(f.g.viewer->image)->width, 30u);
  f.g.update((*anim)());
  ASSERT_TRUE(f.g.animation && f.g.animation->frames);
  f.g.update(M::FrameTick{});
  // Unlike a thumbnail's animation, the viewer's animation survives losing focus and keeps frame
  // 1, but no timer period is given.
  f.g.update(M::WindowFocus{false});  // the viewer's animation pauses on its frame
  ASSERT_TRUE(f.g.animation);
  EXPECT_FALSE(f.g.frame_timer_period());
  f.g.update(M::WindowFocus{true});
  EXPECT_EQ(f.g.current_animation_frame(AnimationKey{AnimationKey::Viewer{}}), f.g.animation->frames->at(1).image);

  // Another picture opened over it: the old frames stop with the old picture.
  ASSERT_TRUE(f.g.update(M::OpenImage{1, att_a}));
  EXPECT_FALSE(f.g.animation);
  EXPECT_FALSE(f.g.current_animation_frame(AnimationKey{AnimationKey::Viewer{}}));

  f.g.update(M::CloseViewer{});
  EXPECT_FALSE(f.g.viewer);
  EXPECT_FALSE(f.g.animation);
  // A result arriving after the viewer closed is dropped.
  f.g.update(M::ViewerImageLoaded{std::nullopt, {1, att_b.id}});  // viewer closed: dropped
  EXPECT_FALSE(f.g.viewer);
}

TEST(Viewer, LateFramesOfALeftPictureAreDropped) {
  Fixture f;
  std::vector<Attachment> atts;
  for (std::uint8_t colour : {2, 3}) {
    // The two GIFs differ only in the palette index of their second frame, so the first pixel of
    // frame 1 shows which picture's frames were kept.
    const auto gif = fixtures::gif(6, 4, {{}, {.index = colour}});
    atts.push_back({protocol::sha256_hex(gif), protocol::ImageKind::Gif, 6, 4, gif.size()});
    f.g.media_cache.write(media::media_cache_key("pfx", atts.back().id, atts.back().kind), gif);
  }
  std::vector<GalleryTask> frame_tasks;
  // Each open supersedes the previous one, and each open's fetch result gives a frame-loading task
  // for its own picture.
  for (const auto& a : atts) {
    auto fetch = f.g.update(M::OpenImage{1, a});
    ASSERT_TRUE(fetch);
    auto frames_task = f.g.update((*fetch)());
    ASSERT_TRUE(frames_task);
    frame_tasks.push_back(std::move(*frames_task));
  }
  f.g.update(frame_tasks[0]());  // frames of the first picture, arriving under the second
  ASSERT_TRUE(f.g.animation);
  EXPECT_FALSE(f.g.animation->frames);
  f.g.update(frame_tasks[1]());
  ASSERT_TRUE(f.g.animation && f.g.animation->frames);
  // The expected pixel belongs to the second picture, so the first picture's frames were not
  // stored.
  EXPECT_EQ(fixtures::pixel(*f.g.animation->frames->at(1).image, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

TEST(Files, ImageFileFilter) {
  // Extensions png, jpeg, jpg, webp and gif match in any case and the input order is kept; ".png"
  // alone, no extension, tiff, ".png.zip" and ".." are dropped.
  const std::vector<fs::path> in = {"/x/a.PNG", "b.jpeg", "c.WebP", ".png", "photo", "x.tiff", "archive.png.zip",
                                    "..", "d.GIF", "e.jpg"};
  EXPECT_EQ(image_file_filter(in), (std::vector<fs::path>{"/x/a.PNG", "b.jpeg", "c.WebP", "d.GIF", "e.jpg"}));
}

TEST(Avatars, AClosedPermitPoolLoadsNothing) {
  Fixture f;
  const std::string key = std::string(32, 'd') + ".png";
  f.g.avatar_cache.write(key, fixtures::png(fixtures::solid(8, 8, {1, 2, 3, 255})));
  // Closing the permit pool still yields a task, but that task's result is empty even though the
  // avatar is cached, and the entry becomes Failed.
  f.g.avatar_permits->close();  // the store is going away
  auto task = f.g.request_avatar(key);
  ASSERT_TRUE(task);
  const GalleryMessage out = (*task)();
  const auto* loaded = std::get_if<M::AvatarLoaded>(&out.value);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->result);  // not even the cached copy is decoded
  f.g.update(out);
  EXPECT_TRUE(std::holds_alternative<Failed>(f.g.avatars.at(key)));
}
