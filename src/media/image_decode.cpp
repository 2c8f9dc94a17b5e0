// Decoders of the four picture kinds, all under MAX_IMAGE_SIDE and MAX_DECODE_ALLOC.
#include "media/image.hpp"
#include "media/image_internal.hpp"

#include "i18n/i18n.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <tuple>

namespace pilsar::media {

// Any value outside the four named kinds falls through the switch and is reported as "Jpeg".
const char* image_kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Jpeg: return "Jpeg";
    case ImageKind::Png: return "Png";
    case ImageKind::Gif: return "Gif";
    case ImageKind::Webp: return "Webp";
  }
  return "Jpeg";
}

// As with the name, a value outside the four kinds gets the JPEG extension.
const char* image_kind_extension(ImageKind kind) {
  switch (kind) {
    case ImageKind::Jpeg: return "jpg";
    case ImageKind::Png: return "png";
    case ImageKind::Gif: return "gif";
    case ImageKind::Webp: return "webp";
  }
  return "jpg";
}

// The handle owns the moved-in pixels as const, so every view sharing it sees the same unchanging
// picture.
ImageHandle make_handle(DecodedImage image) { return std::make_shared<const DecodedImage>(std::move(image)); }

// Only Unsupported and TooLarge get their own text; Damaged, and any kind value outside the three,
// gets the damaged message.
std::string upload_error_text(const ImageError& error) {
  switch (error.kind) {
    case ImageError::Kind::Unsupported:
      return tr("Only PNG, JPEG, GIF and WebP images", "Solo imágenes PNG, JPEG, GIF y WebP");
    case ImageError::Kind::TooLarge: {
      // The byte limit is shown in whole MiB, rounded to nearest: 10485760 gives 10, and 1572864
      // (1.5 MiB) rounds up to 2.
      const auto mb = static_cast<std::uint64_t>(std::round(static_cast<double>(error.limit) / 1048576.0));
      return trf("Too large: this channel accepts up to {} MB", "Muy grande: este canal acepta hasta {} MB", mb);
    }
    case ImageError::Kind::Damaged:
      break;
  }
  return tr("The image is damaged", "La imagen está dañada");
}

// Kind is judged only from the leading magic bytes, never from a name or a declared type, so a
// renamed file is still recognised.
std::optional<ImageKind> sniff_image_kind(std::span<const std::uint8_t> b) {
  auto starts = [&](std::size_t off, std::string_view s) {
    return b.size() >= off + s.size() && std::memcmp(b.data() + off, s.data(), s.size()) == 0;
  };
  // Three bytes is the shortest signature (JPEG's FF D8 FF); anything shorter matches nothing.
  if (b.size() < 3) return std::nullopt;
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageKind::Jpeg;
  if (starts(0, "\x89PNG\r\n\x1a\n")) return ImageKind::Png;
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return ImageKind::Gif;
  // A WebP file is a RIFF container: "RIFF", a four-byte size, then "WEBP" at offset 8, hence
  // twelve bytes at least.
  if (b.size() >= 12 && starts(0, "RIFF") && starts(8, "WEBP")) return ImageKind::Webp;
  return std::nullopt;
}

