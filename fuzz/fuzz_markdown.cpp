// Rules markdown: every input parses into pieces that borrow from it in work
// proportional to its length, and the fast parser gives exactly the pieces of
// a literal reading of the rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "markdown/markdown.hpp"
#include "markdown/naive_markdown.hpp"

using namespace pilsar::markdown;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Long runs of markup characters must not make the work grow faster than the text.
  std::size_t work = 0;
  const std::vector<MarkdownBlock> blocks = parse_markdown_blocks_counted(text, work);
  check(work <= 16 * size + 64);
  for (const MarkdownBlock& b : blocks) {
    check(b.indent <= 3);
    if (b.kind == MarkdownBlock::Heading) check(b.level >= 1 && b.level <= 3);
    if (b.kind == MarkdownBlock::Rule) check(b.pieces.empty());
    for (const MarkdownInline& p : b.pieces) {
      if (p.kind == MarkdownInline::Break) continue;
      check(!p.text.empty());
      check(p.text.data() >= text.data() && p.text.data() + p.text.size() <= text.data() + text.size());
      check(p.text.find('\n') == std::string_view::npos);
      if (p.kind == MarkdownInline::Link) check(p.text.starts_with("http://") || p.text.starts_with("https://"));
    }
  }
  // The literal reading walks the text again from every opener; keep it to
  // inputs where that stays quick.
  if (size <= 1024) {
    std::vector<MarkdownInline> fast, slow;
    parse_markdown_inline(text, false, true, fast);
    naive::parse_inline(text, false, true, slow);
    check(fast == slow);
  }
  return 0;
}
