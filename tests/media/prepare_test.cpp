/*
 * Tests the image preparation path: stripping metadata from PNG and JPEG, choosing between a
 * stripped copy of the upload and a re-encoding, the shrinking ladder of sizes and qualities,
 * refusals and their localized texts, and attaching from a file, a pipe or pasted bytes. The
 * images come from fixture helpers that build PNG, JPEG, GIF and WebP bytes in memory, so each
 * case controls exactly which chunks or segments are present. Tests that change UI_LANGUAGE set it
 * back to 0 before they end, so later tests see English.
 */
#include "media/prepare.hpp"

#include "i18n/i18n.hpp"
#include "media/fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace pilsar::media;
using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// Lists chunk types in file order and drops each chunk's data, so assertions can compare whole
// chunk sequences.
std::vector<std::string> chunk_types(const Bytes& png) {
  std::vector<std::string> out;
  for (const auto& [type, _] : png_chunks(png)) out.push_back(type);
  return out;
}

// Builds an APP2 segment tagged ICC_PROFILE. Its first two payload bytes are 1 and 1, the chunk
// number and chunk count that a JPEG ICC segment carries, and two bytes of profile data follow.
// The stripper is expected to keep this segment and to drop an APP2 that lacks the tag.
Bytes icc_app2() {
  Bytes p = text("ICC_PROFILE\0");
  p.insert(p.end(), {1, 1, 0xAA, 0xBB});
  return jpeg_segment(0xE2, p);
}

}  // namespace

TEST(Strip, PngDropsTextTimeAndExifChunks) {
  const Bytes base = png(solid(4, 4, {1, 2, 3, 4}));
  Bytes file = png_with(base, {png_chunk("tEXt", text("Author\0me")), png_chunk("tIME", Bytes(7, 1)),
                               png_chunk("eXIf", exif_tiff(1)), png_chunk("zTXt", text("k\0\0x")),
                               png_chunk("iTXt", text("k\0\0\0\0\0x")), png_chunk("gAMA", {0, 0, 0xB1, 0x8F})});
  file.insert(file.end(), {'t', 'r', 'a', 'i', 'l'});  // dropped after IEND
  const auto stripped = strip_png_metadata(file);
  ASSERT_TRUE(stripped);
  // Among the added chunks only gAMA survives. Text, time and Exif chunks are removed, and the
  // critical chunks keep their order.
  EXPECT_EQ(chunk_types(*stripped), (std::vector<std::string>{"IHDR", "gAMA", "IDAT", "IEND"}));
  // The kept gAMA chunk adds 16 bytes: 4 for its length, 4 for its type, 4 of data and 4 of CRC.
  // The bytes after IEND add nothing.
  EXPECT_EQ(stripped->size(), base.size() + 16);
  // Stripping must not touch pixel data, so decoding both files gives identical pixels.
  EXPECT_EQ(decode_image_limited(*stripped)->pixels, decode_image_limited(file)->pixels);

  struct Case { const char* what; Bytes bytes; };
  // Each broken file must be refused rather than passed through. Cutting 12 bytes removes exactly
  // the data-less IEND chunk. Cutting 3 bytes leaves the last chunk shorter than its header
  // declares. Keeping 8 bytes leaves the bare signature.
  const Case broken[] = {
      {"no IEND", Bytes(base.begin(), base.end() - 12)},
      {"chunk past the end", Bytes(base.begin(), base.end() - 3)},
      {"signature only", Bytes(base.begin(), base.begin() + 8)},
  };
  for (const auto& c : broken) EXPECT_EQ(strip_png_metadata(c.bytes), std::nullopt) << c.what;
}

