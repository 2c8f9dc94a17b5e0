// Still-picture bodies and the frame-by-frame animation bodies.
#include "media/image.hpp"
#include "media/image_internal.hpp"

namespace pilsar::media {

// Whole milliseconds from the fraction, truncated; a zero denominator gives 0, and any result
// under 20 ms becomes 100 ms, so 3/1 plays at 100 ms and 50/1 at 50 ms.
std::chrono::nanoseconds frame_delay(std::uint32_t numerator, std::uint32_t denominator) {
  std::uint32_t ms = denominator == 0 ? 0 : numerator / denominator;
  if (ms < 20) ms = 100;
  return std::chrono::milliseconds(ms);
}

std::optional<std::vector<Frame>> decode_frames(std::span<const std::uint8_t> bytes, std::uint64_t budget,
                                                FrameShape shape) {
  auto reader = detail::open_frame_reader(bytes);
  if (!reader) return std::nullopt;
  // Only what changed is scaled again: a frame costs what it paints.
  detail::ShapedCanvas shaped(reader->width(), reader->height(), shape);
  std::vector<Frame> frames;
  std::uint64_t total = 0;
  // One canvas in RGBA bytes, in 64 bits so that width times height times 4 cannot wrap.
  const std::uint64_t frame_bytes = std::uint64_t{reader->width()} * reader->height() * 4;
  std::uint64_t decoded = 0;
  // Each limit is checked before a frame is read, so the last frame kept may take total past
  // budget.
  while (total < budget && frames.size() < MAX_FRAMES && decoded + frame_bytes <= MAX_ANIMATION_DECODE) {
    decoded += frame_bytes;
    auto raw = reader->next();
    if (!raw) break;
    // The reader's picture is only valid until its next call, so it is shaped here, with only its
    // changed rectangle scaled again, before the loop asks for another.
    shaped.update(raw->image, raw->changed);
    total += shaped.image().byte_len();
    frames.emplace_back(shaped.image(), frame_delay(raw->delay_num, raw->delay_den));
  }
  // Null also when the first frame fails, even though the reader opened.
  if (frames.empty()) return std::nullopt;
  return frames;
}

namespace {

// The first frame fitted into the box and whether the file is animated. A JPEG
// is decoded at a reduced scale when the box is much smaller than the picture.
std::optional<std::pair<ImageHandle, bool>> fitted_still(std::span<const std::uint8_t> bytes, std::uint32_t box_w,
                                                        std::uint32_t box_h) {
  // The JPEG path always reports a still picture.
  if (sniff_image_kind(bytes) == ImageKind::Jpeg) {
    auto img = detail::decode_jpeg_fitted(bytes, box_w, box_h);
    if (!img) return std::nullopt;
    return std::pair{make_handle(std::move(*img)), false};
  }
  // Other kinds give their first frame and whether a second one decodes; that frame is then fitted
  // into the box.
  auto first = detail::decode_first_frame(bytes);
  if (!first) return std::nullopt;
  return std::pair{make_handle(fit_image(first->first, box_w, box_h)), first->second};
}

}  // namespace

std::optional<Thumbnail> decode_thumbnail(std::vector<std::uint8_t> bytes) {
  auto still = fitted_still(bytes, THUMB_W, THUMB_H);
  if (!still) return std::nullopt;
  return Thumbnail{std::move(still->first), still->second};
}

std::optional<ViewerImage> decode_viewer_image(std::vector<std::uint8_t> bytes) {
  auto still = fitted_still(bytes, VIEWER_W, VIEWER_H);
  if (!still) return std::nullopt;
  return ViewerImage{std::move(still->first), still->second};
}

// Both avatar sizes come from one decode of the first frame, each centre-squared and masked to a
// disc by crop_square.
std::optional<AvatarImages> decode_avatar(std::vector<std::uint8_t> bytes) {
  auto first = detail::decode_first_frame(bytes);
  if (!first) return std::nullopt;
  const DecodedImage& img = first->first;
  return AvatarImages{make_handle(crop_square(img, AVATAR_SMALL)), make_handle(crop_square(img, AVATAR_LARGE)),
                      first->second};
}

std::optional<std::vector<Frame>> decode_thumbnail_frames(cache::DiskCache cache, std::string gif_key,
                                                          std::string webp_key) {
  // The GIF entry is preferred; the WebP entry is read only when the first read gives nothing.
  auto bytes = cache.read(gif_key);
  if (!bytes) bytes = cache.read(webp_key);
  if (!bytes) return std::nullopt;
  return decode_frames(*bytes, THUMB_FRAME_BUDGET, FrameShape::fit(THUMB_W, THUMB_H));
}

std::optional<std::vector<Frame>> decode_viewer_frames(cache::DiskCache cache, std::string key) {
  auto bytes = cache.read(key);
  if (!bytes) return std::nullopt;
  return decode_frames(*bytes, VIEWER_FRAME_BUDGET, FrameShape::fit(VIEWER_W, VIEWER_H));
}

std::optional<std::vector<Frame>> decode_avatar_frames(cache::DiskCache cache, std::string key, std::uint32_t size,
                                                       std::uint64_t budget) {
  auto bytes = cache.read(key);
  if (!bytes) return std::nullopt;
  return decode_frames(*bytes, budget, FrameShape::square(size));
}

}  // namespace pilsar::media
