// Writes a few tiny real pictures, one file each, into the folder given: the
// starting corpus of fuzz_image, so no opaque binaries live in the repository.
#include "media/fixtures.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace fixtures;

// Takes exactly one argument, the output folder; with any other argument count it prints usage and
// returns 2 before touching the file system.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // Also makes missing parent folders and does nothing when the folder already exists.
  std::filesystem::create_directories(dir);
  // small is the base picture of the three exif seeds and the first WebP frame, so each of those
  // differs from a plain seed only by what is wrapped around the picture.
  const DecodedImage small = noise(6, 4);
  const DecodedImage grey = solid(5, 3, {90, 90, 90, 128});
  const std::vector<std::pair<const char*, Bytes>> seeds = {
      {"plain.png", png(grey)},
      {"exif6.png", png_with(png(small), {png_chunk("eXIf", exif_tiff(6))})},
      {"plain.jpg", jpeg(noise(17, 9), 80)},
      {"exif8.jpg", jpeg_with(jpeg(small), {exif_app1(8)})},
      {"frames.gif", gif(8, 6, {{.index = 1, .delay_cs = 0},
                                {.left = 2, .top = 1, .w = 3, .h = 2, .index = 2, .delay_cs = 3,
                                 .disposal = DISPOSE_BACKGROUND},
                                {.left = 1, .top = 1, .w = 4, .h = 4, .index = 0, .delay_cs = 5,
                                 .disposal = DISPOSE_PREVIOUS, .interlace = true},
                                {.index = 3, .delay_cs = 2}})},
      {"still.gif", gif(3, 3, {{.index = 2}})},
      {"still.webp", webp_still(grey)},
      {"exif3.webp", webp_with_exif(webp_still(small), 3)},
      {"frames.webp", webp_animated({small, noise(6, 4, 9), solid(6, 4, {0, 0, 255, 255})}, 30)},
      {"exif.tiff", exif_tiff(5)},
  };
  // Each file is opened in binary mode, replacing any file of the same name; the first open or
  // write that fails ends the run with exit code 1, leaving earlier seeds written.
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return 1;
  }
  return 0;
}
