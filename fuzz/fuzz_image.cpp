// Picture files from other people: every decoder, the EXIF orientation walk,
// the animation readers, the thumbnail path and the upload metadata strippers.
#include <webp/decode.h>

#include <algorithm>
#include <cstdlib>

#include "media/image.hpp"
#include "media/image_internal.hpp"
#include "media/prepare.hpp"

using namespace pilsar::media;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_image(const DecodedImage& img) {
  check(img.pixels.size() == img.byte_len());
  check(img.width <= MAX_IMAGE_SIDE && img.height <= MAX_IMAGE_SIDE);
}

std::uint64_t be16(const std::uint8_t* p) { return (std::uint64_t{p[0]} << 8) | p[1]; }
std::uint64_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint64_t le16(const std::uint8_t* p) { return (std::uint64_t{p[1]} << 8) | p[0]; }

// The picture size the header announces, as read before any decoder runs;
// zero when not found.
std::uint64_t announced_pixels(std::span<const std::uint8_t> b, ImageKind kind) {
  switch (kind) {
    case ImageKind::Png:
      return b.size() >= 24 ? be32(&b[16]) * be32(&b[20]) : 0;
    case ImageKind::Gif:
      return b.size() >= 10 ? le16(&b[6]) * le16(&b[8]) : 0;
    case ImageKind::Webp: {
      WebPBitstreamFeatures f;
      if (WebPGetFeatures(b.data(), b.size(), &f) != VP8_STATUS_OK) return 0;
      return std::uint64_t(std::max(f.width, 0)) * std::uint64_t(std::max(f.height, 0));
    }
    case ImageKind::Jpeg:
      for (std::size_t pos = 2; pos + 9 <= b.size();) {
        if (b[pos] != 0xFF) return 0;
        const std::uint8_t m = b[pos + 1];
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
          return be16(&b[pos + 5]) * be16(&b[pos + 7]);
        pos += 2 + be16(&b[pos + 2]);
      }
      return 0;
  }
  return 0;
}

// Pictures past this size but within the decoders' limits are decoded at full
// cost in the tests; here they would only slow every run without new paths.
constexpr std::uint64_t MAX_FUZZ_PIXELS = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  // The TIFF walk on its own, then as found in each container.
  if (const auto o = detail::exif_orientation(in)) check(*o >= 1 && *o <= 8);
  if (const auto o = image_orientation(in)) check(*o >= 1 && *o <= 8);
  const auto kind = sniff_image_kind(in);
  if (!kind) return 0;

  if (*kind == ImageKind::Png) (void)strip_png_metadata(in);
  if (*kind == ImageKind::Jpeg) (void)strip_jpeg_metadata(in);
  const std::uint64_t announced = announced_pixels(in, *kind);
  if (announced > MAX_FUZZ_PIXELS && announced <= std::uint64_t{MAX_IMAGE_SIDE} * MAX_IMAGE_SIDE) return 0;

  auto full = decode_image_limited(in);
  if (full) {
    check_image(*full);
    check_image(crop_square(*full, AVATAR_SMALL));
  }
  // The shown thumbnail has the size of the full picture fitted into the box.
  auto thumb = decode_thumbnail(std::vector<std::uint8_t>(in.begin(), in.end()));
  check(thumb.has_value() == full.has_value());
  if (thumb && full) {
    const DecodedImage& t = *thumb->image;
    check_image(t);
    const auto [w, h] = fit_size(full->width, full->height, THUMB_W, THUMB_H);
    check(t.width == w && t.height == h);
  }

  if (*kind == ImageKind::Gif || *kind == ImageKind::Webp) {
    auto frames = decode_frames(in, THUMB_FRAME_BUDGET, FrameShape::fit(THUMB_W, THUMB_H));
    if (frames) {
      check(!frames->empty() && frames->size() <= MAX_FRAMES);
      // Scaling only what changed must give what scaling each whole picture gives.
      auto reader = detail::open_frame_reader(in);
      check(reader != nullptr);
      for (const auto& [img, delay] : *frames) {
        check_image(img);
        check(img.width <= THUMB_W && img.height <= THUMB_H && delay.count() > 0);
        const auto raw = reader->next();
        check(raw.has_value());
        check_image(raw->image);
        check(fit_image(raw->image, THUMB_W, THUMB_H).pixels == img.pixels);
      }
    }
  }
  return 0;
}
