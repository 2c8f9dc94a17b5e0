#pragma once
// The in-memory image store: avatars, attachment thumbnails, the image viewer
// and the one animation playing at a time. Changed only on the interface thread
// through the entry points below; the loading runs as GalleryTask values the
// application runs off that thread and whose results come back as messages.
#include "account/records.hpp"
#include "cache/disk_cache.hpp"
#include "http/http.hpp"
#include "media/image.hpp"
#include "media/transfer.hpp"
#include "pilsar/protocol/records.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace pilsar::gallery {

using media::AnimationFrame;
using media::AvatarImages;
using media::ChannelMedia;
using media::ImageHandle;
using media::Thumbnail;
using media::ViewerImage;
using protocol::Attachment;

inline constexpr std::size_t MAX_THUMBNAILS = 96;
inline constexpr std::uint64_t MAX_AVATAR_BYTES = 8388608;

struct ImageKey {
  std::uint64_t channel = 0;
  std::string id;
  auto operator<=>(const ImageKey&) const = default;
};

struct Loading {
  bool operator==(const Loading&) const = default;
};
struct Failed {
  bool operator==(const Failed&) const = default;
};
using AvatarState = std::variant<Loading, AvatarImages, Failed>;
using ThumbnailState = std::variant<Loading, Thumbnail, Failed>;
using ViewerPicture = std::variant<Loading, ImageHandle, Failed>;

struct ViewerState {
  Attachment attachment;
  std::uint64_t channel = 0;
  ViewerPicture image = Loading{};
  bool animated = false;
};

namespace animation_key {
struct Avatar {
  bool large = false;
  std::string key;
  bool operator==(const Avatar&) const = default;
};
struct Thumbnail {
  std::uint64_t channel = 0;
  std::string id;
  bool operator==(const Thumbnail&) const = default;
};
struct Viewer {
  bool operator==(const Viewer&) const = default;
};
}  // namespace animation_key

struct AnimationKey {
  using Avatar = animation_key::Avatar;
  using Thumbnail = animation_key::Thumbnail;
  using Viewer = animation_key::Viewer;
  std::variant<Avatar, Thumbnail, Viewer> value;
  bool operator==(const AnimationKey&) const = default;
};

struct Animation {
  AnimationKey key;
  std::optional<std::vector<AnimationFrame>> frames;  // absent while decoding
};

struct GalleryTask;

namespace gallery_message {
struct AvatarLoaded {
  std::optional<AvatarImages> result;
  std::string key;
};
struct ImageLoaded {
  ImageKey key;
  std::optional<Thumbnail> result;
};
struct PlayAnimation {
  AnimationKey key;
};
struct StopAnimation {
  AnimationKey key;
};
struct AnimationLoaded {
  AnimationKey key;
  std::vector<AnimationFrame> frames;
  // For the viewer's frames: the picture they were decoded from, so frames of
  // a picture the user left never play over the next one.
  std::optional<ImageKey> picture;
};
struct FrameTick {};
struct WindowFocus {
  bool focused = false;
};
struct OpenImage {
  std::uint64_t channel = 0;
  Attachment attachment;
};
struct CloseViewer {};
// Carries the picture it was loaded for, so a late result never lands in a
// viewer opened on another picture meanwhile.
struct ViewerImageLoaded {
  std::optional<ViewerImage> result;
  ImageKey key;
};
// Not in the cache: the picture is to be downloaded, for a thumbnail or the viewer.
struct Fetch {
  ImageKey key;
  Attachment attachment;
  bool viewer = false;
};
// The rest of a download's work (checking, decoding), to run on the blocking pool.
struct Continue {
  std::shared_ptr<GalleryTask> task;
};
}  // namespace gallery_message

struct GalleryMessage {
  using AvatarLoaded = gallery_message::AvatarLoaded;
  using ImageLoaded = gallery_message::ImageLoaded;
  using PlayAnimation = gallery_message::PlayAnimation;
  using StartAnimation = gallery_message::PlayAnimation;
  using StopAnimation = gallery_message::StopAnimation;
  using AnimationLoaded = gallery_message::AnimationLoaded;
  using FrameTick = gallery_message::FrameTick;
  using WindowFocus = gallery_message::WindowFocus;
  using OpenImage = gallery_message::OpenImage;
  using CloseViewer = gallery_message::CloseViewer;
  using ViewerImageLoaded = gallery_message::ViewerImageLoaded;
  using Fetch = gallery_message::Fetch;
  using Continue = gallery_message::Continue;