TEST(Strip, JpegKeepsColourProfileOnly) {
  const Bytes base = jpeg(noise(16, 16));
  const Bytes fake_icc = jpeg_segment(0xE2, text("NOT_A_PROFILE"));
  const Bytes file = jpeg_with(base, {exif_app1(1), icc_app2(), fake_icc, jpeg_segment(0xFE, text("comment")),
                                      jpeg_segment(0xED, text("Photoshop")), jpeg_segment(0xEE, text("Adobe"))});
  const auto stripped = strip_jpeg_metadata(file);
  ASSERT_TRUE(stripped);
  auto markers = jpeg_markers(*stripped);
  // Only segments that affect how colours are read survive: the tagged ICC APP2 and the APP14
  // segment. The untagged APP2 is treated like any other metadata.
  EXPECT_EQ(std::ranges::count(markers, 0xE1), 0);
  EXPECT_EQ(std::ranges::count(markers, 0xFE), 0);
  EXPECT_EQ(std::ranges::count(markers, 0xED), 0);
  EXPECT_EQ(std::ranges::count(markers, 0xE2), 1);
  EXPECT_EQ(std::ranges::count(markers, 0xEE), 1);
  // Stripping only removes segments, so the pixels match those of the clean base encoding.
  EXPECT_EQ(decode_image_limited(*stripped)->pixels, decode_image_limited(base)->pixels);

  struct Case { const char* what; Bytes bytes; };
  // Each input fails before a scan is found. The cases are: too short; an end-of-image or restart
  // marker where a segment should be; a segment length below the two bytes that count the length
  // itself; a declared length of 16 with one byte of data; and a non-0xFF byte where a marker must
  // start.
  const Case broken[] = {
      {"two bytes", {0xFF, 0xD8}},
      {"end of image before the scan", {0xFF, 0xD8, 0xFF, 0xD9}},
      {"restart marker before the scan", {0xFF, 0xD8, 0xFF, 0xD0}},
      {"length below two", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}},
      {"segment past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x00}},
      {"no marker", {0xFF, 0xD8, 0x00}},
  };
  for (const auto& c : broken) EXPECT_EQ(strip_jpeg_metadata(c.bytes), std::nullopt) << c.what;
}

TEST(Prepare, KeptCopyWhenNotLargerThanReencoding) {
  // Not opaque, so the re-encoding is a PNG from the same encoder: equal length, and equal wins.
  DecodedImage img = noise(1000, 800);
  // The alpha of the first pixel is byte 3 of the RGBA buffer. Zeroing it is enough to make the
  // image count as not opaque.
  img.pixels[3] = 0;
  const Bytes base = png(img);
  const Bytes file = png_with(base, {png_chunk("tEXt", text("Comment\0secret")), png_chunk("tIME", Bytes(7, 2))});
  // A limit of 100 << 20, which is 100 MiB, keeps size out of the decision.
  auto r = prepare_upload_image(file, 100 << 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ImageKind::Png);
  // The kept copy is the chunk-stripped file, so it equals the PNG as it was before the tEXt and
  // tIME chunks were added.
  EXPECT_EQ(r->bytes, base);
  const auto types = chunk_types(r->bytes);
  EXPECT_EQ(types.back(), "IEND");
  EXPECT_EQ(std::ranges::count(types, "tEXt") + std::ranges::count(types, "tIME"), 0);
  EXPECT_EQ(r->width, 1000u);
}

TEST(Prepare, JpegStrippedOrReencodedWhicheverIsSmaller) {
  const DecodedImage img = noise(1200, 900);
  const std::vector<Bytes> meta = {exif_app1(1), icc_app2(), jpeg_segment(0xFE, text("comment"))};
  // At quality 40 the stripped original is smaller than a re-encoding. It is kept with its ICC
  // segment, but without its Exif and comment segments.
  auto small = prepare_upload_image(jpeg_with(jpeg(img, 40), meta), 100 << 20);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->kind, ImageKind::Jpeg);
  auto markers = jpeg_markers(small->bytes);
  EXPECT_EQ(std::ranges::count(markers, 0xE1), 0);
  EXPECT_EQ(std::ranges::count(markers, 0xFE), 0);
  EXPECT_EQ(std::ranges::count(markers, 0xE2), 1);

  // At quality 100 the original is larger than a re-encoding, so the result is a new JPEG with no
  // ICC segment, smaller even than the clean quality-100 file.
  auto big = prepare_upload_image(jpeg_with(jpeg(img, 100), meta), 100 << 20);
  ASSERT_TRUE(big);
  EXPECT_EQ(std::ranges::count(jpeg_markers(big->bytes), 0xE2), 0);  // a fresh encoding
  EXPECT_LT(big->bytes.size(), jpeg(img, 100).size());

  // A quarter turn is never kept: re-encoded upright.
  auto turned = prepare_upload_image(jpeg_with(jpeg(noise(64, 32), 40), {exif_app1(6)}), 100 << 20);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->width, 32u);
  EXPECT_EQ(turned->height, 64u);
  EXPECT_EQ(std::ranges::count(jpeg_markers(turned->bytes), 0xE1), 0);
}

