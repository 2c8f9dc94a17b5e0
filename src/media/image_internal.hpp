#pragma once
// Pieces shared by the image sources of this module; not for other modules.
#include "media/image.hpp"

namespace pilsar::media::detail {

// Pixels [x, x + w) x [y, y + h) of a picture.
struct PixelRect {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;

  bool empty() const { return w == 0 || h == 0; }
  // The smallest rectangle holding both.
  PixelRect joined(const PixelRect& o) const;
  PixelRect clipped(const PixelRect& o) const;
};

// One full picture of an animation and its delay as a fraction of milliseconds.
// The picture is the reader's own canvas: valid until its next call. Outside
// `changed` it is the same as the reader's previous picture (a transparent
// canvas before the first).
struct RawFrame {
  const DecodedImage& image;
  std::uint32_t delay_num = 0;
  std::uint32_t delay_den = 1;
  PixelRect changed;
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

// The filter taps of one axis: per target pixel its first source pixel, how
// many follow and their normalised weights.
struct Taps {
  std::uint32_t span = 0;  // the most taps of any target pixel
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  // Tap k of target pixel i at [i * span + k], 0 from its count on.
  std::vector<float> weights;
};
Taps make_taps(std::uint32_t src, std::uint32_t dst);

// The shaped picture of a canvas that changes in places from frame to frame.
// An update computes again only the target pixels whose filter reaches a
// changed canvas pixel, each with the same taps in the same order as a scaling
// of the whole canvas, so the picture is the one fit_image or crop_square
// makes of the whole canvas, whatever part changed.
class ShapedCanvas {
 public:
  ShapedCanvas(std::uint32_t canvas_w, std::uint32_t canvas_h, FrameShape shape);
  void update(const DecodedImage& canvas, PixelRect changed);
  const DecodedImage& image() const { return out_; }

 private:
  PixelRect window_;  // the part of the canvas that is shaped
  bool same_size_ = false;
  bool disc_ = false;
  Taps hx_, vy_;
  DecodedImage out_;
};

}  // namespace pilsar::media::detail
