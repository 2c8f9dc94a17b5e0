// The loading tasks of the image store. Each runs to its end on the blocking
// pool, even when its result is no longer wanted, and yields one message.
#include "gallery/gallery.hpp"

#include <charconv>
#include <new>

namespace pilsar::gallery {
namespace {

// Decoding that runs out of memory or otherwise throws counts as nothing.
template <class Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<AnimationFrame> to_frames(std::optional<std::vector<media::Frame>> decoded) {
  std::vector<AnimationFrame> frames;
  if (!decoded) return frames;
  frames.reserve(decoded->size());
  for (auto& [picture, delay] : *decoded) frames.push_back({media::make_handle(std::move(picture)), delay});
  return frames;
}

}  // namespace

GalleryTask thumbnail_task(ChannelMedia channel, cache::DiskCache cache, std::shared_ptr<media::Permits> permits,
                           std::uint64_t channel_id, Attachment attachment) {
  return [=]() -> GalleryMessage {
    ImageKey key{channel_id, attachment.id};
    auto bytes = guarded([&] { return media::fetch_channel_file(channel, cache, *permits, attachment); });
    if (!bytes) return GalleryMessage::ImageLoaded{std::move(key), std::nullopt};
    return GalleryMessage::ImageLoaded{std::move(key), guarded([&] { return media::decode_thumbnail(std::move(*bytes)); })};
  };
}

GalleryTask fetch_image_task(ChannelMedia channel, cache::DiskCache cache, std::shared_ptr<media::Permits> permits,
                             std::uint64_t channel_id, Attachment attachment) {
  return [=]() -> GalleryMessage {
    ImageKey key{channel_id, attachment.id};
    auto bytes = guarded([&] { return media::fetch_channel_file(channel, cache, *permits, attachment); });
    if (!bytes) return GalleryMessage::ViewerImageLoaded{std::nullopt, std::move(key)};
    return GalleryMessage::ViewerImageLoaded{guarded([&] { return media::decode_viewer_image(std::move(*bytes)); }),
                                             std::move(key)};
  };
}

std::optional<std::vector<std::uint8_t>> fetch_avatar_bytes(const http::Client& client, const std::string& url) {
  std::vector<std::uint8_t> body;
  bool refused = false;
  http::BodyReader reader{
      .on_head =
          [&](const http::Response& head) {
            if (head.status >= 400 && head.status <= 599) return refused = true, false;
            if (const std::string* len = head.header("Content-Length")) {
              std::uint64_t n = 0;
              const auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
              if (ec == std::errc{} && end == len->data() + len->size() && n > MAX_AVATAR_BYTES)
                return refused = true, false;
            }
            return true;
          },
      .on_data =
          [&](std::string_view chunk) {
            if (body.size() + chunk.size() > MAX_AVATAR_BYTES) return refused = true, false;
            body.insert(body.end(), chunk.begin(), chunk.end());
            return true;
          },
  };
  http::Request request;
  request.url = url;
  auto reply = client.send(std::move(request), reader);
  if (!reply || refused || reply->stopped || (reply->status >= 400 && reply->status <= 599)) return std::nullopt;
  return body;
}

GalleryTask load_avatar_task(std::string key, std::string url, http::Client http, cache::DiskCache cache,
                             std::shared_ptr<media::Permits> permits) {
  return [=]() -> GalleryMessage {
    media::PermitGuard permit(*permits);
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
    return GalleryMessage::AnimationLoaded{
        key, to_frames(guarded([&] { return media::decode_thumbnail_frames(cache, gif_key, webp_key); }))};
  };
}

GalleryTask load_full_image_task(AnimationKey key, cache::DiskCache cache, std::string cache_key, ImageKey picture) {
  return [=]() -> GalleryMessage {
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
