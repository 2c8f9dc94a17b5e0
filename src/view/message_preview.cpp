// The one-line preview of a message, as report dialogs and lists show it.
#include "i18n/i18n.hpp"
#include "markup/unicode.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

std::string message_preview_text(const protocol::Message& message, std::size_t limit) {
  const std::size_t n = message.attachments.size();
  const std::string images = n == 0   ? std::string()
                             : n == 1 ? tr("[1 image]", "[1 imagen]")
                                      : trf("[{} images]", "[{} imágenes]", n);
  const std::string_view body = markup::trim_white_space(message.body);
  if (body.empty()) return images;
  std::string out = truncate_chars(body, limit);
  if (!images.empty()) out += " " + images;
  return out;
}

}  // namespace pilsar::view
