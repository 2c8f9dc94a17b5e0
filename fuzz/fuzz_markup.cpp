// Message markup: the spans with their delimiters put back give the message,
// links hold no character that ends a link, and the helpers built on the
// same rules agree with the spans. Also walks the grapheme boundaries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "markup/markup.hpp"
#include "markup/unicode.hpp"

using namespace pilsar::markup;

namespace {

// Any broken rule aborts, which the fuzzer reports as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// The delimiter written before a span's text; links, plain text and any other kind take none, so
// their text starts right at the span.
std::string_view opener(MarkupSpan::Kind kind) {
  switch (kind) {
    case MarkupSpan::Bold: return "**";
    case MarkupSpan::Italic: return "*";
    case MarkupSpan::Code: return "`";
    case MarkupSpan::Mention: return "@";
    default: return "";
  }
}

// A mention is only opened by "@" and has no closer; every other kind closes with what opened it,
// e.g. "**" after bold.
std::string_view closer(MarkupSpan::Kind kind) {
  return kind == MarkupSpan::Mention ? "" : opener(kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto spans = parse_markup(text);
  // End of the last span checked, its closer included; each span must begin there, so the spans
  // tile the text. For "**hi** x", bold "hi" sits at 2 with its opener at 0, pos becomes 2 + 2 + 2
  // = 6, and the text " x" must start at 6.
  std::size_t pos = 0;
  bool last_text = false;
  for (const MarkupSpan& s : spans) {
    check(!s.text.empty());
    check(s.text.data() >= text.data() && s.text.data() + s.text.size() <= text.data() + text.size());
    const auto at = static_cast<std::size_t>(s.text.data() - text.data());
    const std::string_view open = opener(s.kind), close = closer(s.kind);
    check(at >= pos + open.size() && text.substr(at - open.size(), open.size()) == open);
    check(at - open.size() == pos);  // nothing between two spans
    check(text.substr(at + s.text.size(), close.size()) == close);
    // Two plain text spans in a row would have to be one.
    check(!(last_text && s.kind == MarkupSpan::Text));
    last_text = s.kind == MarkupSpan::Text;
    pos = at + s.text.size() + close.size();
    if (s.kind == MarkupSpan::Link) {
      check(s.text.starts_with("http://") || s.text.starts_with("https://"));
      for (std::size_t i = 0; i < s.text.size();) {
        const Decoded d = decode_utf8(s.text, i);
        // A one-byte step over a byte of 0x80 or more means bad UTF-8 got into a link.
        check(d.len > 0 && !(d.len == 1 && static_cast<unsigned char>(s.text[i]) >= 0x80));
        check(!is_white_space(d.cp) && !is_control_or_bidi(d.cp));
        i += d.len;
      }
    }
    if (s.kind == MarkupSpan::Mention) check(mentions_user(text, s.text));
  }
  // The spans reach the very end of the message.
  check(pos == text.size());

  if (const auto link = first_https_link(text)) {
    bool found = false;
    for (const MarkupSpan& s : spans) found |= s.kind == MarkupSpan::Link && s.text.data() == link->data();
    check(found && link->starts_with("https://"));
  }
  if (const auto q = mention_query(text)) {
    // The query is everything after its "@" to the end, at most 32 bytes.
    check(q->at < text.size() && text[q->at] == '@' && q->query == text.substr(q->at + 1) && q->query.size() <= 32);
  }

  std::size_t clusters = 0;
  for (std::size_t p = 0; p < text.size(); ++clusters) {
    const std::size_t next = next_grapheme_boundary(text, p);
    check(next > p && next <= text.size());
    p = next;
  }
  // n runs from 0 to 6; the prefix is the whole text just when the text has at most n clusters.
  const std::size_t n = size % 7;
  const std::string_view head = grapheme_prefix(text, n);
  check(text.starts_with(head) && (clusters <= n) == (head.size() == text.size()));
  return 0;
}
