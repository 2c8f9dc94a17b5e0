#pragma once
// Getting a picked or pasted picture ready to send: refuse what is not an image
// or too large, strip personal metadata or re-encode it smaller, make a preview.
#include "media/image.hpp"

#include <filesystem>
#include <variant>

namespace pilsar::media {

inline constexpr std::uint64_t MAX_UPLOAD_INPUT = 52428800;  // 50 MiB
inline constexpr std::uint32_t MAX_KEPT_SIDE = 2048;
inline constexpr std::uint32_t PREVIEW_SIDE = 128;

struct PreparedImage {
  std::vector<std::uint8_t> bytes;
  ImageKind kind = ImageKind::Jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A file path (picked or dropped) or bytes already in memory (pasted).
using AttachSource = std::variant<std::filesystem::path, std::vector<std::uint8_t>>;

std::expected<PreparedImage, ImageError> prepare_upload_image(std::span<const std::uint8_t> bytes,
                                                              std::uint64_t limit);

// The prepared image and its 128 x 128 composer preview, or the text to show.
std::expected<std::pair<PreparedImage, ImageHandle>, std::string> attach_image_task(AttachSource source,
                                                                                   std::uint64_t limit);

// A copy without text, time and Exif chunks; none when the chunk walk gives up.
std::optional<std::vector<std::uint8_t>> strip_png_metadata(std::span<const std::uint8_t> bytes);
// A copy without Exif/XMP, comments and application segments (an ICC profile
// stays); none when the segment walk gives up.
std::optional<std::vector<std::uint8_t>> strip_jpeg_metadata(std::span<const std::uint8_t> bytes);

// Baseline JPEG with the standard tables scaled to the quality (alpha dropped).
std::optional<std::vector<std::uint8_t>> encode_jpeg(const DecodedImage& image, int quality);
// 8-bit RGBA PNG, not interlaced.
std::optional<std::vector<std::uint8_t>> encode_png(const DecodedImage& image);

}  // namespace pilsar::media