namespace detail {

// Sides and total are checked in 64 bits so the product cannot wrap; for example 16384 x 8192 at 4
// bytes is exactly 512 MiB and passes, while 16384 x 16384 at 4 bytes is 1 GiB and fails.
bool within_limits(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel) {
  return w <= MAX_IMAGE_SIDE && h <= MAX_IMAGE_SIDE && w * h * bytes_per_pixel <= MAX_DECODE_ALLOC;
}

// ---- EXIF orientation ------------------------------------------------------

std::optional<std::uint8_t> exif_orientation(std::span<const std::uint8_t> t) {
  // Reads a TIFF-structured EXIF block: two bytes of byte order, the magic 42, then the offset of
  // the first IFD; eight bytes is that header.
  if (t.size() < 8) return std::nullopt;
  bool le;
  if (t[0] == 'I' && t[1] == 'I') le = true;
  else if (t[0] == 'M' && t[1] == 'M') le = false;
  else return std::nullopt;
  // Both readers follow the order named by "II" (little-endian) or "MM" (big-endian); u32 is built
  // from two u16 halves in that same order.
  auto u16 = [&](std::size_t o) -> std::uint32_t {
    return le ? t[o] | (t[o + 1] << 8) : (t[o] << 8) | t[o + 1];
  };
  auto u32 = [&](std::size_t o) -> std::uint64_t {
    return le ? (std::uint64_t{u16(o + 2)} << 16) | u16(o) : (std::uint64_t{u16(o)} << 16) | u16(o + 2);
  };
  if (u16(2) != 42) return std::nullopt;
  // The IFD offset is counted from the start of the TIFF header, so a big-endian block "MM 00 2A
  // 00 00 00 08" puts the entry count at byte 8.
  const std::uint64_t ifd = u32(4);
  // Only the first IFD is searched; orientation stored in any later IFD is not found.
  if (ifd + 2 > t.size()) return std::nullopt;
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each IFD entry is 12 bytes (tag, type, count, value), so entry i starts 2 + 12 * i bytes
    // after the count.
    const std::uint64_t e = ifd + 2 + std::uint64_t{i} * 12;
    if (e + 12 > t.size()) return std::nullopt;
    // Tag 0x0112 is the EXIF Orientation tag; every other tag is stepped over.
    if (u16(e) != 0x0112) continue;
    // Orientation must be one SHORT (type 3, count 1); any other encoding is treated as absent,
    // not guessed at.
    if (u16(e + 2) != 3 || u32(e + 4) != 1) return std::nullopt;
    // A single SHORT sits in the first two bytes of the four-byte value field, read in the block's
    // byte order.
    const std::uint32_t v = u16(e + 8);
    if (v >= 1 && v <= 8) return static_cast<std::uint8_t>(v);
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Walks JPEG marker segments from just after the two-byte SOI marker until the first APP1 holding
// EXIF data.
std::optional<std::uint8_t> jpeg_orientation(std::span<const std::uint8_t> b) {
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return std::nullopt;
    const std::uint8_t m = b[pos + 1];
    // Extra 0xFF bytes are fill before a marker and are skipped one at a time.
    if (m == 0xFF) { ++pos; continue; }
    // Start of scan or end of image ends the search: EXIF metadata has to come before the
    // entropy-coded data.
    if (m == 0xDA || m == 0xD9) return std::nullopt;
    // TEM and the restart markers RST0 to RST7 carry no length field, so only their two marker
    // bytes are stepped over.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) { pos += 2; continue; }
    // The big-endian segment length counts its own two bytes, so the payload is len - 2 bytes
    // starting four bytes past the marker.
    const std::size_t len = (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    if (len < 2 || pos + 2 + len > b.size()) return std::nullopt;
    const auto payload = b.subspan(pos + 4, len - 2);
    if (m == 0xE1 && payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0)
      return exif_orientation(payload.subspan(6));
    pos += 2 + len;
  }
  return std::nullopt;
}

// PNG chunks follow the eight-byte signature; each is a four-byte length, a four-byte type, the
// data and a four-byte CRC, twelve bytes plus the data in all.
std::optional<std::uint8_t> png_orientation(std::span<const std::uint8_t> b) {
  std::size_t pos = 8;
  while (pos + 12 <= b.size()) {
    // The length is widened to 64 bits so that a huge value cannot wrap the bounds check that
    // follows.
    const std::uint64_t n = be32(b.data() + pos);
    if (pos + 12 + n > b.size()) return std::nullopt;
    const auto type = std::string_view(reinterpret_cast<const char*>(b.data() + pos + 4), 4);
    if (type == "eXIf") return exif_orientation(b.subspan(pos + 8, n));
    // Reaching IEND means the file has no eXIf chunk.
    if (type == "IEND") return std::nullopt;
    pos += 12 + n;
  }
  return std::nullopt;
}

// WebP chunks follow the twelve-byte RIFF header; each is a four-byte tag, a little-endian size
// and the payload.
std::optional<std::uint8_t> webp_orientation(std::span<const std::uint8_t> b) {
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::uint64_t n = le32(b.data() + pos + 4);
    if (pos + 8 + n > b.size()) return std::nullopt;
    if (std::memcmp(b.data() + pos, "EXIF", 4) == 0) {
      auto payload = b.subspan(pos + 8, n);
      // Some writers keep the JPEG-style "Exif\0\0" header.
      if (payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) payload = payload.subspan(6);
      return exif_orientation(payload);
    }
    // RIFF pads odd-sized payloads to an even length: a five-byte payload moves the position by 8
    // + 5 + 1 = 14.
    pos += 8 + n + (n & 1);
  }
  return std::nullopt;
}

}  // namespace

