/*
 * Builds small pictures and encoded files in memory for the media tests. The pixel makers all
 * start from solid, which sizes a tightly packed RGBA buffer of width times height times four
 * bytes, and the others only overwrite bytes in it. The container helpers splice extra PNG chunks
 * or JPEG segments into files made by png and jpeg, which wrap the project's own encoders. GIFs
 * are written through giflib into a byte vector, and WebP stills, animations and EXIF-bearing
 * files are made through libwebp. The readers png_chunks and jpeg_markers walk such files back so
 * tests can assert on their layout, and no helper keeps state between calls.
 */
#pragma once
// Small pictures made on the spot for the media tests and benchmarks.
#include "media/image.hpp"
#include "media/prepare.hpp"

#include <gif_lib.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace fixtures {

using pilsar::media::DecodedImage;
using Bytes = std::vector<std::uint8_t>;

// The bytes of a string literal, without its final NUL.
template <std::size_t N>
Bytes text(const char (&s)[N]) { return {s, s + N - 1}; }

// Copies the four colour bytes into every pixel slot, so a zero width or height gives an empty
// pixel vector. The width is widened to size_t before multiplying, so the buffer size is computed
// in size_t rather than in 32 bits.
inline DecodedImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  DecodedImage img{w, h, {}};
  img.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) std::memcpy(&img.pixels[i], rgba.data(), 4);
  return img;
}

// Upright stripes 20 pixels wide in two colours, so a picture is told apart
// from any panel on screen.
inline DecodedImage stripes(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> a,
                            std::array<std::uint8_t, 4> b) {
  // Starts from a flat picture in colour a and repaints only the odd 20-pixel bands. For example,
  // x 0..19 keep a, x 20..39 become b, and x 40..59 are a again.
  DecodedImage img = solid(w, h, a);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if ((x / 20) % 2 == 1) std::memcpy(&img.pixels[(std::size_t{y} * w + x) * 4], b.data(), 4);
  return img;
}

// Gives random RGB with alpha fixed at 255: the alpha comes from solid, and only channels 0..2 are
// overwritten, each with the low byte of one draw. The fixed-seed Mersenne Twister gives identical
// pixels for the same seed on every run, so noise(w, h, 1) in one helper matches it in another.
inline DecodedImage noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 7) {
  DecodedImage img = solid(w, h, {0, 0, 0, 255});
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4)
    for (int c = 0; c < 3; ++c) img.pixels[i + c] = static_cast<std::uint8_t>(rng());
  return img;
}

// Computes a table-free, bit-at-a-time CRC-32 in reflected form. It starts from all ones and is
// inverted at the end, which is the check value that png_chunk appends.
inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only after shifting out a 1 bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Lays out the chunk as a big-endian four-byte data length, the type, the data, then a big-endian
// CRC. An empty chunk such as IEND therefore comes to 12 bytes.
inline Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes out;
  const auto n = static_cast<std::uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length, hence the start four bytes in.
  const std::uint32_t crc = crc32(out.data() + 4, out.size() - 4);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
  return out;
}

// Splits a PNG into its chunks (type, whole chunk bytes).
inline std::vector<std::pair<std::string, Bytes>> png_chunks(const Bytes& png) {
  std::vector<std::pair<std::string, Bytes>> out;
  // Skips the eight-byte signature and steps over each chunk's 12 framing bytes plus its data. It
  // stops once fewer than 12 bytes remain, and each announced length is trusted as it stands, so
  // the input has to be a whole PNG.
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::size_t n = (std::size_t{png[pos]} << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    out.emplace_back(std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                     Bytes(png.begin() + pos, png.begin() + pos + 12 + n));
    pos += 12 + n;
  }
  return out;
}