TEST(Prepare, ReencodingLadder) {
  // Smooth with a little grain: cheap to code, yet every step shrinks the file.
  DecodedImage img = noise(2100, 300);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4)
    for (int c = 0; c < 3; ++c)
      img.pixels[i + c] = static_cast<std::uint8_t>((i / 4 % 2100) / 10 + c * 40 + img.pixels[i + c] / 16);
  const Bytes file = jpeg(img, 95);
  std::vector<std::size_t> sizes;
  // Records what each rung of the ladder produces on its own, from longest side 2048 at quality 80
  // down to 800 at quality 60. These sizes become the limits below.
  for (auto [side, q] : {std::pair{2048u, 80}, {1600u, 72}, {1200u, 65}, {800u, 60}})
    sizes.push_back(encode_jpeg(fit_image(*decode_image_limited(file), side, side), q)->size());
  struct Case { std::uint64_t limit; std::uint32_t w, h; };
  // With the limit set to one rung's own output, that rung is the first to fit. The heights follow
  // the 2100 by 300 aspect: 300 × 2048 / 2100 ≈ 292.6 gives 293, 300 × 1600 / 2100 ≈ 228.6 gives
  // 229, and 300 × 800 / 2100 ≈ 114.3 gives 114.
  for (const Case c : {Case{sizes[0], 2048, 293}, {sizes[1], 1600, 229}, {sizes[3], 800, 114}}) {
    auto r = prepare_upload_image(file, c.limit);
    ASSERT_TRUE(r) << c.limit;
    EXPECT_EQ(r->kind, ImageKind::Jpeg);
    EXPECT_EQ(std::pair(r->width, r->height), std::pair(c.w, c.h)) << c.limit;
    EXPECT_LE(r->bytes.size(), c.limit);
  }
  // One byte below the smallest rung leaves nothing that fits. The error carries the limit that
  // was asked for.
  EXPECT_EQ(prepare_upload_image(file, sizes[3] - 1).error(), ImageError::too_large(sizes[3] - 1));
}

TEST(Prepare, KindsAndRefusals) {
  DecodedImage translucent = noise(40, 30);
  // Byte 7 is the second pixel's alpha. Setting it to 254 makes one pixel slightly translucent,
  // which is enough to keep PNG.
  translucent.pixels[7] = 254;
  const Bytes anim = gif(20, 20, {{}, {.index = 2}});
  const Bytes anim_webp = webp_animated({noise(8, 8, 1), noise(8, 8, 2)}, 50);
  const Bytes translucent_png = png(translucent);
  struct Case { const char* what; Bytes bytes; std::uint64_t limit; std::expected<ImageKind, ImageError> want; };
  // An animated GIF within the limit passes through, and one byte over is refused. Single-frame
  // GIFs and animated WebP are re-encoded as still images: JPEG when opaque, PNG otherwise. An
  // input over MAX_UPLOAD_INPUT is refused as too large, and the error names the channel limit
  // rather than the input cap.
  const std::vector<Case> cases = {
      {"animated gif of exactly the limit", anim, anim.size(), ImageKind::Gif},
      {"animated gif one byte over", anim, anim.size() - 1, std::unexpected(ImageError::too_large(anim.size() - 1))},
      {"opaque single-frame gif", gif(20, 20, {{}}), 1 << 20, ImageKind::Jpeg},
      {"transparent single-frame gif", gif(20, 20, {{.w = 10}}), 1 << 20, ImageKind::Png},
      {"one translucent pixel", translucent_png, 1 << 20, ImageKind::Png},
      {"animated webp loses its animation", anim_webp, 1 << 20, ImageKind::Jpeg},
      {"text", text("hello"), 1 << 20, std::unexpected(ImageError::unsupported())},
      {"truncated png", Bytes(translucent_png.begin(), translucent_png.end() - 30), 1 << 20,
       std::unexpected(ImageError::damaged())},
      {"over 50 MiB", Bytes(MAX_UPLOAD_INPUT + 1, 0), 1 << 20, std::unexpected(ImageError::too_large(1 << 20))},
  };
  for (const auto& c : cases) {
    auto r = prepare_upload_image(c.bytes, c.limit);
    if (c.want) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->kind, *c.want) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.want.error()) << c.what;
    }
  }
  // At exactly the limit, the animated GIF is returned byte for byte.
  auto same = prepare_upload_image(anim, anim.size());
  EXPECT_EQ(same->bytes, anim);
}

TEST(Prepare, KeptCopyFitsButNoReencodingDoes) {
  // Quality 5 noise gives a file that already fits when the limit is its own size. The call is
  // still expected to fail with too_large, because none of the re-encodings fits.
  const Bytes file = jpeg(noise(800, 600), 5);
  EXPECT_EQ(prepare_upload_image(file, file.size()).error(), ImageError::too_large(file.size()));
}

