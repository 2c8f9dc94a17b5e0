/*
 * Tests the image pipeline from raw bytes to shown pictures: content sniffing, limited decoding of
 * PNG, JPEG, GIF and WebP to RGBA, EXIF orientation, fitting and disc cropping, and the animation
 * path that composes, times and shapes frames within byte budgets. Each test builds its input in
 * memory with the fixtures, passes it to a public entry point or a detail helper, and compares
 * sizes, chosen pixels or whole frames. Expected values are derived from shared constants such as
 * THUMB_W and MAX_ANIMATION_DECODE rather than restated. One test writes into a disk cache under
 * the temporary directory and removes it at the end.
 */
#include "media/image.hpp"
#include "media/image_internal.hpp"

#include "media/fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace pilsar::media;
using namespace fixtures;
using namespace std::chrono_literals;

namespace {

// A fit box as large as the biggest allowed side, used where a test checks timing, composition or
// budgets rather than scaling.
const FrameShape kWhole = FrameShape::fit(MAX_IMAGE_SIDE, MAX_IMAGE_SIDE);

// Per-channel tolerance, alpha included. The default of 40 absorbs lossy JPEG and resampling drift
// while still telling red from blue.
bool near(std::array<std::uint8_t, 4> a, std::array<std::uint8_t, 4> b, int tol = 40) {
  for (int i = 0; i < 4; ++i)
    if (std::abs(int(a[i]) - int(b[i])) > tol) return false;
  return true;
}

}  // namespace