  std::variant<AvatarLoaded, ImageLoaded, PlayAnimation, StopAnimation, AnimationLoaded, FrameTick, WindowFocus,
               OpenImage, CloseViewer, ViewerImageLoaded, Fetch, Continue>
      value;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, GalleryMessage>)
  GalleryMessage(T v) : value(std::move(v)) {}
};

// Work of the image store, in one of two forms. `work` blocks (disk reads,
// decoding): run it on the blocking pool and hand its result to
// Gallery::update on the interface thread. `start` never blocks (downloads):
// it returns at once and later calls `next` once, from another thread, with
// the blocking rest of the work.
struct GalleryTask {
  using Next = std::function<void(GalleryTask)>;
  std::function<GalleryMessage()> work;
  std::function<void(Next)> start;

  GalleryTask() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, GalleryTask> && std::is_invocable_r_v<GalleryMessage, F&>)
  GalleryTask(F f) : work(std::move(f)) {}
  static GalleryTask started(std::function<void(Next)> start) {
    GalleryTask t;
    t.start = std::move(start);
    return t;
  }
  // Runs the whole task on this thread, waiting for a started part.
  GalleryMessage operator()() const;
};

struct Gallery {
  std::optional<ViewerState> viewer;
  std::string avatar_base;
  cache::DiskCache avatar_cache;
  cache::DiskCache media_cache;
  std::deque<ImageKey> recent;
  std::optional<Animation> animation;
  std::uint64_t tick = 0;
  http::Client http;
  std::map<std::string, AvatarState, std::less<>> avatars;
  std::map<ImageKey, ThumbnailState> images;
  std::map<std::uint64_t, ChannelMedia> channels;
  std::shared_ptr<media::Permits> avatar_permits;
  std::shared_ptr<media::Permits> file_permits;
  bool playing = true;

  // The store as made at start-up: trailing "/" of the base removed, both
  // permit pools at 2, nothing loaded, viewer closed.
  static Gallery make(std::string avatar_base, http::Client http, cache::DiskCache avatar_cache,
                      cache::DiskCache media_cache);

  std::optional<GalleryTask> update(GalleryMessage message);
  std::optional<GalleryTask> request_avatar(std::optional<std::string_view> key);
  std::vector<GalleryTask> avatar_tasks(const account::Friends& friends);
  std::optional<GalleryTask> remember_local_image(std::uint64_t channel, const Attachment& attachment);
  void save_uploaded_to_cache(std::uint64_t channel, const Attachment& attachment, std::vector<std::uint8_t> bytes);
  void forget_channel_images(std::uint64_t channel);
  std::optional<ImageHandle> current_animation_frame(const AnimationKey& key) const;
  // True for a loaded animated avatar.
  bool avatar_state(std::string_view key) const;
  std::optional<GalleryTask> load_animation(const AnimationKey& key);
  // The frame timer's period while an animation plays with the focus, else none.
  std::optional<std::chrono::nanoseconds> frame_timer_period() const;
};

// Picked or dropped files with an image extension (webp, jpeg, jpg, png, gif; any case).
std::vector<std::filesystem::path> image_file_filter(std::span<const std::filesystem::path> paths);

// The loading tasks. A thumbnail or viewer task reads the cache; on a miss its
// message is Fetch, and the update answers with download_task.
GalleryTask thumbnail_task(ChannelMedia channel, cache::DiskCache cache, std::shared_ptr<media::Permits> permits,
                           std::uint64_t channel_id, Attachment attachment);
GalleryTask fetch_image_task(ChannelMedia channel, cache::DiskCache cache, std::shared_ptr<media::Permits> permits,
                             std::uint64_t channel_id, Attachment attachment);
GalleryTask download_task(ChannelMedia channel, cache::DiskCache cache, std::shared_ptr<media::Permits> permits,
                          GalleryMessage::Fetch fetch);
GalleryTask load_avatar_task(std::string key, std::string url, http::Client http, cache::DiskCache cache,
                             std::shared_ptr<media::Permits> permits);
GalleryTask load_image_task(AnimationKey key, cache::DiskCache cache, std::string gif_key, std::string webp_key);
GalleryTask load_full_image_task(AnimationKey key, cache::DiskCache cache, std::string cache_key, ImageKey picture);
GalleryTask load_square_image_task(AnimationKey key, cache::DiskCache cache, std::string avatar_key,
                                   std::uint32_t size, std::uint64_t budget);

// GET of an avatar: nothing on a transport error, a status of 400 to 599, or
// a body (announced or real) over 8 MiB.
std::optional<std::vector<std::uint8_t>> fetch_avatar_bytes(const http::Client& http, const std::string& url);

}  // namespace pilsar::gallery
