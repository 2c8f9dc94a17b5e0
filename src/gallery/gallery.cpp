/*
 * Holds the image store's state in memory, changed only through `update` and the request methods.
 * `update` sends each message kind to its own handler, which may return one GalleryTask for the
 * application to run. Each request first stores a Loading entry, so a repeated request does not
 * start a second load. A result whose entry has since been removed or replaced is dropped.
 * Thumbnails are capped by the `recent` queue, which evicts the oldest key. Only one animation
 * exists at a time, and `tick` picks its frame modulo the frame count.
 */
#include "gallery/gallery.hpp"

#include "pilsar/protocol/helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace pilsar::gallery {
namespace {

// Combines the handler lambdas into one visitor, so std::visit calls the handler whose parameter
// matches the message's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Accepts only exactly 64 lowercase hex characters. An uppercase or shorter id fails, so that
// attachment never gets a thumbnail.
bool is_attachment_id(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Every trailing slash is removed, so a base ending in "//" loses both, and a key formatted as
// "{base}/{key}" gets exactly one separator.
Gallery Gallery::make(std::string avatar_base, http::Client http, cache::DiskCache avatar_cache,
                      cache::DiskCache media_cache) {
  while (!avatar_base.empty() && avatar_base.back() == '/') avatar_base.pop_back();
  return Gallery{.viewer = std::nullopt,
                 .avatar_base = std::move(avatar_base),
                 .avatar_cache = std::move(avatar_cache),
                 .media_cache = std::move(media_cache),
                 .recent = {},
                 .animation = std::nullopt,
                 .tick = 0,
                 .http = std::move(http),
                 .avatars = {},
                 .images = {},
                 .channels = {},
                 .avatar_permits = std::make_shared<media::Permits>(2),
                 .file_permits = std::make_shared<media::Permits>(2),
                 .playing = true};
}

std::optional<GalleryTask> Gallery::update(GalleryMessage message) {
  using M = GalleryMessage;
  return std::visit(
      Overload{
          [&](M::AvatarLoaded& m) -> std::optional<GalleryTask> {
            // Replaces the Loading placeholder in every case. A failure stays stored as Failed, so
            // request_avatar will not try that key again.
            avatars.insert_or_assign(m.key, m.result ? AvatarState(std::move(*m.result)) : AvatarState(Failed{}));
            return std::nullopt;
          },
          [&](M::ImageLoaded& m) -> std::optional<GalleryTask> {
            // The thumbnail may have been evicted or its channel forgotten while it loaded. Its
            // result is then dropped instead of recreating the entry.
            auto it = images.find(m.key);
            if (it != images.end())
              it->second = m.result ? ThumbnailState(std::move(*m.result)) : ThumbnailState(Failed{});
            return std::nullopt;
          },
          [&](M::PlayAnimation& m) { return load_animation(m.key); },
          [&](M::StopAnimation& m) -> std::optional<GalleryTask> {
            if (animation && animation->key == m.key) animation.reset();
            return std::nullopt;
          },
          [&](M::AnimationLoaded& m) -> std::optional<GalleryTask> {
            // Frames for an animation that was stopped or replaced after its load began are
            // discarded.
            if (!animation || !(animation->key == m.key)) return std::nullopt;
            // Viewer frames carry their picture. If the viewer has closed or moved to another
            // picture, they must not be shown.
            if (m.picture && (!viewer || ImageKey{viewer->channel, viewer->attachment.id} != *m.picture))
              return std::nullopt;
            // One frame is not an animation. Fewer than two frames, including the empty list from
            // a failed decode, ends the animation so nothing keeps ticking.
            if (m.frames.size() >= 2) animation->frames = std::move(m.frames);
            else animation.reset();
            return std::nullopt;
          },
          [&](M::FrameTick&) -> std::optional<GalleryTask> {
            if (animation) ++tick;
            return std::nullopt;
          },
          [&](M::WindowFocus& m) -> std::optional<GalleryTask> {
            playing = m.focused;
            // Losing focus drops avatar and thumbnail animations, but the viewer keeps its frames.
            // frame_timer_period returns nothing while not playing, so the viewer holds its
            // current frame.
            if (!playing && animation && !std::holds_alternative<AnimationKey::Viewer>(animation->key.value))
              animation.reset();
            return std::nullopt;
          },
          [&](M::OpenImage& m) -> std::optional<GalleryTask> {
            auto ch = channels.find(m.channel);
            if (ch == channels.end()) return std::nullopt;
            // An unknown channel opens nothing. Otherwise the new picture starts as Loading and
            // not animated.
            viewer = ViewerState{m.attachment, m.channel, Loading{}, false};
            // The frames of the picture being left must not play over the new one.
            if (animation && std::holds_alternative<AnimationKey::Viewer>(animation->key.value)) animation.reset();
            return fetch_image_task(ch->second, media_cache, file_permits, m.channel, std::move(m.attachment));
          },
          [&](M::CloseViewer&) -> std::optional<GalleryTask> {
            viewer.reset();
            if (animation && std::holds_alternative<AnimationKey::Viewer>(animation->key.value)) animation.reset();
            return std::nullopt;
          },
          [&](M::Fetch& m) -> std::optional<GalleryTask> {
            // Only what is still wanted goes to the network.
            const bool wanted = m.viewer ? viewer && viewer->channel == m.key.channel && viewer->attachment.id == m.key.id
                                         : images.contains(m.key);
            // A wanted fetch from a channel forgotten meanwhile is also dropped.
            auto ch = channels.find(m.key.channel);
            if (!wanted || ch == channels.end()) return std::nullopt;
            return download_task(ch->second, media_cache, file_permits, std::move(m));
          },
          [&](M::Continue& m) -> std::optional<GalleryTask> {
            // An empty Continue yields no task.
            if (!m.task) return std::nullopt;
            return std::move(*m.task);
          },
          [&](M::ViewerImageLoaded& m) -> std::optional<GalleryTask> {
            // A late result for a picture other than the one open now is ignored.
            if (!viewer || viewer->channel != m.key.channel || viewer->attachment.id != m.key.id) return std::nullopt;
            if (!m.result) {
              viewer->image = Failed{};
              return std::nullopt;
            }
            viewer->image = m.result->image;
            viewer->animated = m.result->animated;
            if (!m.result->animated) return std::nullopt;
            // The reset lets load_animation run even if a viewer key is still set. Forcing playing
            // back on stops a lost focus from refusing the load.
            animation.reset();
            playing = true;
            return load_animation(AnimationKey{AnimationKey::Viewer{}});
          },
      },
      message.value);
}

std::optional<GalleryTask> Gallery::request_avatar(std::optional<std::string_view> key) {
  // Any existing entry, whether Loading, loaded or Failed, blocks a new load.
  if (!key || !protocol::is_media_name(*key)) return std::nullopt;
  if (avatars.contains(*key)) return std::nullopt;
  avatars.emplace(std::string(*key), Loading{});
  return load_avatar_task(std::string(*key), fmt::format("{}/{}", avatar_base, *key), http, avatar_cache,
                          avatar_permits);
}

std::vector<GalleryTask> Gallery::avatar_tasks(const account::Friends& friends) {
  std::vector<GalleryTask> tasks;
  // A key shared by several people, or by one person in several lists, loads only once, because
  // request_avatar skips known keys.
  for (const auto* list : {&friends.friends, &friends.incoming, &friends.outgoing, &friends.blocked}) {
    for (const auto& person : *list) {
      const auto name = account::avatar_key(person.avatar_url);
      if (!name) continue;
      if (auto task = request_avatar(*name)) tasks.push_back(std::move(*task));
    }
  }
  return tasks;
}

std::optional<GalleryTask> Gallery::remember_local_image(std::uint64_t channel, const Attachment& attachment) {
  ImageKey key{channel, attachment.id};
  // A key seen again moves to the back of the queue, so it is evicted last.
  if (auto it = std::ranges::find(recent, key); it != recent.end()) {
    recent.erase(it);
    recent.push_back(key);
  }
  if (images.contains(key)) return std::nullopt;
  // Requests for unknown ids or channels add nothing, so neither `images` nor `recent` grows.
  if (!is_attachment_id(attachment.id)) return std::nullopt;
  auto ch = channels.find(channel);
  if (ch == channels.end()) return std::nullopt;
  images.emplace(key, Loading{});
  recent.push_back(key);
  // With 96 entries already held, adding a 97th removes the front key from both `images` and
  // `recent`. The new key sits at the back and survives.
  while (recent.size() > MAX_THUMBNAILS) {
    images.erase(recent.front());
    recent.pop_front();
  }
  return thumbnail_task(ch->second, media_cache, file_permits, channel, attachment);
}

void Gallery::save_uploaded_to_cache(std::uint64_t channel, const Attachment& attachment,
                                     std::vector<std::uint8_t> bytes) {
  auto ch = channels.find(channel);
  if (ch == channels.end()) return;
  // Uses the same cache key that cached_or_fetch reads, so the thumbnail of this upload becomes a
  // cache hit. An unknown channel drops the bytes.
  cache::spawn_cache_writer(media_cache, media::media_cache_key(ch->second.prefix, attachment.id, attachment.kind),
                            std::move(bytes));
}

void Gallery::forget_channel_images(std::uint64_t channel) {
  // Thumbnail results still in flight then find no entry and are dropped. The viewer and the
  // animation are not touched.
  channels.erase(channel);
  std::erase_if(images, [&](const auto& entry) { return entry.first.channel == channel; });
  std::erase_if(recent, [&](const ImageKey& k) { return k.channel == channel; });
}

std::optional<ImageHandle> Gallery::current_animation_frame(const AnimationKey& key) const {
  if (!animation || !(animation->key == key) || !animation->frames || animation->frames->empty()) return std::nullopt;
  // With 3 frames and tick 7, frame 7 % 3 = 1 is shown.
  return (*animation->frames)[tick % animation->frames->size()].image;
}

bool Gallery::avatar_state(std::string_view key) const {
  auto it = avatars.find(key);
  if (it == avatars.end()) return false;
  const auto* loaded = std::get_if<AvatarImages>(&it->second);
  return loaded != nullptr && loaded->animated;
}

// Returns nothing if the same key is already playing, or is still decoding, or if the window lacks
// focus.
std::optional<GalleryTask> Gallery::load_animation(const AnimationKey& key) {
  if (animation && animation->key == key) return std::nullopt;
  if (!playing) return std::nullopt;
  std::optional<GalleryTask> task;
  // An avatar animates only once its still images are loaded and marked animated. The size and
  // frame budget follow `large`.
  if (const auto* a = std::get_if<AnimationKey::Avatar>(&key.value)) {
    if (!avatar_state(a->key)) return std::nullopt;
    task = a->large ? load_square_image_task(key, avatar_cache, a->key, media::AVATAR_LARGE,
                                             media::AVATAR_LARGE_FRAME_BUDGET)
                    : load_square_image_task(key, avatar_cache, a->key, media::AVATAR_SMALL,
                                             media::AVATAR_SMALL_FRAME_BUDGET);
  } else if (const auto* t = std::get_if<AnimationKey::Thumbnail>(&key.value)) {
    auto it = images.find(ImageKey{t->channel, t->id});
    if (it == images.end()) return std::nullopt;
    const auto* thumb = std::get_if<Thumbnail>(&it->second);
    auto ch = channels.find(t->channel);
    if (thumb == nullptr || !thumb->animated || ch == channels.end()) return std::nullopt;
    // Thumbnail frames are decoded from the cache entries named "<prefix>-<id>.gif" and
    // "<prefix>-<id>.webp".
    task = load_image_task(key, media_cache, fmt::format("{}-{}.gif", ch->second.prefix, t->id),
                           fmt::format("{}-{}.webp", ch->second.prefix, t->id));
  } else {
    if (!viewer || !viewer->animated) return std::nullopt;
    auto ch = channels.find(viewer->channel);
    if (ch == channels.end()) return std::nullopt;
    // Passes the viewer's picture along, so the AnimationLoaded handler can reject frames after
    // the viewer has moved.
    task = load_full_image_task(
        key, media_cache, media::media_cache_key(ch->second.prefix, viewer->attachment.id, viewer->attachment.kind),
        ImageKey{viewer->channel, viewer->attachment.id});
  }
  // The key is set before the task runs, with no frames yet. This stops a repeat request for the
  // same key and makes frames for any other key stale. tick restarts at the first frame.
  animation = Animation{key, std::nullopt};
  tick = 0;
  return task;
}

std::optional<std::chrono::nanoseconds> Gallery::frame_timer_period() const {
  if (!playing || !animation || !animation->frames || animation->frames->empty()) return std::nullopt;
  const auto delay = (*animation->frames)[tick % animation->frames->size()].delay;
  // The period is the current frame's delay, but never below 20 ms: a delay of 0 ms or 5 ms
  // becomes 20 ms.
  return std::max<std::chrono::nanoseconds>(delay, std::chrono::milliseconds(20));
}

std::vector<std::filesystem::path> image_file_filter(std::span<const std::filesystem::path> paths) {
  static constexpr std::string_view exts[] = {"webp", "jpeg", "jpg", "png", "gif"};
  std::vector<std::filesystem::path> out;
  for (const auto& p : paths) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    // Names without a dot, and names like ".png" whose only dot comes first, are skipped.
    if (dot == std::string::npos || dot == 0) continue;
    std::string ext = name.substr(dot + 1);
    // Lowercased before matching, so "photo.JPG" passes as "jpg".
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::ranges::find(exts, ext) != std::end(exts)) out.push_back(p);
  }
  return out;
}

}  // namespace pilsar::gallery