// Remaps every pixel into a new buffer for EXIF orientations 2 to 8; 1 and out-of-range values
// return the picture untouched. Expects pixels.size() to equal width * height * 4.
DecodedImage apply_orientation(DecodedImage img, std::uint8_t o) {
  if (o <= 1 || o > 8) return img;
  const std::uint32_t w = img.width, h = img.height;
  // Orientations 5 to 8 turn the picture a quarter, so width and height trade places; the pixel
  // count, and so the buffer size, stays the same.
  const bool swap = o >= 5;
  DecodedImage out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.pixels.resize(img.pixels.size());
  for (std::uint32_t sy = 0; sy < h; ++sy) {
    for (std::uint32_t sx = 0; sx < w; ++sx) {
      std::uint32_t dx = sx, dy = sy;
      switch (o) {
        case 2: dx = w - 1 - sx; break;
        case 3: dx = w - 1 - sx; dy = h - 1 - sy; break;
        case 4: dy = h - 1 - sy; break;
        case 5: dx = sy; dy = sx; break;
        // Orientation 6 turns the picture clockwise: in a 4 x 2 source, pixel (0,0) lands at (1,0)
        // in the 2 x 4 result, its top right corner.
        case 6: dx = h - 1 - sy; dy = sx; break;
        case 7: dx = h - 1 - sy; dy = w - 1 - sx; break;
        case 8: dx = sy; dy = w - 1 - sx; break;
      }
      std::memcpy(&out.pixels[(std::size_t{dy} * out.width + dx) * 4], &img.pixels[(std::size_t{sy} * w + sx) * 4], 4);
    }
  }
  return out;
}

// ---- PNG -------------------------------------------------------------------

namespace {

// The in-memory stream libpng reads from through png_read_mem; pos is how far it has read.
struct PngSource {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // A request past the end raises a libpng error, which png_fail turns into a jump back to
  // decode_png's setjmp.
  if (n > src->bytes.size() - src->pos) png_error(png, "truncated");
  std::memcpy(out, src->bytes.data() + src->pos, n);
  src->pos += n;
}

// Warnings are dropped so that recoverable problems do not stop the decode.
void png_quiet_warning(png_structp, png_const_charp) {}
// libpng requires that its error handler never returns, so it jumps straight to the setjmp point
// in decode_png.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

}  // namespace

// Sets up libpng with the fixed limits and turns every supported PNG layout into 8-bit RGBA; any
// libpng error or failed check returns Damaged.
std::expected<DecodedImage, ImageError> decode_png(std::span<const std::uint8_t> bytes) {
  PngSource src{bytes};
  DecodedImage img;
  std::vector<png_bytep> rows;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet_warning);
  if (png == nullptr) return std::unexpected(ImageError::damaged());
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(ImageError::damaged());
  }
  // Every later png_error lands here, and both libpng structures are freed before returning.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(ImageError::damaged());
  }
  // libpng itself rejects a header whose sides exceed MAX_IMAGE_SIDE, before any pixel memory is
  // allocated.
  png_set_user_limits(png, MAX_IMAGE_SIDE, MAX_IMAGE_SIDE);
  png_set_chunk_malloc_max(png, MAX_DECODE_ALLOC);
  // A text or profile chunk over the limit is only a warning to libpng, which
  // then allocates its announced length anyway; none of the chunks past the
  // five the picture needs change the pixels, so they are skipped unread.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_read_fn(png, &src, png_read_mem);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // Beyond the per-side limit, the full RGBA buffer must also stay within MAX_DECODE_ALLOC.
  if (!within_limits(w, h, 4)) png_error(png, "limits");
  const int color = png_get_color_type(png, info);
  // Palette, low-bit gray and tRNS transparency expand to 8-bit channels with alpha, and 16-bit
  // samples are scaled down to 8.
  png_set_expand(png);
  png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // An opaque alpha byte is added only when neither an alpha channel nor tRNS supplies one, so
  // every path ends at four channels.
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  // With interlace handling turned on, png_read_image performs all seven Adam7 passes itself.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // After the transforms every row must be exactly width * 4 bytes; any other layout is rejected
  // instead of overrunning the buffer.
  if (png_get_rowbytes(png, info) != std::size_t{w} * 4) png_error(png, "layout");
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t{w} * h * 4);
  rows.resize(h);
  // The row pointers point straight into img.pixels, so libpng writes the final RGBA in place with
  // no copy.
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = img.pixels.data() + std::size_t{y} * w * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