// Kinds are decided from the leading bytes alone. Each negative case is one byte short of a
// signature or carries a wrong version or RIFF form. The RIFF size field is all zeros, so the kind
// must not depend on it.
TEST(Sniff, ByContentOnly) {
  struct Case { Bytes bytes; std::optional<ImageKind> kind; };
  const Case cases[] = {
      {{0xFF, 0xD8, 0xFF}, ImageKind::Jpeg},
      {{0xFF, 0xD8}, std::nullopt},
      {text("\x89PNG\r\n\x1a\n"), ImageKind::Png},
      {text("\x89PNG\r\n\x1a"), std::nullopt},
      {text("GIF87a"), ImageKind::Gif},
      {text("GIF89a"), ImageKind::Gif},
      {text("GIF90a"), std::nullopt},
      {text("RIFF\0\0\0\0WEBP"), ImageKind::Webp},
      {text("RIFF\0\0\0\0WAVE"), std::nullopt},
      {text("hello, world"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_kind(c.bytes), c.kind);
}

// Bytes of no known kind must be reported unsupported, empty input included. A known kind that is
// cut short, too large or too costly to allocate must be reported damaged.
TEST(Decode, RefusalsAndLimits) {
  const Bytes good_png = png(solid(8, 8, {1, 2, 3, 255}));
  const Bytes good_jpeg = jpeg(noise(64, 64));
  // A header announcing 16000 x 16000 RGBA: 1 GiB, over the allocation limit.
  Bytes bomb(good_png.begin(), good_png.begin() + 8);
  const Bytes ihdr{0, 0, 0x3E, 0x80, 0, 0, 0x3E, 0x80, 8, 6, 0, 0, 0};
  // The four-byte IDAT keeps the file tiny, so only the announced size can make it fail.
  for (const auto& c : {png_chunk("IHDR", ihdr), png_chunk("IDAT", {0x78, 0x9C, 0x03, 0x00}), png_chunk("IEND", {})})
    bomb.insert(bomb.end(), c.begin(), c.end());
  Bytes corrupt_gif = gif(4, 4, {{}});
  // Dropping the last six bytes removes the trailer and the tail of the only frame's data. A
  // partial picture must not be returned.
  corrupt_gif.resize(corrupt_gif.size() - 6);

  struct Case { const char* what; Bytes bytes; ImageError error; };
  // The 16385-wide PNG is a valid file and is still refused, while the 16384-wide one checked
  // after the loop is accepted, so the side limit is inclusive at 16384.
  const Case cases[] = {
      {"text", text("just some text"), ImageError::unsupported()},
      {"empty", {}, ImageError::unsupported()},
      {"truncated jpeg", Bytes(good_jpeg.begin(), good_jpeg.begin() + good_jpeg.size() / 2), ImageError::damaged()},
      {"truncated png", Bytes(good_png.begin(), good_png.end() - 20), ImageError::damaged()},
      {"16385 wide png", png(solid(16385, 1, {0, 0, 0, 255})), ImageError::damaged()},
      {"bomb", bomb, ImageError::damaged()},
      {"corrupt gif", corrupt_gif, ImageError::damaged()},
      {"webp header only", text("RIFF\x10\0\0\0WEBPVP8 "), ImageError::damaged()},
  };
  for (const auto& c : cases) {
    auto r = decode_image_limited(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  auto wide = decode_image_limited(png(solid(16384, 1, {9, 8, 7, 255})));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->width, 16384u);
}

// Every container must decode to tightly packed RGBA, so pixels.size() equals byte_len(). PNG and
// lossless WebP must keep the half-transparent colour exactly, while JPEG gets a small tolerance.
// The GIF's top-left pixel lies outside its only frame, so it must be transparent black.
TEST(Decode, EveryKindToRgba) {
  const DecodedImage px = solid(3, 2, {10, 200, 30, 128});
  struct Case { const char* what; Bytes bytes; std::uint32_t w, h; std::array<std::uint8_t, 4> first; int tol; };
  const Case cases[] = {
      {"png", png(px), 3, 2, {10, 200, 30, 128}, 0},
      {"jpeg", jpeg(solid(16, 8, {10, 200, 30, 255})), 16, 8, {10, 200, 30, 255}, 6},
      {"webp", webp_still(px), 3, 2, {10, 200, 30, 128}, 0},
      {"gif", gif(5, 4, {{.left = 1, .top = 1, .w = 2, .h = 2, .index = 3}}), 5, 4, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    auto img = decode_image_limited(c.bytes);
    ASSERT_TRUE(img) << c.what;
    EXPECT_EQ(img->width, c.w) << c.what;
    EXPECT_EQ(img->height, c.h) << c.what;
    EXPECT_EQ(img->pixels.size(), img->byte_len()) << c.what;
    EXPECT_TRUE(near(pixel(*img, 0, 0), c.first, c.tol)) << c.what;
  }
  // The GIF's sub-rectangle lands on a transparent canvas.
  auto g = decode_image_limited(cases[3].bytes);
  // The frame covers (1,1) to (2,2) with palette index 3, blue, and it is opaque because only
  // index 0 is transparent.
  EXPECT_EQ(pixel(*g, 1, 1), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

// A PNG written with the test's own chunks: the header, the given chunks, then
// the filtered rows as one stored zlib block (at most 65535 bytes).
Bytes png_of_rows(const Bytes& ihdr, const Bytes& rows, const std::vector<Bytes>& before_data = {}) {
  // After the zlib header, 0x01 marks the only deflate block as final and stored. Its length
  // follows little-endian, then the one's complement of the length, as a stored block requires.
  Bytes z{0x78, 0x01, 0x01, static_cast<std::uint8_t>(rows.size()), static_cast<std::uint8_t>(rows.size() >> 8),
          static_cast<std::uint8_t>(~rows.size()), static_cast<std::uint8_t>(~rows.size() >> 8)};
  z.insert(z.end(), rows.begin(), rows.end());
  // Computes the Adler-32 of the uncompressed rows and appends it big-endian as zlib's trailer.
  // For example, rows {0} give a=1, b=1 and checksum 0x00010001.
  std::uint32_t a = 1, b = 0;
  for (auto v : rows) { a = (a + v) % 65521; b = (b + a) % 65521; }
  const std::uint32_t adler = (b << 16) | a;
  for (int s = 24; s >= 0; s -= 8) z.push_back(static_cast<std::uint8_t>(adler >> s));
  Bytes file = text("\x89PNG\r\n\x1a\n");
  std::vector<Bytes> chunks{png_chunk("IHDR", ihdr)};
  // Extra chunks go between IHDR and IDAT, where tRNS must sit for it to apply.
  chunks.insert(chunks.end(), before_data.begin(), before_data.end());
  chunks.push_back(png_chunk("IDAT", z));
  chunks.push_back(png_chunk("IEND", {}));
  for (const auto& c : chunks) file.insert(file.end(), c.begin(), c.end());
  return file;
}

TEST(Decode, SixteenBitGreyPng) {
  // 2 x 1 grey, 16-bit samples 0xFFFF and 0x8000; one row: filter 0, FF FF 80 00.
  const Bytes file = png_of_rows({0, 0, 0, 2, 0, 0, 0, 1, 16, 0, 0, 0, 0}, {0, 0xFF, 0xFF, 0x80, 0x00});
  // The 16-bit samples must come out as 8 bits: 0xFFFF as 255 and 0x8000 as 128. Grey without
  // alpha is spread to three equal channels with alpha 255.
  auto img = decode_image_limited(file);
  ASSERT_TRUE(img);
  EXPECT_EQ(pixel(*img, 0, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(*img, 1, 0), (std::array<std::uint8_t, 4>{128, 128, 128, 255}));
}

// Text, profile, gamma and the like are skipped unread (an oversized one used
// to be allocated at its announced length); the transparent colour still counts.
TEST(Decode, PngReadsOnlyChunksThatChangeThePixels) {
  const Bytes ihdr{0, 0, 0, 2, 0, 0, 0, 1, 8, 2, 0, 0, 0};  // 2 x 1, 8-bit RGB
  const Bytes row{0, 255, 0, 0, 0, 0, 255};                // red, blue
  // For RGB, tRNS holds one 16-bit sample per channel that matches the red pixel exactly, so only
  // that pixel turns transparent.
  const Bytes trns = png_chunk("tRNS", {0, 255, 0, 0, 0, 0});  // red is transparent
  const auto plain = decode_image_limited(png_of_rows(ihdr, row, {trns}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(pixel(*plain, 0, 0)[3], 0);
  EXPECT_EQ(pixel(*plain, 1, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));

  // Several of these chunks hold content that would not parse as their type claims.
  const std::vector<Bytes> extras{png_chunk("tEXt", text("Comment\0hello")), png_chunk("zTXt", text("k\0\0not zlib")),
                                  png_chunk("iCCP", text("p\0\0not a profile")), png_chunk("gAMA", {0, 0, 0x27, 0x10}),
                                  png_chunk("sBIT", {4, 4, 4}), png_chunk("bKGD", {0, 9, 0, 9, 0, 9}),
                                  png_chunk("eXIf", exif_tiff(1)), png_chunk("pHYs", Bytes(9, 1))};
  std::vector<Bytes> chunks = extras;
  chunks.push_back(trns);
  const auto with_extras = decode_image_limited(png_of_rows(ihdr, row, chunks));
  ASSERT_TRUE(with_extras);
  // The pixels must be byte-identical, so none of the extra chunks may change the picture, while
  // the tRNS listed after them still applies.
  EXPECT_EQ(with_extras->pixels, plain->pixels);
}

// Numbering the pixels turns each orientation into a permutation to check. Orientations 5 to 8
// swap the sides, so the width becomes 2. Orientation 6 on rows 0 1 2 / 3 4 5 gives 3 0 / 4 1 / 5
// 2, a clockwise quarter turn.
TEST(Orientation, AllEightOnAThreeByTwo) {
  // Pixels numbered 0..5 in the red channel, rows of three.
  DecodedImage img = solid(3, 2, {0, 0, 0, 255});
  for (std::uint8_t i = 0; i < 6; ++i) img.pixels[i * 4] = i;
  struct Case { std::uint8_t o; std::uint32_t w; std::vector<std::uint8_t> order; };
  const Case cases[] = {
      {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}}, {3, 3, {5, 4, 3, 2, 1, 0}},
      {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}}, {6, 2, {3, 0, 4, 1, 5, 2}},
      {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}},
  };
  for (const auto& c : cases) {
    const DecodedImage out = detail::apply_orientation(img, c.o);
    ASSERT_EQ(out.width, c.w) << int(c.o);
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) got.push_back(out.pixels[i]);
    EXPECT_EQ(got, c.order) << "orientation " << int(c.o);
  }
}

// Orientation is read from JPEG APP1, PNG eXIf and WebP EXIF alike. A file without EXIF gives no
// value rather than 1, and so does a TIFF header whose directory offset lies beyond the data.
TEST(Orientation, ReadFromEachContainer) {
  const Bytes j = jpeg_with(jpeg(solid(16, 8, {0, 0, 0, 255})), {exif_app1(6)});
  const Bytes p = png_with(png(solid(2, 2, {0, 0, 0, 255})), {png_chunk("eXIf", exif_tiff(3))});
  EXPECT_EQ(image_orientation(j), 6);
  EXPECT_EQ(image_orientation(p), 3);
  EXPECT_EQ(image_orientation(webp_with_exif(webp_still(solid(2, 2, {0, 0, 0, 255})), 8)), 8);
  EXPECT_EQ(image_orientation(jpeg(solid(16, 8, {0, 0, 0, 255}))), std::nullopt);
  EXPECT_EQ(detail::exif_orientation(Bytes{'M', 'M', 0, 42, 0, 0, 0, 200}), std::nullopt);  // IFD past the end
}

TEST(Orientation, QuarterTurnJpegDecodesUpright) {
  // Left half red, right half blue; a clockwise quarter turn puts red on top.
  DecodedImage img = solid(32, 16, {255, 0, 0, 255});
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 16; x < 32; ++x) std::memcpy(&img.pixels[(y * 32 + x) * 4], "\0\0\xff\xff", 4);
  auto out = decode_image_limited(jpeg_with(jpeg(img), {exif_app1(6)}));
  ASSERT_TRUE(out);
  // Orientation 6 turns 32 by 16 into 16 by 32 with red in the top half. The checks at rows 4 and
  // 28 stay away from the JPEG blur at the seam.
  EXPECT_EQ(out->width, 16u);
  EXPECT_EQ(out->height, 32u);
  EXPECT_TRUE(near(pixel(*out, 8, 4), {255, 0, 0, 255}));
  EXPECT_TRUE(near(pixel(*out, 8, 28), {0, 0, 255, 255}));
}

// The cases require that fitting keeps the aspect ratio, never scales up, and rounds each side to
// the nearest whole number but not below 1. For example, 3000 by 10 in 360 by 270 gives 360 by
// 1.2, kept as 1, and 3000 by 2000 in 800 by 800 gives 800 by 533. A zero box side gives 0 on that
// side.
TEST(Fit, SizeTable) {
  struct Case { std::uint32_t w, h, bw, bh, ew, eh; };
  const Case cases[] = {
      {720, 540, 360, 270, 360, 270}, {100, 50, 360, 270, 100, 50}, {3000, 10, 360, 270, 360, 1},
      {2, 3, 1, 1, 1, 1},             {10, 3, 2, 2, 2, 1},          {0, 5, 10, 10, 1, 1},
      {0, 0, 0, 10, 0, 1},            {3000, 2000, 800, 800, 800, 533},
  };
  for (const auto& c : cases) {
    const DecodedImage out = fit_image(solid(c.w, c.h, {1, 2, 3, 4}), c.bw, c.bh);
    EXPECT_EQ(out.width, c.ew) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
    EXPECT_EQ(out.height, c.eh) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
    EXPECT_EQ(out.pixels.size(), out.byte_len());
  }
}

// A flat colour must survive a 2:1 reduction unchanged, alpha included. Averaging black and white
// gives 127.5, which must come out as 128.
TEST(Fit, FilterAveragesAndKeepsFlatColour) {
  EXPECT_EQ(pixel(fit_image(solid(720, 540, {50, 100, 150, 200}), 360, 270), 100, 100),
            (std::array<std::uint8_t, 4>{50, 100, 150, 200}));
  // Two columns, black and white, halved into one: the mean.
  DecodedImage two = solid(2, 1, {0, 0, 0, 255});
  std::memset(&two.pixels[4], 255, 4);
  EXPECT_EQ(pixel(fit_image(two, 1, 1), 0, 0), (std::array<std::uint8_t, 4>{128, 128, 128, 255}));
}

TEST(Crop, CentreSquareWithDisc) {
  // Red outside columns 50..249, green inside: only green may survive.
  DecodedImage img = solid(300, 200, {255, 0, 0, 255});
  for (std::uint32_t y = 0; y < 200; ++y)
    for (std::uint32_t x = 50; x < 250; ++x) std::memcpy(&img.pixels[(y * 300 + x) * 4], "\0\xff\0\xff", 4);
  // The centred 200 by 200 square of the 300 by 200 picture is columns 50 to 249, scaled to 56.
  // The corners outside the disc must be fully transparent and the centre green. No pixel may
  // carry red, so nothing outside the square may bleed in.
  const DecodedImage out = crop_square(img, 56);
  ASSERT_EQ(out.width, 56u);
  ASSERT_EQ(out.height, 56u);
  for (auto [x, y] : {std::pair{0u, 0u}, {55u, 0u}, {0u, 55u}, {55u, 55u}}) EXPECT_EQ(pixel(out, x, y)[3], 0);
  EXPECT_EQ(pixel(out, 28, 28), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  for (std::uint32_t y = 0; y < 56; ++y)
    for (std::uint32_t x = 0; x < 56; ++x) ASSERT_EQ(pixel(out, x, y)[0], 0) << x << "," << y;
}

TEST(Animation, GifDelaysAndComposition) {
  // Frame 2 paints one green pixel on frame 1; frame 3 restores the background first.
  const Bytes g = gif(4, 4, {{.index = 1, .delay_cs = 0},
                             {.left = 1, .top = 1, .w = 1, .h = 1, .index = 2, .delay_cs = 1, .disposal = DISPOSE_BACKGROUND},
                             {.left = 3, .top = 3, .w = 1, .h = 1, .index = 3, .delay_cs = 2, .interlace = true},
                             {.index = 1, .delay_cs = 5}});
  EXPECT_TRUE(is_animated(g));
  // The result pairs each composed picture with its duration; 1 << 20 bytes is ample for four 4 by
  // 4 frames.
  auto frames = decode_frames(g, 1 << 20, kWhole);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 4u);
  // Delays of 0 and 1 centiseconds must come back as 100 ms, while 2 and 5 stay 20 and 50 ms.
  const std::chrono::nanoseconds want[] = {100ms, 100ms, 20ms, 50ms};
  for (int i = 0; i < 4; ++i) EXPECT_EQ((*frames)[i].second, want[i]) << i;
  EXPECT_EQ(pixel((*frames)[1].first, 1, 1), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_EQ(pixel((*frames)[1].first, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  // The second frame's area is cleared before the third is drawn, so (1,1) is transparent rather
  // than green or the red below it.
  EXPECT_EQ(pixel((*frames)[2].first, 1, 1)[3], 0);  // disposed to background
  EXPECT_EQ(pixel((*frames)[2].first, 3, 3), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

// Each 10 by 10 frame costs 400 bytes. The cases require a frame to be read while the bytes used
// so far are below the budget, with at least one frame always read. So 1999 and 2000 give 5 frames
// (2000 bytes), 2001 gives 6, and 1 gives 1.
TEST(Animation, BudgetAndFrameCap) {
  std::vector<GifFrame> twenty(20, GifFrame{});
  const Bytes g = gif(10, 10, twenty);  // 400 bytes per frame
  struct Case { std::uint64_t budget; std::size_t frames; };
  for (const Case c : {Case{2000, 5}, {1999, 5}, {2001, 6}, {1, 1}, {1 << 20, 20}})
    EXPECT_EQ(decode_frames(g, c.budget, kWhole)->size(), c.frames) << c.budget;

  std::vector<GifFrame> many(600, GifFrame{});
  // With an ample budget, 600 one-pixel frames must still stop at 500.
  EXPECT_EQ(decode_frames(gif(1, 1, many), 1 << 30, kWhole)->size(), 500u);

  Bytes cut = gif(10, 10, twenty);
  // Half a file must give the frames read before the cut rather than failing, while bytes that are
  // no image give nullopt.
  cut.resize(cut.size() / 2);
  auto partial = decode_frames(cut, 1 << 20, kWhole);
  ASSERT_TRUE(partial);
  EXPECT_GT(partial->size(), 0u);
  EXPECT_LT(partial->size(), 20u);
  EXPECT_EQ(decode_frames(text("not an animation"), 1 << 20, kWhole), std::nullopt);
}

// Only a GIF or WebP with two or more frames counts as animated. Decoding an animated WebP as a
// still must give its first frame, and the 70 ms frame time must come back from decode_frames.
TEST(Animation, AnimatedFlag) {
  const Bytes anim_webp = webp_animated({solid(4, 4, {255, 0, 0, 255}), solid(4, 4, {0, 0, 255, 255})}, 70);
  struct Case { const char* what; Bytes bytes; bool animated; };
  const Case cases[] = {
      {"one-frame gif", gif(4, 4, {{}}), false},
      {"two-frame gif", gif(4, 4, {{}, {.index = 2}}), true},
      {"still webp", webp_still(solid(4, 4, {1, 1, 1, 255})), false},
      {"animated webp", anim_webp, true},
      {"png", png(solid(4, 4, {1, 1, 1, 255})), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_animated(c.bytes), c.animated) << c.what;
  auto first = decode_image_limited(anim_webp);
  ASSERT_TRUE(first);
  EXPECT_EQ(pixel(*first, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  auto frames = decode_frames(anim_webp, 1 << 20, kWhole);
  ASSERT_TRUE(frames && frames->size() == 2);
  EXPECT_EQ((*frames)[0].second, 70ms);
}

TEST(Animation, BodiesReadTheCache) {
  // Naming the directory after the process id keeps separate runs from sharing a cache.
  const auto dir = std::filesystem::temp_directory_path() / ("pilsar-frames-" + std::to_string(::getpid()));
  const auto cache = pilsar::cache::DiskCache::open(dir, 1 << 20);
  cache.write("p-id.webp", webp_animated({noise(720, 540, 1), noise(720, 540, 2)}, 40));
  // Only the .webp key was written, so the thumbnail frames must come from the second key, fitted
  // to 360 wide. The viewer, given only the absent .gif key, must find nothing.
  auto thumb = decode_thumbnail_frames(cache, "p-id.gif", "p-id.webp");
  ASSERT_TRUE(thumb);
  ASSERT_EQ(thumb->size(), 2u);
  EXPECT_EQ((*thumb)[0].first.width, 360u);
  EXPECT_EQ(decode_viewer_frames(cache, "p-id.gif"), std::nullopt);
  cache.write("a.gif", gif(300, 200, {{}, {.index = 2}}));
  auto avatar = decode_avatar_frames(cache, "a.gif", 56, AVATAR_SMALL_FRAME_BUDGET);
  ASSERT_TRUE(avatar);
  EXPECT_EQ((*avatar)[1].first.width, 56u);
  std::filesystem::remove_all(dir);
}

TEST(StillBodies, ShownSizes) {
  // 720 by 540 must give a 360-wide thumbnail, a two-frame 2000 by 100 GIF must reach the viewer
  // as 1600 by 80 and still be flagged animated, and an avatar must give 56 and 144 squares.
  auto t = decode_thumbnail(png(solid(720, 540, {1, 2, 3, 255})));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->image->width, 360u);
  EXPECT_FALSE(t->animated);
  auto v = decode_viewer_image(gif(2000, 100, {{}, {.index = 2}}));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->image->width, 1600u);
  EXPECT_EQ(v->image->height, 80u);
  EXPECT_TRUE(v->animated);
  auto a = decode_avatar(jpeg(noise(300, 200)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->small->width, 56u);
  EXPECT_EQ(a->large->width, 144u);
  EXPECT_EQ(decode_thumbnail(text("nope")), std::nullopt);
}

namespace {

// Four flat quadrants (red, green / blue, white), so a wrong turn shows in the corners.
DecodedImage quadrants(std::uint32_t w, std::uint32_t h) {
  const DecodedImage top = solid(w, 1, {255, 0, 0, 255}), low = solid(w, 1, {0, 0, 255, 255});
  DecodedImage img = solid(w, h, {255, 255, 255, 255});
  // half is the byte width of w/2 pixels, so for an odd w the extra middle column belongs to the
  // right half.
  const std::size_t half = std::size_t{w / 2} * 4, row = std::size_t{w} * 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* dst = &img.pixels[y * row];
    // The one-row pictures supply the left half of each row, red above the midline and blue below.
    // The right half is green above and stays white below.
    std::memcpy(dst, (y < h / 2 ? top : low).pixels.data(), half);
    if (y < h / 2)
      for (std::size_t x = half; x < row; x += 4) std::memcpy(dst + x, "\0\xff\0\xff", 4);
  }
  return img;
}

}  // namespace

TEST(StillBodies, LargeJpegThumbnailMatchesFullDecode) {
  // Sizes around the 1/8 and 1/4 steps, each orientation family; the reduced
  // decode must give the size and corners of decoding everything and fitting.
  struct Case { std::uint32_t w, h; std::uint8_t o; std::uint32_t tw, th; };
  // The expected sizes fit the turned picture into 360 by 270. Upright 4000 by 3000 gives 360 by
  // 270. Turned, it is 3000 by 4000, which is limited by height to 202.5 wide, rounded to 203. 300
  // by 200 turned is 200 by 300, fitted to 180 by 270.
  const Case cases[] = {
      {4000, 3000, 1, 360, 270}, {4000, 3000, 6, 203, 270}, {4000, 3000, 3, 360, 270},
      {2880, 2160, 8, 203, 270}, {2870, 2150, 1, 360, 270}, {300, 200, 6, 180, 270},
  };
  // Each size is encoded once, and only the EXIF segment differs between cases that share it, so
  // the large pictures are not encoded again.
  std::map<std::pair<std::uint32_t, std::uint32_t>, Bytes> plain;  // one encode per size
  auto file_of = [&](std::uint32_t w, std::uint32_t h, std::uint8_t o) {
    auto [it, fresh] = plain.try_emplace({w, h});
    if (fresh) it->second = jpeg(quadrants(w, h), 80);
    return jpeg_with(it->second, {exif_app1(o)});
  };
  for (const auto& c : cases) {
    const Bytes file = file_of(c.w, c.h, c.o);
    auto thumb = decode_thumbnail(file);
    ASSERT_TRUE(thumb) << c.w << "x" << c.h;
    const DecodedImage& t = *thumb->image;
    EXPECT_EQ(t.width, c.tw) << c.w << "x" << c.h << " o" << int(c.o);
    EXPECT_EQ(t.height, c.th) << c.w << "x" << c.h << " o" << int(c.o);
    EXPECT_FALSE(thumb->animated);
    // The reference is a full decode followed by a fit. Corners two pixels in are compared with
    // tolerance rather than exactly, since only the size must match exactly.
    const DecodedImage want = fit_image(*decode_image_limited(file), THUMB_W, THUMB_H);
    ASSERT_EQ(want.width, t.width);
    ASSERT_EQ(want.height, t.height);
    for (const auto& [x, y] : {std::pair{2u, 2u}, {t.width - 3, 2u}, {2u, t.height - 3}, {t.width - 3, t.height - 3}})
      EXPECT_TRUE(near(pixel(t, x, y), pixel(want, x, y))) << c.w << "x" << c.h << " o" << int(c.o) << " at " << x;
  }
  // Orientation 6 turns 4000 by 3000 into 3000 by 4000, so the top-left now shows the original's
  // lower-left quadrant, which is blue.
  auto viewer = decode_viewer_image(file_of(4000, 3000, 6));
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->image->width, 750u);
  EXPECT_EQ(viewer->image->height, 1000u);
  EXPECT_TRUE(near(pixel(*viewer->image, 10, 10), {0, 0, 255, 255}));  // the lower left quadrant, turned up
}

TEST(Animation, HugeCanvasOfTinyFramesIsBounded) {
  // A small file announcing an 8000 x 8000 canvas and a hundred 1 x 1 frames:
  // each frame is a 256 MB picture, so only four are read.
  const Bytes g = gif(8000, 8000, std::vector<GifFrame>(100, GifFrame{.w = 1, .h = 1}));
  ASSERT_LT(g.size(), 4096u);
  auto frames = decode_frames(g, std::uint64_t{1} << 40, FrameShape::fit(THUMB_W, THUMB_H));
  ASSERT_TRUE(frames);
  // The expected count is the animation limit divided by one full canvas of 256,000,000 bytes, so
  // each frame is charged at canvas size although it covers one pixel.
  EXPECT_EQ(frames->size(), MAX_ANIMATION_DECODE / (std::uint64_t{8000} * 8000 * 4));
  // A second frame that fails leaves a still, not an animation.
  Bytes cut = gif(40, 30, {{}, {.index = 2}});
  // Cutting 8 bytes from the end damages only the last frame, so the thumbnail must fall back to
  // the first frame as a still.
  cut.resize(cut.size() - 8);
  auto t = decode_thumbnail(cut);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->animated);
  EXPECT_EQ(t->image->width, 40u);
}

namespace {

// Each whole picture of the animation shaped on its own: what the frame bodies
// must give, however they get there.
std::vector<DecodedImage> shaped_whole_pictures(const Bytes& bytes, FrameShape shape) {
  std::vector<DecodedImage> out;
  // The reader's next() yields composed pictures until it returns empty. Each picture is shaped on
  // its own by the same functions the public API uses, giving the reference for decode_frames.
  auto reader = detail::open_frame_reader(bytes);
  while (auto raw = reader->next())
    out.push_back(shape.kind == FrameShape::Kind::Square ? crop_square(raw->image, shape.w)
                                                         : fit_image(raw->image, shape.w, shape.h));
  return out;
}

// Noise with a square of other noise at (x, y), as an animated WebP's frame.
DecodedImage noise_with_patch(std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  // The base is always seed 1, so every frame shares the background of noise(w, h, 1) and differs
  // only in a 40 by 30 patch. x + 40 and y + 30 must stay inside the picture.
  DecodedImage img = noise(w, h, 1);
  const DecodedImage patch = noise(40, 30, seed);
  for (std::uint32_t row = 0; row < 30; ++row)
    std::memcpy(&img.pixels[(std::size_t{y + row} * w + x) * 4], &patch.pixels[std::size_t{row} * 40 * 4], 40 * 4);
  return img;
}

}  // namespace

TEST(Animation, FramesScaledWhereTheyChangeAreTheWholePicturesScaled) {
  // Only the part of the picture a frame changed is scaled again; every frame
  // must still be exactly what scaling its whole picture gives, in each shape.
  const auto part = [](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, int disposal,
                       std::uint8_t index = 2) {
    // Pattern 5 puts all four indices, transparent 0 included, into every partial frame, so holes
    // show whatever lies beneath them.
    return GifFrame{.left = x, .top = y, .w = w, .h = h, .index = index, .disposal = disposal, .pattern = 5};
  };
  struct Case { const char* what; Bytes bytes; };
  // The cases cover each disposal mode, frames that punch holes over earlier ones, odd sizes with
  // single pixels at the edges, pictures smaller than the box or as wide as a small avatar, and a
  // WebP whose frames change only in a patch before returning to the first picture.
  const Case cases[] = {
      {"disposal modes",
       gif(500, 400, {GifFrame{.index = 1, .pattern = 3}, part(40, 30, 120, 90, DISPOSE_BACKGROUND),
                      part(100, 80, 200, 150, DISPOSE_PREVIOUS, 3), part(0, 0, 60, 50, DISPOSE_DO_NOT),
                      part(300, 200, 200, 200, DISPOSAL_UNSPECIFIED, 1), part(250, 150, 90, 90, DISPOSE_BACKGROUND)})},
      {"transparent holes over earlier frames",
       gif(480, 360, {GifFrame{.index = 3}, part(10, 10, 460, 340, DISPOSE_DO_NOT, 0),
                      part(200, 100, 50, 50, DISPOSE_PREVIOUS, 1), part(210, 110, 30, 30, DISPOSE_DO_NOT)})},
      {"odd sizes, one-pixel frames at the edges",
       gif(721, 333, {part(0, 0, 1, 1, DISPOSE_DO_NOT), part(720, 332, 1, 1, DISPOSE_BACKGROUND),
                      part(357, 0, 7, 333, DISPOSE_PREVIOUS), part(0, 165, 721, 3, DISPOSE_DO_NOT, 1),
                      part(719, 1, 2, 331, DISPOSE_BACKGROUND)})},
      {"smaller than the thumbnail box, interlaced",
       gif(150, 200, {GifFrame{.index = 1, .pattern = 7},
                      GifFrame{.left = 3, .top = 5, .w = 17, .h = 29, .index = 2, .disposal = DISPOSE_BACKGROUND,
                               .interlace = true, .pattern = 2},
                      part(140, 190, 10, 10, DISPOSE_DO_NOT)})},
      {"as wide as a small avatar", gif(56, 80, {GifFrame{.index = 1, .pattern = 1}, part(20, 30, 9, 9, DISPOSE_DO_NOT)})},
      {"webp whose frames change in a patch",
       webp_animated({noise(720, 540, 1), noise_with_patch(720, 540, 100, 200, 2), noise_with_patch(720, 540, 600, 20, 3),
                      noise(720, 540, 1)},
                     50)},
  };
  // Three fit boxes and two disc squares, so both the scaling path and the cropping path are
  // compared.
  const FrameShape shapes[] = {FrameShape::fit(THUMB_W, THUMB_H), FrameShape::fit(VIEWER_W, VIEWER_H),
                               FrameShape::fit(100, 100), FrameShape::square(AVATAR_SMALL),
                               FrameShape::square(AVATAR_LARGE)};
  for (const auto& c : cases) {
    for (const FrameShape shape : shapes) {
      const std::string where = std::string(c.what) + ", shape " + std::to_string(shape.w) + "x" +
                                std::to_string(shape.h) + (shape.kind == FrameShape::Kind::Square ? " disc" : "");
      const auto want = shaped_whole_pictures(c.bytes, shape);
      // A budget of 1 << 40 bytes keeps the budget from cutting any frame, so the counts must
      // match.
      const auto got = decode_frames(c.bytes, std::uint64_t{1} << 40, shape);
      ASSERT_TRUE(got) << where;
      ASSERT_EQ(got->size(), want.size()) << where;
      for (std::size_t i = 0; i < want.size(); ++i) {
        const DecodedImage& g = (*got)[i].first;
        ASSERT_EQ(std::pair(g.width, g.height), std::pair(want[i].width, want[i].height)) << where << ", frame " << i;
        // Exact equality is required, not nearness, so rescaling only the changed part must
        // reproduce the whole-picture result byte for byte.
        EXPECT_TRUE(g.pixels == want[i].pixels) << where << ", frame " << i;
      }
    }
  }
}