TEST(UploadText, Table) {
  struct Case { ImageError error; const char* en; const char* es; };
  // 1572864 bytes is 1.5 MiB and is shown as 2 MB, while whole mebibyte limits show as whole
  // numbers.
  const Case cases[] = {
      {ImageError::too_large(1048576), "Too large: this channel accepts up to 1 MB", "Muy grande: este canal acepta hasta 1 MB"},
      {ImageError::too_large(1572864), "Too large: this channel accepts up to 2 MB", "Muy grande: este canal acepta hasta 2 MB"},
      {ImageError::too_large(10485760), "Too large: this channel accepts up to 10 MB", "Muy grande: este canal acepta hasta 10 MB"},
      {ImageError::unsupported(), "Only PNG, JPEG, GIF and WebP images", "Solo imágenes PNG, JPEG, GIF y WebP"},
      {ImageError::damaged(), "The image is damaged", "La imagen está dañada"},
  };
  for (const auto& c : cases) {
    // In these texts, 0 selects English and 1 selects Spanish.
    pilsar::UI_LANGUAGE = 0;
    EXPECT_EQ(upload_error_text(c.error), c.en);
    pilsar::UI_LANGUAGE = 1;
    EXPECT_EQ(upload_error_text(c.error), c.es);
  }
  // Restores English for the tests that follow.
  pilsar::UI_LANGUAGE = 0;
}

TEST(Attach, FilesBytesAndPreview) {
  // The process id in the directory name keeps parallel runs of this binary apart.
  const auto dir = fs::temp_directory_path() / ("pilsar-attach-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Creates an empty file and extends it with resize_file, which gives the wanted size without
  // writing the bytes.
  auto sparse = [&](const char* name, std::uintmax_t size) {
    std::ofstream(dir / name).close();
    fs::resize_file(dir / name, size);
    return dir / name;
  };
  const auto over = sparse("over.png", MAX_UPLOAD_INPUT + 1);
  fs::permissions(over, fs::perms::none);  // refused from its size, never opened
  const auto exact = sparse("exact.png", MAX_UPLOAD_INPUT);
  std::ofstream(dir / "note.png") << "not a picture";

  struct Case { const char* what; AttachSource source; std::string error; };
  // The size error quotes the task's own limit, 3 << 20 shown as 3 MB, not the input cap. A file
  // named .png that holds text is judged by its content. A PNG signature followed by a partial
  // IHDR header counts as damaged.
  const Case cases[] = {
      {"missing", dir / "missing.png", "Couldn't read the file"},
      {"over 50 MiB", over, "Too large: this channel accepts up to 3 MB"},
      {"exactly 50 MiB is read", exact, "Only PNG, JPEG, GIF and WebP images"},
      {"wrongly named", dir / "note.png", "Only PNG, JPEG, GIF and WebP images"},
      {"pasted truncated png", Bytes(text("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR")), "The image is damaged"},
  };
  for (const auto& c : cases) {
    auto r = attach_image_task(c.source, 3 << 20);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }

  struct Preview { std::uint32_t w, h, side; };
  // The expected preview is square. 300 by 200 gives 128 and 50 by 80 gives 50, which matches the
  // shorter side capped at 128.
  for (const Preview p : {Preview{300, 200, 128}, {50, 80, 50}}) {
    auto r = attach_image_task(png(noise(p.w, p.h)), 3 << 20);
    ASSERT_TRUE(r) << p.w;
    EXPECT_EQ(r->second->width, p.side);
    EXPECT_EQ(r->second->height, p.side);
  }
  fs::remove_all(dir);
}

TEST(Attach, ReadsAllTheFileHolds) {
  // A pipe has no size to measure: what arrives through it is the file.
  const auto dir = fs::temp_directory_path() / ("pilsar-attach-pipe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto fifo = dir / "photo.png";
  // mkfifo returns 0 on success, and mode 0600 limits the pipe to the test's own user.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Bytes picture = png(noise(300, 200));
  // Opening a FIFO for writing blocks until a reader opens it, so the writer runs on its own
  // thread while attach_image_task reads. The ofstream closes at the end of the expression, which
  // gives the reader end of file.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary).write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size())); });
  auto r = attach_image_task(fifo, 3 << 20);
  // Joined only after the read, because the writer cannot finish until the read side has opened
  // the pipe.
  writer.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first.width, 300u);
  EXPECT_EQ(r->first.height, 200u);
  fs::remove_all(dir);
}

TEST(EncodeJpeg, GrowsItsBufferAndFailsCleanly) {
  // Far larger than any first buffer: the output grows many times over.
  const auto big = noise(1500, 1000);
  auto jpeg = encode_jpeg(big, 95);
  ASSERT_TRUE(jpeg);
  EXPECT_GT(jpeg->size(), 256u * 1024);
  auto back = decode_image_limited(*jpeg);
  ASSERT_TRUE(back);
  // Decoding the result back at full size shows that the grown output is a complete JPEG.
  EXPECT_EQ(back->width, 1500u);
  EXPECT_EQ(back->height, 1000u);
  // Too wide for the format: libjpeg fails inside, and nothing is left behind.
  EXPECT_FALSE(encode_jpeg(solid(70000, 1, {1, 2, 3, 255}), 80));
}
