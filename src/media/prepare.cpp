/*
 * Turns a picked image into bytes for upload under a byte limit. attach_image_task reads a file in
 * chunks or takes the given bytes, hands them to prepare_upload_image, then decodes the result
 * again for a square preview. prepare_upload_image passes an animated GIF through unchanged; any
 * other picture is decoded and re-encoded at falling sizes, as JPEG when fully opaque and PNG
 * otherwise, unless the original file with its metadata stripped is no larger. Both encoders write
 * into a vector and turn library errors into a longjmp back to their own setjmp.
 */
#include "media/prepare.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <fstream>

namespace pilsar::media {
namespace {

struct Step {
  std::uint32_t side;
  int quality;
};
// Tried in order: the bound on each side for fit_image, and the JPEG quality, which PNG ignores.
constexpr Step STEPS[] = {{2048, 80}, {1600, 72}, {1200, 65}, {800, 60}};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// mgr comes first, so the jpeg_error_mgr pointer libjpeg hands back can be cast to the whole
// struct to reach jump.
struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }

void png_write_mem(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void png_flush_mem(png_structp) {}
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

}  // namespace

// Copies the 8 signature bytes unchecked, then whole chunks (length, type, data, CRC), so a chunk
// spans its length plus 12: an IHDR of length 13 at offset 8 ends at 33. Null on a truncated chunk
// or when no IEND comes.
std::optional<std::vector<std::uint8_t>> strip_png_metadata(std::span<const std::uint8_t> b) {
  static constexpr std::string_view dropped[] = {"eXIf", "iTXt", "zTXt", "tEXt", "tIME"};
  if (b.size() < 8) return std::nullopt;
  std::vector<std::uint8_t> out(b.begin(), b.begin() + 8);
  std::size_t pos = 8;
  for (;;) {
    if (pos >= b.size() || b.size() - pos < 4) return std::nullopt;
    // In 64 bits so a huge length cannot wrap; end is at least pos + 12, so the next check also
    // covers the type bytes.
    const std::uint64_t end = pos + std::uint64_t{be32(b.data() + pos)} + 12;
    if (end > b.size()) return std::nullopt;
    const auto type = std::string_view(reinterpret_cast<const char*>(b.data() + pos + 4), 4);
    if (std::ranges::find(dropped, type) == std::end(dropped)) out.insert(out.end(), b.begin() + pos, b.begin() + end);
    if (type == "IEND") return out;
    pos = end;
  }
}

// Keeps SOI, then copies segments up to SOS and everything from SOS on untouched. Dropped are
// APP1, APP3 to APP13, APP15, comments and any APP2 that is not an ICC profile; APP0, APP14 and
// other segments stay.
std::optional<std::vector<std::uint8_t>> strip_jpeg_metadata(std::span<const std::uint8_t> b) {
  if (b.size() <= 2) return std::nullopt;
  std::vector<std::uint8_t> out{0xFF, 0xD8};
  std::size_t pos = 2;
  for (;;) {
    if (pos >= b.size() || b[pos] != 0xFF || pos + 1 >= b.size()) return std::nullopt;
    const std::uint8_t m = b[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    // EOI, TEM or a restart marker before the scan means a broken file.
    if (m == 0xD9 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) return std::nullopt;
    if (m == 0xDA) {
      out.insert(out.end(), b.begin() + pos, b.end());
      return out;
    }
    if (pos + 3 >= b.size()) return std::nullopt;
    const std::size_t len = (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    if (len < 2) return std::nullopt;
    const std::size_t end = pos + 2 + len;
    if (end > b.size()) return std::nullopt;
    // len >= 14 makes sure the 12-byte identifier lies inside the segment.
    const bool icc = m == 0xE2 && len >= 14 && std::memcmp(b.data() + pos + 4, "ICC_PROFILE\0", 12) == 0;
    const bool drop = m == 0xE1 || (m >= 0xE3 && m <= 0xED) || m == 0xEF || m == 0xFE || (m == 0xE2 && !icc);
    if (!drop) out.insert(out.end(), b.begin() + pos, b.begin() + end);
    pos = end;
  }
}

namespace {

// Compressed bytes go straight into a vector: libjpeg's own memory destination
// swaps its buffer as it grows, so an error path could not tell what to free.
struct VectorDest {
  // First member, so of() can cast cinfo's dest back to the whole struct.
  jpeg_destination_mgr mgr;
  std::vector<std::uint8_t>* out;
  static constexpr std::size_t STEP = 64 * 1024;

  static VectorDest* of(j_compress_ptr c) { return reinterpret_cast<VectorDest*>(c->dest); }
  static void init(j_compress_ptr c) {
    auto* d = of(c);
    d->out->resize(STEP);
    d->mgr.next_output_byte = d->out->data();
    d->mgr.free_in_buffer = d->out->size();
  }
  // Called only with the whole buffer used, so used is its size; it grows by at least 64 KiB or by
  // half (64, 128, 192, 288 KiB), and the pointer is taken again because resize may move the data.
  static boolean empty(j_compress_ptr c) {
    auto* d = of(c);
    const std::size_t used = d->out->size();  // the whole buffer was filled
    d->out->resize(used + std::max(STEP, used / 2));
    d->mgr.next_output_byte = d->out->data() + used;
    d->mgr.free_in_buffer = d->out->size() - used;
    return TRUE;
  }
  static void term(j_compress_ptr c) {
    auto* d = of(c);
    d->out->resize(d->out->size() - d->mgr.free_in_buffer);
  }
};

}  // namespace

// Null on an empty picture, a pixel buffer not exactly byte_len long, or any libjpeg error; alpha
// is read but not encoded.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const DecodedImage& image, int quality) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != image.byte_len()) return std::nullopt;
  jpeg_compress_struct cinfo{};
  JpegErr err{};
  std::vector<std::uint8_t> out;
  VectorDest dest{};
  dest.out = &out;
  dest.mgr.init_destination = VectorDest::init;
  dest.mgr.empty_output_buffer = VectorDest::empty;
  dest.mgr.term_destination = VectorDest::term;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_compress(&cinfo);
  cinfo.dest = &dest.mgr;
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  // Annex K tables scaled the IJG way, limited to baseline values.
  jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(&image.pixels[std::size_t{cinfo.next_scanline} * image.width * 4]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_png(const DecodedImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != image.byte_len()) return std::nullopt;
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, png_write_mem, png_flush_mem);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, &image.pixels[std::size_t{y} * image.width * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::expected<PreparedImage, ImageError> prepare_upload_image(std::span<const std::uint8_t> bytes,
                                                              std::uint64_t limit) {
  // MAX_UPLOAD_INPUT caps the input whatever limit is; the error still names limit.
  if (bytes.size() > MAX_UPLOAD_INPUT) return std::unexpected(ImageError::too_large(limit));
  const auto kind = sniff_image_kind(bytes);
  if (!kind) return std::unexpected(ImageError::unsupported());
  // An animated GIF is sent byte for byte, so it must fit limit itself; it is decoded only to
  // check it and learn its size.
  if (*kind == ImageKind::Gif && is_animated(bytes)) {
    if (bytes.size() > limit) return std::unexpected(ImageError::too_large(limit));
    auto img = decode_image_limited(bytes);
    if (!img) return std::unexpected(img.error());
    return PreparedImage{{bytes.begin(), bytes.end()}, ImageKind::Gif, img->width, img->height};
  }
  auto image = decode_image_limited(bytes);
  if (!image) return std::unexpected(image.error());

  // The file itself, minus its metadata, may be sent when it is small enough,
  // upright already, and not larger than a re-encoding.
  std::optional<std::vector<std::uint8_t>> kept;
  // The signatures are checked here because the strippers do not check them.
  if (std::max(image->width, image->height) <= MAX_KEPT_SIDE && image_orientation(bytes).value_or(1) == 1) {
    if (*kind == ImageKind::Png && bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
      kept = strip_png_metadata(bytes);
    else if (*kind == ImageKind::Jpeg && bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8)
      kept = strip_jpeg_metadata(bytes);
    if (kept && kept->size() > limit) kept.reset();
  }

  // Opaque when every alpha byte is 255, and so also for no pixels.
  const bool opaque = [&] {
    for (std::size_t i = 3; i < image->pixels.size(); i += 4)
      if (image->pixels[i] != 255) return false;
    return true;
  }();
  // The first encoding within limit decides, unless the kept file is no larger; then that file is
  // sent at full size. fit_image never enlarges, so a small picture keeps its size and only the
  // JPEG quality falls. Example: 1.4 MB at 2048 against a 1 MB limit is skipped, 0.9 MB at 1600 is
  // taken.
  for (const Step& step : STEPS) {
    const DecodedImage fitted = fit_image(*image, step.side, step.side);
    auto encoded = opaque ? encode_jpeg(fitted, step.quality) : encode_png(fitted);
    if (!encoded) return std::unexpected(ImageError::damaged());
    if (encoded->size() > limit) continue;
    if (kept && kept->size() <= encoded->size())
      return PreparedImage{std::move(*kept), *kind, image->width, image->height};
    return PreparedImage{std::move(*encoded), opaque ? ImageKind::Jpeg : ImageKind::Png, fitted.width,
                         fitted.height};
  }
  return std::unexpected(ImageError::too_large(limit));
}

// Errors come back as translated text; the preview is a centre square of what will be sent, fitted
// into PREVIEW_SIDE.
std::expected<std::pair<PreparedImage, ImageHandle>, std::string> attach_image_task(AttachSource source,
                                                                                   std::uint64_t limit) {
  const auto unreadable = [] { return tr("Couldn't read the file", "No se pudo leer el archivo"); };
  std::vector<std::uint8_t> bytes;
  if (auto* path = std::get_if<std::filesystem::path>(&source)) {
    // A file already over the limit is refused unread. Then everything it
    // holds when read counts, not what it measured: it may have grown
    // meanwhile, or be a pipe with no size at all.
    std::error_code ec;
    // A size that cannot be read, as for a pipe, does not stop the read.
    if (const auto size = std::filesystem::file_size(*path, ec); !ec && size > MAX_UPLOAD_INPUT)
      return std::unexpected(upload_error_text(ImageError::too_large(limit)));
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::unexpected(unreadable());
    constexpr std::size_t CHUNK = 1 << 20;
    while (in) {
      const std::size_t had = bytes.size();
      bytes.resize(had + CHUNK);
      in.read(reinterpret_cast<char*>(bytes.data() + had), static_cast<std::streamsize>(CHUNK));
      // Shrinks to what was read; at end of file the failed read ends the loop, and only bad()
      // counts as an error.
      bytes.resize(had + static_cast<std::size_t>(in.gcount()));
      if (bytes.size() > MAX_UPLOAD_INPUT) return std::unexpected(upload_error_text(ImageError::too_large(limit)));
    }
    if (in.bad()) return std::unexpected(unreadable());
  } else {
    bytes = std::move(std::get<std::vector<std::uint8_t>>(source));
  }
  auto prepared = prepare_upload_image(bytes, limit);
  if (!prepared) return std::unexpected(upload_error_text(prepared.error()));
  log::debug("pilsar_client::app", "prepared a {}x{} {} from={} to={}", prepared->width, prepared->height,
             image_kind_name(prepared->kind), bytes.size(), prepared->bytes.size());
  auto decoded = decode_image_limited(prepared->bytes);
  if (!decoded) return std::unexpected(upload_error_text(decoded.error()));
  auto preview = make_handle(fit_image(centre_square(*decoded), PREVIEW_SIDE, PREVIEW_SIDE));
  return std::pair{std::move(*prepared), std::move(preview)};
}

}  // namespace pilsar::media