// ---- JPEG ------------------------------------------------------------------

namespace {

// mgr must stay the first member so that the error-manager pointer libjpeg hands back can be cast
// to the whole JpegErr.
struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }

// Corrupt-data warnings are tolerated, but a file that ends early is damaged.
void jpeg_message(j_common_ptr c, int level) {
  // Level -1 is a warning; only the premature-end warning is made fatal, and every other warning
  // or trace message is ignored.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

// Reads the header, lets pick choose the DCT scale from the stored size, decodes.
template <class Pick>
std::expected<DecodedImage, ImageError> read_jpeg(std::span<const std::uint8_t> bytes, Pick pick) {
  jpeg_decompress_struct cinfo{};
  JpegErr err{};
  DecodedImage img;
  std::vector<std::uint8_t> row;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_message;
  // Every jpeg_fail jumps here, and the decompressor is destroyed before Damaged is returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(ImageError::damaged());
  }
  jpeg_create_decompress(&cinfo);
  // libjpeg's memory manager is capped at the same allocation limit as the other decoders.
  cinfo.mem->max_memory_to_use = static_cast<long>(MAX_DECODE_ALLOC);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // The stored size is checked at 4 bytes per pixel before any scaling is chosen or pixels
  // allocated.
  if (!within_limits(cinfo.image_width, cinfo.image_height, 4)) jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo));
  // pick runs after the header is read and before decompression starts, the only point where
  // libjpeg accepts a scale change.
  pick(cinfo);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // CMYK and YCCK files are decoded as four-channel CMYK and converted below; all others come out
  // as RGBA through the libjpeg-turbo extension JCS_EXT_RGBA.
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const std::uint32_t w = cinfo.output_width, h = cinfo.output_height;
  // Both colour paths must yield four components per pixel to match the RGBA buffer.
  if (cinfo.output_components != 4) jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo));
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t{w} * h * 4);
  // One scanline at a time is written straight into its row of the output buffer.
  while (cinfo.output_scanline < h) {
    JSAMPROW dst = img.pixels.data() + std::size_t{cinfo.output_scanline} * w * 4;
    jpeg_read_scanlines(&cinfo, &dst, 1);
  }
  if (cmyk) {
    // Adobe writes inverted CMYK; the common case for CMYK JPEGs.
    const bool inverted = cinfo.saw_Adobe_marker;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
      std::uint32_t c = img.pixels[i], m = img.pixels[i + 1], y = img.pixels[i + 2], k = img.pixels[i + 3];
      // Plain CMYK is inverted first, so both cases share one formula: with no ink at all (c = 0,
      // k = 0 before inversion) red becomes 255 * 255 / 255 = 255.
      if (!inverted) { c = 255 - c; m = 255 - m; y = 255 - y; k = 255 - k; }
      img.pixels[i] = static_cast<std::uint8_t>(c * k / 255);
      img.pixels[i + 1] = static_cast<std::uint8_t>(m * k / 255);
      img.pixels[i + 2] = static_cast<std::uint8_t>(y * k / 255);
      img.pixels[i + 3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return img;
}

}  // namespace

// Full-size decode: the pick callback leaves libjpeg's scale unchanged.
std::expected<DecodedImage, ImageError> decode_jpeg(std::span<const std::uint8_t> bytes) {
  return read_jpeg(bytes, [](jpeg_decompress_struct&) {});
}

