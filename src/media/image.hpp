#pragma once
// Image decoding by content, within fixed limits, and the two scalers every
// view uses. All of it is CPU work for the blocking pool.
#include "cache/disk_cache.hpp"
#include "pilsar/protocol/enums.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pilsar::media {

using protocol::ImageKind;

// "Jpeg", "Png", "Gif", "Webp".
const char* image_kind_name(ImageKind kind);
// The cache-file extension: "jpg", "png", "gif", "webp".
const char* image_kind_extension(ImageKind kind);

inline constexpr std::uint32_t MAX_IMAGE_SIDE = 16384;
inline constexpr std::uint64_t MAX_DECODE_ALLOC = 536870912;  // 512 MiB

// 8-bit RGBA, rows from the top left, no padding: pixels.size() == width * height * 4.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  std::uint64_t byte_len() const { return std::uint64_t{width} * height * 4; }
};

// The read-only picture the views draw; cheap to copy.
using ImageHandle = std::shared_ptr<const DecodedImage>;
ImageHandle make_handle(DecodedImage image);

struct ImageError {
  enum class Kind : std::uint8_t { Unsupported = 0, TooLarge = 1, Damaged = 2 };
  Kind kind = Kind::Damaged;
  std::uint64_t limit = 0;  // bytes; only for TooLarge

  static ImageError unsupported() { return {Kind::Unsupported, 0}; }
  static ImageError too_large(std::uint64_t limit) { return {Kind::TooLarge, limit}; }
  static ImageError damaged() { return {Kind::Damaged, 0}; }
  bool operator==(const ImageError&) const = default;
};

// "Only PNG, JPEG, GIF and WebP images", "Too large: this channel accepts up to {} MB",
// "The image is damaged", in the interface language.
std::string upload_error_text(const ImageError& error);

std::optional<ImageKind> sniff_image_kind(std::span<const std::uint8_t> bytes);
// A GIF with at least two decodable frames, or a WebP whose header says animated.
bool is_animated(std::span<const std::uint8_t> bytes);
// The first frame, upright by its EXIF orientation, as RGBA. Never TooLarge.
std::expected<DecodedImage, ImageError> decode_image_limited(std::span<const std::uint8_t> bytes);
// The EXIF orientation (1 to 8) recorded in a JPEG, PNG or WebP file, if any.
std::optional<std::uint8_t> image_orientation(std::span<const std::uint8_t> bytes);

// The size fit_image gives a w x h picture.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t box_w,
                                                 std::uint32_t box_h);
// Fits into the box keeping proportions; never enlarges.
DecodedImage fit_image(const DecodedImage& image, std::uint32_t box_w, std::uint32_t box_h);
// The centre square scaled to size x size, transparent outside the inscribed circle.
DecodedImage crop_square(const DecodedImage& image, std::uint32_t size);
// The centre square copied out unchanged (no mask).
DecodedImage centre_square(const DecodedImage& image);

inline constexpr std::uint32_t THUMB_W = 360, THUMB_H = 270;
inline constexpr std::uint32_t VIEWER_W = 1600, VIEWER_H = 1000;
inline constexpr std::uint32_t AVATAR_SMALL = 56, AVATAR_LARGE = 144;
inline constexpr std::size_t MAX_FRAMES = 500;
inline constexpr std::uint64_t THUMB_FRAME_BUDGET = 33554432;
inline constexpr std::uint64_t VIEWER_FRAME_BUDGET = 100663296;
inline constexpr std::uint64_t AVATAR_SMALL_FRAME_BUDGET = 8388608;
inline constexpr std::uint64_t AVATAR_LARGE_FRAME_BUDGET = 16777216;
// Full-size frame bytes read for one animation, whatever the shaped budget: a
// tiny file can announce a huge canvas and hundreds of one-pixel frames.
inline constexpr std::uint64_t MAX_ANIMATION_DECODE = 2 * MAX_DECODE_ALLOC;

struct Thumbnail {
  ImageHandle image;
  bool animated = false;
};
struct ViewerImage {
  ImageHandle image;
  bool animated = false;
};
struct AvatarImages {
  ImageHandle small;
  ImageHandle large;
  bool animated = false;
};
struct AnimationFrame {
  ImageHandle image;
  std::chrono::nanoseconds delay{0};
};

using Frame = std::pair<DecodedImage, std::chrono::nanoseconds>;

std::optional<Thumbnail> decode_thumbnail(std::vector<std::uint8_t> bytes);
std::optional<ViewerImage> decode_viewer_image(std::vector<std::uint8_t> bytes);
std::optional<AvatarImages> decode_avatar(std::vector<std::uint8_t> bytes);

// Frames of an animation read from a disk cache, shaped for where they are shown
// and bounded by a pixel budget and MAX_FRAMES. None when nothing decodes.
std::optional<std::vector<Frame>> decode_thumbnail_frames(cache::DiskCache cache, std::string gif_key,
                                                          std::string webp_key);
std::optional<std::vector<Frame>> decode_viewer_frames(cache::DiskCache cache, std::string key);
std::optional<std::vector<Frame>> decode_avatar_frames(cache::DiskCache cache, std::string key,
                                                       std::uint32_t size, std::uint64_t budget);

// Where animation frames are shown: fitted into a box as fit_image does, or cut
// to a disc as crop_square does with the size.
struct FrameShape {
  enum class Kind : std::uint8_t { Fit, Square };
  Kind kind = Kind::Fit;
  std::uint32_t w = 0, h = 0;  // the box; the size twice for a square

  static FrameShape fit(std::uint32_t box_w, std::uint32_t box_h) { return {Kind::Fit, box_w, box_h}; }
  static FrameShape square(std::uint32_t size) { return {Kind::Square, size, size}; }
};

// Every frame of a GIF or WebP file (the full picture at each step) in the
// given shape, until the shaped pixels reach the budget, MAX_FRAMES are kept
// or the next frame would take the full-size bytes read past MAX_ANIMATION_DECODE.
// A frame that fails ends the list; none when no frame was kept. Each frame is
// what fit_image or crop_square makes of the full picture.
std::optional<std::vector<Frame>> decode_frames(std::span<const std::uint8_t> bytes, std::uint64_t budget,
                                                FrameShape shape);

// Frame delay from the reader's fraction of milliseconds: under 20 ms (or a zero
// denominator) becomes 100 ms.
std::chrono::nanoseconds frame_delay(std::uint32_t numerator, std::uint32_t denominator);

}  // namespace pilsar::media
