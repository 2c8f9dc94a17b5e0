#pragma once
// Pieces shared by the image sources of this module; not for other modules.
#include "media/image.hpp"

namespace pilsar::media::detail {

// One full picture of an animation and its delay as a fraction of milliseconds.
struct RawFrame {
  DecodedImage image;
  std::uint32_t delay_num = 0;
  std::uint32_t delay_den = 1;
};

class FrameReader {
 public:
  virtual ~FrameReader() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // The next frame; none at the end or on a damaged frame.
  virtual std::optional<RawFrame> next() = 0;
};

// A GIF or WebP frame reader, or null when the file is neither or will not open.
std::unique_ptr<FrameReader> open_frame_reader(std::span<const std::uint8_t> bytes);

bool within_limits(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel);
std::optional<std::uint8_t> exif_orientation(std::span<const std::uint8_t> tiff);
DecodedImage apply_orientation(DecodedImage image, std::uint8_t orientation);
std::expected<DecodedImage, ImageError> decode_png(std::span<const std::uint8_t> bytes);
std::expected<DecodedImage, ImageError> decode_jpeg(std::span<const std::uint8_t> bytes);

}  // namespace pilsar::media::detail