// Decodes a JPEG at a reduced DCT scale that still covers the fitted size, turns it upright and
// scales it to exactly the fit_size result for the box.
std::expected<DecodedImage, ImageError> decode_jpeg_fitted(std::span<const std::uint8_t> bytes,
                                                           std::uint32_t box_w, std::uint32_t box_h) {
  // Orientation is read first because the box applies to the upright picture: for orientations 5
  // to 8 the stored sides are swapped before fitting.
  const std::uint8_t o = jpeg_orientation(bytes).value_or(1);
  const bool turned = o >= 5;
  std::uint32_t tw = 0, th = 0;
  auto img = read_jpeg(bytes, [&](jpeg_decompress_struct& c) {
    const std::uint32_t w = c.image_width, h = c.image_height;
    std::tie(tw, th) = turned ? fit_size(h, w, box_w, box_h) : fit_size(w, h, box_w, box_h);
    // need_w and need_h are the fitted sides expressed in stored orientation, which is what the
    // scaled decode must cover.
    const std::uint32_t need_w = turned ? th : tw, need_h = turned ? tw : th;
    // libjpeg rounds the scaled sides up.
    for (const unsigned d : {8u, 4u, 2u})
      if ((w + d - 1) / d >= need_w && (h + d - 1) / d >= need_h) {
        c.scale_num = 1;
        c.scale_denom = d;
        // The picture is filtered down afterwards: the smoother chroma is not worth its time.
        c.do_fancy_upsampling = FALSE;
        break;
      }
  });
  if (!img) return img;
  DecodedImage up = apply_orientation(std::move(*img), o);
  // The final resample is skipped when the scaled, turned picture already has the target size.
  if (up.width == tw && up.height == th) return up;
  return resample(up, tw, th);
}

// ---- GIF -------------------------------------------------------------------