// Inserts extra chunks right after IHDR.
inline Bytes png_with(const Bytes& png, const std::vector<Bytes>& extra) {
  // 33 is the 8-byte signature plus a 25-byte IHDR chunk (12 framing bytes and 13 data bytes).
  // This relies on IHDR coming first, as PNG requires.
  Bytes out(png.begin(), png.begin() + 33);  // signature + IHDR
  for (const auto& c : extra) out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

// A minimal TIFF block holding one orientation tag.
inline Bytes exif_tiff(std::uint8_t orientation) {
  // Only the orientation byte varies between calls. The same block serves as the payload of a PNG
  // eXIf chunk, of a WebP EXIF chunk, and of a JPEG APP1 segment after its Exif prefix.
  return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0};
}

inline Bytes jpeg_segment(std::uint8_t marker, const Bytes& payload) {
  // A JPEG segment length counts its own two bytes but not the marker, hence payload plus 2,
  // written big-endian. The payload must therefore stay under 65534 bytes to fit.
  const std::size_t len = payload.size() + 2;
  Bytes out{0xFF, marker, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes exif_app1(std::uint8_t orientation) {
  // An EXIF APP1 payload starts with "Exif" and two zero bytes before the TIFF block. 0xE1 is the
  // APP1 marker.
  Bytes p{'E', 'x', 'i', 'f', 0, 0};
  const Bytes t = exif_tiff(orientation);
  p.insert(p.end(), t.begin(), t.end());
  return jpeg_segment(0xE1, p);
}

// Inserts segments right after SOI.
inline Bytes jpeg_with(const Bytes& jpeg, const std::vector<Bytes>& segments) {
  // Writes SOI afresh and drops the input's first two bytes, taken to be its SOI, so the new
  // segments come before every segment the encoder wrote.
  Bytes out{0xFF, 0xD8};
  for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// The marker bytes of a JPEG's header segments, up to the scan.
inline std::vector<std::uint8_t> jpeg_markers(const Bytes& j) {
  std::vector<std::uint8_t> out;
  // Starts after SOI, records each marker's second byte, and then skips the two marker bytes plus
  // the big-endian segment length. It must stop at 0xDA (start of scan) because the entropy-coded
  // data after it has no length fields to follow.
  for (std::size_t pos = 2; pos + 4 <= j.size();) {
    const std::uint8_t m = j[pos + 1];
    out.push_back(m);
    if (m == 0xDA) break;
    pos += 2 + ((std::size_t{j[pos + 2]} << 8) | j[pos + 3]);
  }
  return out;
}

// Describes one frame for gif(). A zero w or h means the canvas size in that dimension, and the
// frame is placed at left and top. The colours named for index are the fixed four-entry palette
// that gif() installs.
struct GifFrame {
  std::uint32_t left = 0, top = 0, w = 0, h = 0;
  std::uint8_t index = 1;  // 0 transparent, 1 red, 2 green, 3 blue
  int delay_cs = 10;
  int disposal = DISPOSAL_UNSPECIFIED;
  bool interlace = false;
  // Non-zero: the indices run through all four colours, stepping by this much
  // along a row and by 3 from row to row, so edges and holes are everywhere.
  std::uint8_t pattern = 0;
};

// giflib output callback. EGifOpen stored the target Bytes as UserData, so each block giflib emits
// is appended to it, and the full count is reported as written.
inline int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// Encodes a GIF with a four-colour global palette. Each frame gets a graphics control extension
// carrying its disposal and delay, then an image descriptor with no local palette, then its rows.
inline Bytes gif(std::uint32_t w, std::uint32_t h, const std::vector<GifFrame>& frames) {
  Bytes out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gif_write, &err);
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  // Version 89a is needed for the graphics control extensions that carry delay, disposal and
  // transparency.
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, static_cast<int>(w), static_cast<int>(h), 2, 0, map);
  for (const auto& f : frames) {
    // The last field makes palette index 0 the transparent colour in every frame, which is why
    // index 0 decodes as holes.
    GraphicsControlBlock gcb{f.disposal, false, f.delay_cs, 0};
    GifByteType ext[4];
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    // A zero frame width or height falls back to the canvas, so GifFrame{} covers the whole
    // screen.
    const std::uint32_t fw = f.w ? f.w : w, fh = f.h ? f.h : h;
    EGifPutImageDesc(g, static_cast<int>(f.left), static_cast<int>(f.top), static_cast<int>(fw),
                     static_cast<int>(fh), f.interlace, nullptr);
    // Without a pattern every row is the same flat index, so the line is filled once and reused.
    std::vector<GifPixelType> line(fw, f.index);
    for (std::uint32_t y = 0; y < fh; ++y) {
      // Example with pattern 5 and index 2: row 1 gives (0+3+2)%4=1, (5+3+2)%4=2, (10+3+2)%4=3,
      // (15+3+2)%4=0, so transparent index 0 recurs along each row.
      if (f.pattern != 0)
        for (std::uint32_t x = 0; x < fw; ++x) line[x] = static_cast<GifPixelType>((x * f.pattern + y * 3 + f.index) % 4);
      EGifPutLine(g, line.data(), static_cast<int>(fw));
    }
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// Lossless encoding keeps colour and alpha exact, which tests compare with zero tolerance. The
// stride is four bytes per pixel, and the buffer libwebp returns is copied out and released with
// WebPFree.
inline Bytes webp_still(const DecodedImage& img) {
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGBA(img.pixels.data(), static_cast<int>(img.width),
                                               static_cast<int>(img.height), static_cast<int>(img.width * 4), &out);
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

// The canvas size is taken from frames[0], so the vector must be non-empty and every frame must
// share that size. Frame k starts at timestamp k times frame_ms.
inline Bytes webp_animated(const std::vector<DecodedImage>& frames, int frame_ms) {
  WebPAnimEncoderOptions opts;
  WebPAnimEncoderOptionsInit(&opts);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(static_cast<int>(frames[0].width), static_cast<int>(frames[0].height), &opts);
  WebPConfig config;
  WebPConfigInit(&config);
  // Lossless frames let the patch tests compare decoded frames byte for byte.
  config.lossless = 1;
  int ts = 0;
  for (const auto& f : frames) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = static_cast<int>(f.width);
    pic.height = static_cast<int>(f.height);
    WebPPictureImportRGBA(&pic, f.pixels.data(), static_cast<int>(f.width * 4));
    WebPAnimEncoderAdd(enc, &pic, ts, &config);
    WebPPictureFree(&pic);
    ts += frame_ms;
  }
  // Adding a null picture at the final timestamp marks where the last frame ends, giving it the
  // same frame_ms duration as the others.
  WebPAnimEncoderAdd(enc, nullptr, ts, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  Bytes b(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return b;
}

// A still WebP with an EXIF chunk holding one orientation tag.
inline Bytes webp_with_exif(const Bytes& still, std::uint8_t orientation) {
  WebPData in{still.data(), still.size()};
  // The final 1 asks the mux to copy the data it is given, so it does not depend on the caller's
  // buffers staying alive.
  WebPMux* mux = WebPMuxCreate(&in, 1);
  const Bytes tiff = exif_tiff(orientation);
  WebPData exif{tiff.data(), tiff.size()};
  WebPMuxSetChunk(mux, "EXIF", &exif, 1);
  WebPData out;
  WebPDataInit(&out);
  WebPMuxAssemble(mux, &out);
  Bytes b(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  return b;
}

inline Bytes png(const DecodedImage& img) { return *pilsar::media::encode_png(img); }
// q is passed through as the JPEG quality. Tests that check JPEG colours use a tolerance because
// the encoding is lossy.
inline Bytes jpeg(const DecodedImage& img, int q = 90) { return *pilsar::media::encode_jpeg(img, q); }

// Reads the four RGBA bytes at column x, row y of a tightly packed picture; the coordinates are
// not range-checked.
inline std::array<std::uint8_t, 4> pixel(const DecodedImage& img, std::uint32_t x, std::uint32_t y) {
  std::array<std::uint8_t, 4> p;
  std::memcpy(p.data(), &img.pixels[(std::size_t{y} * img.width + x) * 4], 4);
  return p;
}

}  // namespace fixtures
