#pragma once
// Pieces shared by the image sources of this module; not for other modules.
#include "media/image.hpp"

namespace pilsar::media::detail {

// One full picture of an animation and its delay as a fraction of milliseconds.
// The picture is the reader's own canvas: valid until its next call.
struct RawFrame {
  const DecodedImage& image;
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
// A JPEG upright and fitted into the box, decoded at the smallest DCT scale
// (down to 1/8) that still covers the fitted size; the size is fit_image's.
std::expected<DecodedImage, ImageError> decode_jpeg_fitted(std::span<const std::uint8_t> bytes,
                                                           std::uint32_t box_w, std::uint32_t box_h);
// The first frame, upright, and whether a second one decodes, from one reader.
std::expected<std::pair<DecodedImage, bool>, ImageError> decode_first_frame(std::span<const std::uint8_t> bytes);
// Triangle-filter resampling to exactly tw x th.
DecodedImage resample(const DecodedImage& src, std::uint32_t tw, std::uint32_t th);

}  // namespace pilsar::media::detail