namespace {

struct GifSource {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

// Copies up to n bytes and returns the count copied, which is zero once the buffer is exhausted.
int gif_read_mem(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->bytes.size() - src->pos);
  std::memcpy(out, src->bytes.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

// Reads a GIF frame by frame into one persistent canvas, applying each frame's disposal only when
// the next frame is requested.
class GifReader final : public FrameReader {
 public:
  ~GifReader() override {
    if (gif_ != nullptr) {
      int err = 0;
      DGifCloseFile(gif_, &err);
    }
  }

  bool open(std::span<const std::uint8_t> bytes) {
    src_.bytes = bytes;
    int err = 0;
    gif_ = DGifOpen(&src_, gif_read_mem, &err);
    if (gif_ == nullptr) return false;
    w_ = static_cast<std::uint32_t>(std::max(gif_->SWidth, 0));
    h_ = static_cast<std::uint32_t>(std::max(gif_->SHeight, 0));
    // The canvas and the copy handed out for each frame both count.
    if (w_ == 0 || h_ == 0 || !within_limits(w_, h_, 8)) return false;
    canvas_.width = w_;
    canvas_.height = h_;
    // The canvas starts fully transparent: RGBA all zero.
    canvas_.pixels.assign(std::size_t{w_} * h_ * 4, 0);
    return true;
  }

  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }

  std::optional<RawFrame> next() override {
    if (done_) return std::nullopt;
    // The last frame handed out was the canvas itself: dispose of it only now.
    const PixelRect changed = shown_ ? prepare_next(*shown_) : PixelRect{};
    shown_.reset();
    // Control settings reset before each frame, so a frame with no graphics control extension gets
    // no delay, no transparency and unspecified disposal.
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    for (;;) {
      GifRecordType type;
      if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return fail();
      if (type == TERMINATE_RECORD_TYPE) {
        done_ = true;
        return std::nullopt;
      }
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(gif_, &code, &ext) == GIF_ERROR) return fail();
        if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4)
          DGifExtensionToGCB(ext[0], ext + 1, &gcb);
        // All sub-blocks of every extension are consumed, including ones not understood, so that
        // the next record read starts in the right place.
        while (ext != nullptr)
          if (DGifGetExtensionNext(gif_, &ext) == GIF_ERROR) return fail();
        continue;
      }
      if (type != IMAGE_DESC_RECORD_TYPE) continue;
      if (DGifGetImageDesc(gif_) == GIF_ERROR) return fail();
      if (!draw(gcb)) return fail();
      shown_ = gcb;
      // GIF delays are in hundredths of a second; times ten gives milliseconds over 1, so
      // DelayTime 7 becomes 70 ms.
      return RawFrame{canvas_, static_cast<std::uint32_t>(std::max(gcb.DelayTime, 0)) * 10, 1,
                      changed.joined(frame_rect())};
    }
  }

 private:
  // Marks the stream finished, so later next() calls return nothing straight away.
  std::optional<RawFrame> fail() {
    done_ = true;
    failed_ = true;
    return std::nullopt;
  }

  // Undo what the previous frame asked to be undone, then paint this frame.
  bool draw(const GraphicsControlBlock& gcb) {
    const GifImageDesc& d = gif_->Image;
    // Empty frames, sides over MAX_IMAGE_SIDE and negative offsets are rejected; frames reaching
    // past the canvas are clipped while painting.
    if (d.Width <= 0 || d.Height <= 0 || static_cast<std::uint32_t>(d.Width) > MAX_IMAGE_SIDE ||
        static_cast<std::uint32_t>(d.Height) > MAX_IMAGE_SIDE || d.Left < 0 || d.Top < 0)
      return false;
    // A frame's local colour table takes precedence over the global one; having neither is a
    // failure.
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif_->SColorMap;
    if (map == nullptr) return false;
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      if (!within_limits(w_, h_, 12)) return false;  // a third canvas to restore from
      // The canvas is saved before painting, so that prepare_next can restore it once this frame
      // has been shown.
      saved_ = canvas_.pixels;
    }
    const std::uint32_t fw = static_cast<std::uint32_t>(d.Width), fh = static_cast<std::uint32_t>(d.Height);
    line_.resize(fw);
    // Interlaced rows arrive in four passes.
    static constexpr int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    auto paint = [&](std::uint32_t row) {
      const std::uint64_t y = std::uint64_t{static_cast<std::uint32_t>(d.Top)} + row;
      if (y >= h_) return;
      for (std::uint32_t x = 0; x < fw; ++x) {
        const std::uint64_t cx = std::uint64_t{static_cast<std::uint32_t>(d.Left)} + x;
        if (cx >= w_) break;
        const int idx = line_[x];
        // Transparent and out-of-range indices leave the pixel below unchanged, so earlier frames
        // show through.
        if (idx == gcb.TransparentColor || idx >= map->ColorCount) continue;
        std::uint8_t* p = &canvas_.pixels[(y * w_ + cx) * 4];
        p[0] = map->Colors[idx].Red;
        p[1] = map->Colors[idx].Green;
        p[2] = map->Colors[idx].Blue;
        p[3] = 255;
      }
    };
    if (d.Interlace) {
      for (int pass = 0; pass < 4; ++pass)
        for (std::uint32_t row = offsets[pass]; row < fh; row += steps[pass]) {
          if (DGifGetLine(gif_, line_.data(), static_cast<int>(fw)) == GIF_ERROR) return false;
          paint(row);
        }
    } else {
      for (std::uint32_t row = 0; row < fh; ++row) {
        if (DGifGetLine(gif_, line_.data(), static_cast<int>(fw)) == GIF_ERROR) return false;
        paint(row);
      }
    }
    return true;
  }

  // The part of the canvas the current frame's descriptor covers.
  PixelRect frame_rect() const {
    const GifImageDesc& d = gif_->Image;
    return PixelRect{static_cast<std::uint32_t>(d.Left), static_cast<std::uint32_t>(d.Top),
                     static_cast<std::uint32_t>(d.Width), static_cast<std::uint32_t>(d.Height)}
        .clipped({0, 0, w_, h_});
  }

  // Disposes of the frame shown last; returns the part of the canvas that changed.
  PixelRect prepare_next(const GraphicsControlBlock& gcb) {
    const PixelRect r = frame_rect();
    // Disposal to background clears the frame's area to fully transparent, not to the GIF
    // background colour.
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
      for (std::uint64_t y = r.y; y < std::uint64_t{r.y} + r.h; ++y)
        std::memset(&canvas_.pixels[(y * w_ + r.x) * 4], 0, std::size_t{r.w} * 4);
      return r;
    }
    if (gcb.DisposalMode == DISPOSE_PREVIOUS && !saved_.empty()) {
      // What was saved differs from the canvas only where that frame painted.
      canvas_.pixels.swap(saved_);
      saved_.clear();
      return r;
    }
    // For no disposal or unspecified disposal the canvas carries over as it is, and nothing
    // changed.
    return {};
  }

  GifSource src_;
  GifFileType* gif_ = nullptr;
  std::uint32_t w_ = 0, h_ = 0;
  DecodedImage canvas_;
  std::vector<std::uint8_t> saved_;
  std::vector<GifPixelType> line_;
  // Control settings of the frame last returned, kept because its disposal runs only on the next
  // call.
  std::optional<GraphicsControlBlock> shown_;
  bool done_ = false;
  bool failed_ = false;
};

// ---- WebP ------------------------------------------------------------------

class WebpReader final : public FrameReader {
 public:
  ~WebpReader() override {
    if (dec_ != nullptr) WebPAnimDecoderDelete(dec_);
  }

