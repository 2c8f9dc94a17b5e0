// The loading tasks of the image store. Each runs to its end on the blocking
// pool, even when its result is no longer wanted, and yields one message.
#include "gallery/gallery.hpp"

#include "log/log.hpp"

#include <future>
#include <new>

namespace pilsar::gallery {
namespace {

// Decoding that runs out of memory or otherwise throws counts as nothing.
template <class Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  // Catches only std::exception, which includes std::bad_alloc. The wrapped call must return an
  // optional, since a caught throw becomes std::nullopt.
  try {
    return fn();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<AnimationFrame> to_frames(std::optional<std::vector<media::Frame>> decoded) {
  std::vector<AnimationFrame> frames;
  // A failed decode gives no frames, which the AnimationLoaded handler treats as the end of the
  // animation.
  if (!decoded) return frames;
  frames.reserve(decoded->size());
  for (auto& [picture, delay] : *decoded) frames.push_back({media::make_handle(std::move(picture)), delay});
  return frames;
}

}  // namespace

GalleryMessage GalleryTask::operator()() const {
  // A blocking task runs directly here.
  if (work) return work();
  std::promise<GalleryTask> rest;
  auto later = rest.get_future();
  // A started task blocks this thread on the promise until its callback hands over the rest. That
  // rest then also runs on this thread.
  start([&rest](GalleryTask next) { rest.set_value(std::move(next)); });
  return later.get()();
}

namespace {

GalleryMessage decoded(const GalleryMessage::Fetch& fetch, std::optional<std::vector<std::uint8_t>> bytes) {
  // The message type follows fetch.viewer. Missing bytes still produce a failed result of that
  // type, so the entry leaves Loading.
  if (fetch.viewer) {
    if (!bytes) return GalleryMessage::ViewerImageLoaded{std::nullopt, fetch.key};
    return GalleryMessage::ViewerImageLoaded{guarded([&] { return media::decode_viewer_image(std::move(*bytes)); }),
                                             fetch.key};
  }
  if (!bytes) return GalleryMessage::ImageLoaded{fetch.key, std::nullopt};
  return GalleryMessage::ImageLoaded{fetch.key, guarded([&] { return media::decode_thumbnail(std::move(*bytes)); })};
}

// A cache hit is decoded at once; a miss asks the store for a download.
GalleryTask cached_or_fetch(ChannelMedia channel, cache::DiskCache cache, GalleryMessage::Fetch fetch) {
  return [channel = std::move(channel), cache = std::move(cache), fetch = std::move(fetch)]() -> GalleryMessage {
    const auto key = media::media_cache_key(channel.prefix, fetch.attachment.id, fetch.attachment.kind);
    // A read that throws counts as a miss. The Fetch itself then becomes the message, and update
    // answers it with download_task.
    if (auto hit = guarded([&] { return cache.read(key); })) return decoded(fetch, std::move(hit));
    return fetch;
  };
}

}  // namespace

GalleryTask thumbnail_task(ChannelMedia channel, cache::DiskCache cache, std::shared_ptr<media::Permits>,
                           std::uint64_t channel_id, Attachment attachment) {
  ImageKey key{channel_id, attachment.id};
  // The final flag marks this as a thumbnail fetch; the viewer fetch below passes true.
  return cached_or_fetch(std::move(channel), std::move(cache), {std::move(key), std::move(attachment), false});
}

GalleryTask fetch_image_task(ChannelMedia channel, cache::DiskCache cache, std::shared_ptr<media::Permits>,
                             std::uint64_t channel_id, Attachment attachment) {
  ImageKey key{channel_id, attachment.id};
  return cached_or_fetch(std::move(channel), std::move(cache), {std::move(key), std::move(attachment), true});
}

GalleryTask download_task(ChannelMedia channel, cache::DiskCache cache, std::shared_ptr<media::Permits> permits,
                          GalleryMessage::Fetch fetch) {
  // Everything is captured by value, because the download callback outlives this call and runs on
  // another thread.
  return GalleryTask::started([=](GalleryTask::Next next) {
    media::start_channel_download(channel, permits, fetch.attachment, [=](media::DownloadResult r) {
      if (!r) {
        log::info("pilsar_client::gallery", "attachment fetch failed: {}", r.error());
        // A failed download still yields a message, so the waiting thumbnail or viewer entry
        // becomes Failed.
        next([fetch] { return decoded(fetch, std::nullopt); });
        return;
      }
      // The bytes sit behind a shared pointer so the copyable callback shares one buffer. The
      // cache write and the decode both run in the blocking rest, not on the download's thread.
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(*r));
      next([=] {
        cache::spawn_cache_writer(cache, media::media_cache_key(channel.prefix, fetch.attachment.id, fetch.attachment.kind),
                                  *bytes);
        return decoded(fetch, std::move(*bytes));
      });
    });
  });
}

std::optional<std::vector<std::uint8_t>> fetch_avatar_bytes(const http::Client& client, const std::string& url) {
  std::vector<std::uint8_t> body;
  http::BodyReader reader{
      .on_head = [](const http::Response& head) { return head.status < 400 || head.status > 599; },
      .on_data =
          [&](std::string_view chunk) {
            body.insert(body.end(), chunk.begin(), chunk.end());
            return true;
          },
  };
  http::Request request;
  request.url = url;
  // Caps the avatar body at MAX_AVATAR_BYTES, the 8 MiB limit.
  request.max_body = MAX_AVATAR_BYTES;
  // A redirect's or an error page's body is never used.
  request.max_error_body = 65536;
  auto reply = client.send(std::move(request), reader);
  // No bytes come back on a transport error, a stopped read or an error status.
  if (!reply || reply->stopped || (reply->status >= 400 && reply->status <= 599)) return std::nullopt;
  return body;
}

GalleryTask load_avatar_task(std::string key, std::string url, http::Client http, cache::DiskCache cache,
                             std::shared_ptr<media::Permits> permits) {
  return [=]() -> GalleryMessage {
    // The permit is held for the cache read, the fetch and the decode together. With pools of 2,
    // at most two avatar loads run at once.
    media::PermitGuard permit(*permits);
    // A closed pool means the store is going away: nothing more is fetched.
    if (!permit) return GalleryMessage::AvatarLoaded{std::nullopt, key};
    // The cache is tried first. Fetched bytes are written back under the same key.
    std::optional<std::vector<std::uint8_t>> bytes = cache.read(key);
    if (!bytes) {
      bytes = guarded([&] { return fetch_avatar_bytes(http, url); });
      if (bytes) cache::spawn_cache_writer(cache, key, *bytes);
    }
    std::optional<AvatarImages> images;
    if (bytes) images = guarded([&] { return media::decode_avatar(std::move(*bytes)); });
    return GalleryMessage::AvatarLoaded{std::move(images), key};
  };
}

GalleryTask load_image_task(AnimationKey key, cache::DiskCache cache, std::string gif_key, std::string webp_key) {
  return [=]() -> GalleryMessage {
    // No picture key goes with thumbnail frames, so only the key match decides whether they are
    // kept.
    return GalleryMessage::AnimationLoaded{
        key, to_frames(guarded([&] { return media::decode_thumbnail_frames(cache, gif_key, webp_key); }))};
  };
}

GalleryTask load_full_image_task(AnimationKey key, cache::DiskCache cache, std::string cache_key, ImageKey picture) {
  return [=]() -> GalleryMessage {
    // The decoded picture's key travels with the frames, to be checked against the viewer when
    // they arrive.
    return GalleryMessage::AnimationLoaded{
        key, to_frames(guarded([&] { return media::decode_viewer_frames(cache, cache_key); })), picture};
  };
}

GalleryTask load_square_image_task(AnimationKey key, cache::DiskCache cache, std::string avatar_key,
                                   std::uint32_t size, std::uint64_t budget) {
  return [=]() -> GalleryMessage {
    return GalleryMessage::AnimationLoaded{
        key, to_frames(guarded([&] { return media::decode_avatar_frames(cache, avatar_key, size, budget); }))};
  };
}

}  // namespace pilsar::gallery
