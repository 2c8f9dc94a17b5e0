// A channel's rules, drawn from their markdown: headings, paragraphs, list
// items, quotes and rules, with bold, italic, code and links inside.
#include "markup/markup.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;
using markdown::MarkdownBlock;
using markdown::MarkdownInline;

namespace {

// Gap above a block, picked from its own kind and the one before it. A heading always gets 18,
// whatever precedes it. A list item after another list item gets 4, so a list stays tight.
// Anything else gets 8 after a heading and 10 otherwise. For example, a paragraph under a heading
// gets 8, and a heading under a heading gets 18.
float space_before(const MarkdownBlock& previous, const MarkdownBlock& block) {
  if (block.kind == MarkdownBlock::Heading) return 18;
  if (block.kind == MarkdownBlock::ListItem && previous.kind == MarkdownBlock::ListItem) return 4;
  return previous.kind == MarkdownBlock::Heading ? 8 : 10;
}

// Turns one parsed block into its element. A kind not handled in the switch falls out to an empty
// space().
Element block_element(const Palette& p, const MarkdownBlock& b) {
  switch (b.kind) {
    case MarkdownBlock::Heading:
      // Level 1 is drawn at 22, level 2 at 18, and every deeper level at 15. Passing true makes
      // each text piece SemiBold.
      return rich_text_spans(p, b.pieces, true, p.text, b.level == 1 ? 22.0f : b.level == 2 ? 18.0f : 15.0f);
    case MarkdownBlock::Paragraph: return rich_text_spans(p, b.pieces, false, p.text, 14);
    case MarkdownBlock::ListItem: {
      // A numbered item shows its number with a dot in muted colour. An unnumbered item shows a
      // bullet in the fainter colour.
      Element marker = b.number ? text(std::string(*b.number) + ".").size(14).color(p.text_muted)
                                : text("\u2022").size(14).color(p.text_faint);
      // The indent is 18 per level, so indent 2 gives 36. The marker sits in a fixed 22-wide
      // column, so item text lines up whether the marker is "9." or a bullet.
      return row({space(Fixed(18.0f * b.indent), Fixed(0)), container(std::move(marker)).width(Fixed(22)),
                  rich_text_spans(p, b.pieces, false, p.text, 14)});
    }
    case MarkdownBlock::Quote:
      return container(rich_text_spans(p, b.pieces, false, p.text_muted, 14))
          .width(Fill)
          .padding(Padding(8, 12))
          .style(rounded_fill_style(p.surface_raised, p.text_faint, 6));
    case MarkdownBlock::Rule: return container(divider(p)).padding(Padding(6, 0, 6, 0)).width(Fill);
  }
  return space();
}

}  // namespace

// Builds one span per inline piece, in order, and draws them as a single rich text with one size
// and colour. With heading set, every plain text piece is SemiBold, not just bold ones. Italic is
// added on top of either weight.
Element rich_text_spans(const Palette& p, const std::vector<MarkdownInline>& pieces, bool heading, Color color,
                        float size) {
  std::vector<Span> spans;
  spans.reserve(pieces.size());
  for (const MarkdownInline& piece : pieces) {
    switch (piece.kind) {
      case MarkdownInline::Text: {
        Span s = span(std::string(piece.text));
        Font f = Font::regular();
        if (heading || piece.bold) f.weight = Weight::SemiBold;
        if (piece.italic) f.slant = Slant::Italic;
        s.font = f;
        spans.push_back(std::move(s));
        break;
      }
      // Inline code gets the code font in a box filled with the surface colour and edged with the
      // border colour.
      case MarkdownInline::Code: {
        Span s = span(std::string(piece.text));
        s.font = Font::code();
        s.boxed(SpanBox{p.surface, p.border, 1, 4, 3, 0});
        spans.push_back(std::move(s));
        break;
      }
      case MarkdownInline::Link: {
        Span s = span(std::string(piece.text));
        // A link is always accent-coloured and underlined, even when it has no click handler.
        s.colored(p.accent);
        // Only a plain web address is clickable; the core checks again on open.
        if (markup::is_openable_link(piece.text)) s.on_link(open_link_message(std::string(piece.text)));
        s.underline = true;
        spans.push_back(std::move(s));
        break;
      }
      // A line break becomes a literal newline inside the same rich text.
      case MarkdownInline::Break: spans.push_back(span("\n")); break;
    }
  }
  // The owners' words, drawn as they wrote them.
  return rich_text(std::move(spans)).exact().size(size).line_height(1.3f).color(color);
}

Element view_rules_page(const Palette& p, const std::string& rules) {
  // The markdown is parsed once per render. Spacing and drawing both walk this one block list.
  const std::vector<MarkdownBlock> blocks = markdown::parse_markdown_blocks(rules);
  std::vector<Element> items;
  // Each block adds at most one spacer and one element, so n blocks fill 2n-1 items and twice the
  // count is enough.
  items.reserve(blocks.size() * 2);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // No spacer goes before the first block. Every later gap depends on the pair of blocks around
    // it.
    if (i > 0) items.push_back(space(Fixed(0), Fixed(space_before(blocks[i - 1], blocks[i]))));
    items.push_back(block_element(p, blocks[i]));
  }
  return column(std::move(items));
}

}  // namespace pilsar::view