  // The header is checked first, at 8 bytes per pixel for the decoder's canvas plus the copy in
  // frame_, before a decoder is created.
  bool open(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) return false;
    if (f.width <= 0 || f.height <= 0 || !within_limits(f.width, f.height, 8)) return false;
    WebPAnimDecoderOptions opts;
    if (!WebPAnimDecoderOptionsInit(&opts)) return false;
    opts.color_mode = MODE_RGBA;
    // Decoding stays on the calling thread.
    opts.use_threads = 0;
    data_.bytes = bytes.data();
    data_.size = bytes.size();
    dec_ = WebPAnimDecoderNew(&data_, &opts);
    if (dec_ == nullptr) return false;
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(dec_, &info)) return false;
    w_ = info.canvas_width;
    h_ = info.canvas_height;
    // The animation canvas size is checked again, as it is the size every frame buffer takes.
    return w_ > 0 && h_ > 0 && w_ <= MAX_IMAGE_SIDE && h_ <= MAX_IMAGE_SIDE;
  }

  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }

  std::optional<RawFrame> next() override {
    if (!WebPAnimDecoderHasMoreFrames(dec_)) return std::nullopt;
    std::uint8_t* buf = nullptr;
    int ts = 0;
    if (!WebPAnimDecoderGetNext(dec_, &buf, &ts)) return std::nullopt;
    // The first frame counts as wholly changed, since there is nothing to compare it with.
    const PixelRect changed = frame_.pixels.empty() ? PixelRect{0, 0, w_, h_} : changed_since(buf);
    frame_.width = w_;
    frame_.height = h_;
    frame_.pixels.assign(buf, buf + std::size_t{w_} * h_ * 4);
    // libwebp timestamps are cumulative end times: 100 then 250 give durations of 100 and 150 ms.
    const int duration = std::max(ts - last_ts_, 0);
    last_ts_ = ts;
    return RawFrame{frame_, static_cast<std::uint32_t>(duration), 1, changed};
  }

 private:
  // The decoder hands out whole canvases: the bounds of the pixels that differ
  // from the last one.
  PixelRect changed_since(const std::uint8_t* buf) const {
    const std::size_t row = std::size_t{w_} * 4;
    auto differs = [&](std::uint32_t y) { return std::memcmp(buf + y * row, &frame_.pixels[y * row], row) != 0; };
    std::uint32_t top = 0, bottom = h_;
    while (top < h_ && !differs(top)) ++top;
    // Identical canvases yield an empty rectangle; otherwise at least one differing row exists,
    // which ends the bottom scan.
    if (top == h_) return {};
    while (!differs(bottom - 1)) --bottom;
    std::uint32_t left = w_, right = 0;
    for (std::uint32_t y = top; y < bottom; ++y) {
      const std::uint8_t* a = buf + y * row;
      const std::uint8_t* b = &frame_.pixels[y * row];
      std::uint32_t x = 0;
      while (x < left && std::memcmp(a + x * 4, b + x * 4, 4) == 0) ++x;
      left = std::min(left, x);
      x = w_;
      while (x > right && std::memcmp(a + (x - 1) * 4, b + (x - 1) * 4, 4) == 0) --x;
      right = std::max(right, x);
    }
    return {left, top, right - left, bottom - top};
  }

  // data_ points into the caller's bytes rather than copying them, so those bytes must outlive the
  // reader.
  WebPData data_{};
  WebPAnimDecoder* dec_ = nullptr;
  std::uint32_t w_ = 0, h_ = 0;
  DecodedImage frame_;
  // End timestamp of the last frame, in milliseconds, from which the next duration is taken.
  int last_ts_ = 0;
};

// Decodes one RGBA picture at 4 bytes per pixel; an animated file yields its first fully composed
// frame through WebpReader.
std::expected<DecodedImage, ImageError> decode_webp_still(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) return std::unexpected(ImageError::damaged());
  if (f.width <= 0 || f.height <= 0 || !within_limits(f.width, f.height, 4))
    return std::unexpected(ImageError::damaged());
  if (f.has_animation) {
    WebpReader reader;
    if (!reader.open(bytes)) return std::unexpected(ImageError::damaged());
    auto first = reader.next();
    if (!first) return std::unexpected(ImageError::damaged());
    return first->image;
  }
  DecodedImage img;
  img.width = static_cast<std::uint32_t>(f.width);
  img.height = static_cast<std::uint32_t>(f.height);
  img.pixels.resize(img.byte_len());
  // The stride is width * 4, matching the unpadded RGBA layout of DecodedImage.
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), f.width * 4) == nullptr)
    return std::unexpected(ImageError::damaged());
  return img;
}

}  // namespace

// Only GIF and WebP get a frame reader; any other kind, or a reader that fails to open, gives
// null.
std::unique_ptr<FrameReader> open_frame_reader(std::span<const std::uint8_t> bytes) {
  const auto kind = sniff_image_kind(bytes);
  if (kind == ImageKind::Gif) {
    auto r = std::make_unique<GifReader>();
    if (r->open(bytes)) return r;
  } else if (kind == ImageKind::Webp) {
    auto r = std::make_unique<WebpReader>();
    if (r->open(bytes)) return r;
  }
  return nullptr;
}

}  // namespace detail

std::optional<std::uint8_t> image_orientation(std::span<const std::uint8_t> bytes) {
  // Unrecognised bytes take the GIF branch, which reports no orientation, as GIF has none to read.
  switch (sniff_image_kind(bytes).value_or(ImageKind::Gif)) {
    case ImageKind::Jpeg: return detail::jpeg_orientation(bytes);
    case ImageKind::Png: return detail::png_orientation(bytes);
    case ImageKind::Webp: return detail::webp_orientation(bytes);
    case ImageKind::Gif: break;
  }
  return std::nullopt;
}

// WebP is judged by its header's animation flag; a GIF is animated only when a second frame
// actually decodes.
bool is_animated(std::span<const std::uint8_t> bytes) {
  const auto kind = sniff_image_kind(bytes);
  if (kind == ImageKind::Webp) {
    WebPBitstreamFeatures f;
    return WebPGetFeatures(bytes.data(), bytes.size(), &f) == VP8_STATUS_OK && f.has_animation;
  }
  if (kind != ImageKind::Gif) return false;
  auto reader = detail::open_frame_reader(bytes);
  return reader && reader->next() && reader->next();
}

namespace {

// The first frame, upright; a GIF's reader is handed back open after it.
std::expected<DecodedImage, ImageError> first_frame(std::span<const std::uint8_t> bytes,
                                                    std::unique_ptr<detail::FrameReader>& gif_reader) {
  // Kind sniffing decides the decoder; bytes matching no signature are Unsupported instead of
  // Damaged.
  const auto kind = sniff_image_kind(bytes);
  if (!kind) return std::unexpected(ImageError::unsupported());
  std::expected<DecodedImage, ImageError> img = std::unexpected(ImageError::damaged());
  switch (*kind) {
    case ImageKind::Png: img = detail::decode_png(bytes); break;
    case ImageKind::Jpeg: img = detail::decode_jpeg(bytes); break;
    case ImageKind::Webp: img = detail::decode_webp_still(bytes); break;
    case ImageKind::Gif: {
      gif_reader = detail::open_frame_reader(bytes);
      if (!gif_reader) break;
      auto first = gif_reader->next();
      // For a GIF, the first frame is read off the reader, which stays open in gif_reader for the
      // caller.
      if (first) img = first->image;
      break;
    }
  }
  // Every decoder's output must match width * height * 4 before it is trusted as RGBA.
  if (!img || img->pixels.size() != img->byte_len()) return std::unexpected(ImageError::damaged());
  // Orientation is applied after decoding for every kind; GIFs carry none, so they pass through
  // unchanged.
  if (const auto o = image_orientation(bytes)) return detail::apply_orientation(std::move(*img), *o);
  return img;
}

}  // namespace

std::expected<DecodedImage, ImageError> decode_image_limited(std::span<const std::uint8_t> bytes) {
  // The GIF reader is only needed by first_frame and is discarded along with the extra frames.
  std::unique_ptr<detail::FrameReader> gif_reader;
  return first_frame(bytes, gif_reader);
}

namespace detail {

// Returns the upright first frame together with whether the file animates.
std::expected<std::pair<DecodedImage, bool>, ImageError> decode_first_frame(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<FrameReader> gif_reader;
  auto img = first_frame(bytes, gif_reader);
  if (!img) return std::unexpected(img.error());
  // A GIF is animated when a second frame decodes: read on rather than start over.
  const bool animated = gif_reader ? gif_reader->next().has_value() : is_animated(bytes);
  return std::pair{std::move(*img), animated};
}

}  // namespace detail

}  // namespace pilsar::media
