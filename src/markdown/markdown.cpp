/*
 * Turns message text into blocks of inline pieces. parse_markdown_blocks_counted splits the text
 * into lines, classifies each trimmed line as a rule, heading, list item, quote or paragraph, and
 * joins consecutive quote or paragraph lines with Break pieces. The content of each line goes
 * through one InlineParser, which handles backslash escapes, code spans, links and emphasis with
 * "*" and "_". The `work` counter, passed by reference, grows with every byte scanned, so a caller
 * can measure the cost of a parse. find_markdown_close is a separate closer search for a single
 * span in its own text.
 */
#include "markdown/markdown.hpp"

#include <algorithm>
#include <limits>

#include "markup/markup.hpp"
#include "markup/unicode.hpp"

namespace pilsar::markdown {

namespace {

using markup::decode_utf8;
using markup::decode_utf8_before;
using markup::is_alphanumeric;
using markup::is_white_space;

// Marks "no closer" in the results of closer().
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Table entries are 32-bit to halve their memory; a longer line stays plain text.
using Index = std::uint32_t;
// Also serves as a limit: a text of kNoIndex bytes or more is not tabled (see parse).
constexpr Index kNoIndex = std::numeric_limits<Index>::max();

// The ASCII punctuation ranges; only these bytes may be escaped with a backslash.
bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Byte length of the character at pos; an ASCII byte skips decoding.
std::size_t char_len(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_utf8(text, pos).len;
}

// False at or past the end, so a delimiter at the end of the text counts as not followed by a word
// character.
bool alnum_at(std::string_view text, std::size_t pos) {
  return pos < text.size() && is_alphanumeric(decode_utf8(text, pos).cp);
}

// Whether the inside begins or ends with white space, as in "* a*"; every caller passes a
// non-empty inside.
bool edges_are_white(std::string_view inside) {
  return is_white_space(decode_utf8(inside, 0).cp) || is_white_space(decode_utf8_before(inside, inside.size()).cp);
}

// `removed` receives the number of bytes trimmed, which the block parser uses as the indentation.
std::string_view trim_start(std::string_view s, std::size_t* removed = nullptr) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = decode_utf8(s, i);
    if (!is_white_space(d.cp)) break;
    i += d.len;
  }
  if (removed) *removed = i;
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto d = decode_utf8_before(s, end);
    if (!is_white_space(d.cp)) break;
    end -= d.len;
  }
  return s.substr(0, end);
}

// The inline parser of one text. A closer search as the dialect defines it walks
// forward and may skip doubled or word-bound delimiters; repeated from every
// opener of a long line that is quadratic, so the walks of "*", "_" and "__"
// are tabled once per text (right to left) and a span's inside, which ends
// earlier than the text, is corrected at its last bytes. The tables are built
// at the first opener that needs them; their memory is reused from line to
// line. Span insides are parsed from an explicit stack of frames, as nesting
// can be as deep as the text is long.
class InlineParser {
 public:
  explicit InlineParser(std::size_t& work) : work_(work) {}

  // Appends the pieces of text to out, with bold and italic as the starting style.
  void parse(std::string_view text, bool bold, bool italic, std::vector<MarkdownInline>& out) {
    if (text.size() >= kNoIndex) {
      if (!text.empty()) out.push_back({MarkdownInline::Text, bold, italic, text});
      return;
    }
    t_ = text;
    // The tables describe the previous text, so they are marked stale; their vectors keep their
    // capacity.
    stars_ready_ = unders_ready_ = runs_ready_ = false;
    frames_.clear();
    frames_.push_back({0, text.size(), 0, 0, bold, italic});
    while (!frames_.empty()) step(out);
  }

 private:
  // A span being parsed: [start, end) is its inside, cur is the next byte to look at, and pending
  // is the first byte not yet emitted as text.
  struct Frame {
    std::size_t start, end, cur, pending;
    bool bold, italic;
  };

  // Emits the bytes from pending to cur as one Text piece in the frame's style, or nothing when
  // there are none.
  void flush(Frame& f, std::vector<MarkdownInline>& out) {
    if (f.cur > f.pending)
      out.push_back({MarkdownInline::Text, f.bold, f.italic, t_.substr(f.pending, f.cur - f.pending)});
  }

  bool starts(const Frame& f, std::size_t p, std::string_view s) const {
    return p + s.size() <= f.end && t_.compare(p, s.size(), s) == 0;
  }

  // Handles one position of the innermost frame. A finished frame flushes its rest and is popped,
  // returning to the outer frame, whose cur already lies past the closer.
  void step(std::vector<MarkdownInline>& out) {
    Frame& f = frames_.back();
    const std::size_t p = f.cur;
    if (p >= f.end) {
      flush(f, out);
      frames_.pop_back();
      return;
    }
    ++work_;
    const char c = t_[p];
    // An escaped punctuation byte becomes its own Text piece without the backslash; for example,
    // "\*" gives "*".
    if (c == '\\' && p + 1 < f.end && is_ascii_punct(t_[p + 1])) {
      flush(f, out);
      out.push_back({MarkdownInline::Text, f.bold, f.italic, t_.substr(p + 1, 1)});
      f.cur = f.pending = p + 2;
      return;
    }
    if (c == '*' || c == '_') {
      emphasis(f, p, out);
      return;
    }
    if (c == '`') {
      // The closing backtick is searched for only inside the frame; code pieces carry no bold or
      // italic.
      const std::size_t q = t_.substr(0, f.end).find('`', p + 1);
      work_ += (q == std::string_view::npos ? f.end : q) - p;
      // An empty pair "``" or a lone backtick is left as plain text, and scanning moves one byte
      // on.
      if (q != std::string_view::npos && q > p + 1) {
        flush(f, out);
        out.push_back({MarkdownInline::Code, false, false, t_.substr(p + 1, q - p - 1)});
        f.cur = f.pending = q + 1;
      } else {
        f.cur = p + 1;
      }
      return;
    }
    // A link starts only where no word character or underscore precedes it inside the frame.
    if (c == 'h' && (starts(f, p, "https://") || starts(f, p, "http://")) && word_free_before(f, p)) {
      const std::size_t len = markup::link_length(t_.substr(0, f.end), p, true, work_);
      // A length of zero means there is no link here, and the "h" is treated as text.
      if (len) {
        flush(f, out);
        out.push_back({MarkdownInline::Link, false, false, t_.substr(p, len)});
        f.cur = f.pending = p + len;
        return;
      }
    }
    f.cur = p + char_len(t_, p);
  }

  // No previous character inside the frame, or one that is neither
  // alphanumeric nor an underscore.
  bool word_free_before(const Frame& f, std::size_t p) const {
    if (p == f.start) return true;
    const auto d = decode_utf8_before(t_, p);
    return !(d.cp == '_' || is_alphanumeric(d.cp));
  }

  // The longest delimiter is tried first, so "***" opens bold italic, "**" and "__" open bold, and
  // "*" and "_" open italic; these styles add to the frame's own.
  void emphasis(Frame& f, std::size_t p, std::vector<MarkdownInline>& out) {
    std::string_view delim;
    for (std::string_view d : {"***", "**", "__", "*", "_"}) {
      if (starts(f, p, d)) {
        delim = d;
        break;
      }
    }
    const bool under = delim[0] == '_';
    std::size_t q = kNone;
    // An underscore opener right after a word character never opens a span.
    if (!under || word_free_before(f, p)) q = closer(f, p + delim.size(), delim);
    const std::size_t s = p + delim.size();
    // Without a closer, or with an inside that is empty or starts or ends in white space, only one
    // byte is passed over. A failed "**" is therefore tried again as "*" at the next byte.
    if (q == kNone || q == s || edges_are_white(t_.substr(s, q - s))) {
      f.cur = p + 1;
      return;
    }
    flush(f, out);
    // The outer frame resumes after the closer once the frame of the inside is done; in "a **b**
    // c" the inside is byte 4 ("b") and the outer frame resumes at byte 7.
    f.cur = f.pending = q + delim.size();
    const bool bold = f.bold || delim.size() >= 2;
    const bool italic = f.italic || delim.size() != 2;
    frames_.push_back({s, q, s, s, bold, italic});  // f is not used past this point
  }

  // Where the closer of delim starts, searching from s inside the frame.
  std::size_t closer(const Frame& f, std::size_t s, std::string_view delim) {
    const std::size_t e = f.end;
    // Triple and double stars take the first occurrence inside the frame, with no doubling or word
    // rules.
    if (delim == "***" || delim == "**") {
      const std::size_t q = t_.substr(0, e).find(delim, s);
      work_ += (q == std::string_view::npos ? e : q) - s + 1;
      return q == std::string_view::npos ? kNone : q;
    }
    ++work_;
    if (delim == "__") {
      ensure_unders();
      // The table looks over the whole text, so its answer is used only when the pair ends within
      // the frame.
      const Index r = double_under_[s];
      // Otherwise the check below asks for an even count of same-run underscores before the final
      // pair within the inside: an inside ending in "x__" closes at e - 2, while one ending in
      // "x___" does not.
      if (r != kNoIndex && r + 2 <= e) return r;
      // Inside a span the pair at the very end closes even where the whole
      // text continues with a word character or another underscore.
      if (e >= s + 2 && t_[e - 2] == '_' && t_[e - 1] == '_' && (e - 2 - std::max<std::size_t>(s, run_start_[e - 2])) % 2 == 0)
        return e - 2;
      return kNone;
    }
    const char d = delim[0];
    if (d == '*') ensure_stars();
    if (d == '_') ensure_unders();
    // The same bound applies to the single-delimiter tables: a closer at or past the frame's end
    // belongs to an outer span.
    const Index r = (d == '*' ? star_ : under_)[s];
    if (r != kNoIndex && r < e) return r;
    // Likewise a single delimiter as the inside's last byte is not doubled.
    if (e >= s + 1 && t_[e - 1] == d && (e - 1 - std::max<std::size_t>(s, run_start_[e - 1])) % 2 == 0) return e - 1;
    return kNone;
  }

  // run_start_[i] is where the run of equal bytes holding byte i begins; for example, "a__b" gives
  // 0, 1, 1, 3.
  void ensure_runs() {
    if (runs_ready_) return;
    runs_ready_ = true;
    run_start_.assign(t_.size(), 0);
    for (std::size_t i = 0; i < t_.size(); ++i)
      run_start_[i] = i > 0 && t_[i - 1] == t_[i] ? run_start_[i - 1] : static_cast<Index>(i);
    work_ += t_.size();
  }

  // star_[i]: the closer "*" found from i over the whole text: the first "*",
  // or when it is doubled, the search again after the pair.
  void ensure_stars() {
    if (stars_ready_) return;
    stars_ready_ = true;
    ensure_runs();
    const std::size_t n = t_.size();
    // Two extra entries let i + 1 and i + 2 be read at the end of the text.
    star_.assign(n + 2, kNoIndex);
    // Works right to left, so each entry reuses one already computed; for "a**b*" the entry for
    // byte 0 is 4, as the pair at bytes 1 and 2 is skipped.
    for (std::size_t i = n; i-- > 0;) {
      if (t_[i] != '*') star_[i] = star_[i + 1];
      else if (i + 1 < n && t_[i + 1] == '*') star_[i] = star_[i + 2];
      else star_[i] = static_cast<Index>(i);
    }
    work_ += n;
  }

  // under_[i] and double_under_[i]: the same for "_" (which also skips an
  // underscore followed by a word character) and for "__".
  void ensure_unders() {
    if (unders_ready_) return;
    unders_ready_ = true;
    ensure_runs();
    const std::size_t n = t_.size();
    under_.assign(n + 2, kNoIndex);
    double_under_.assign(n + 2, kNoIndex);
    for (std::size_t i = n; i-- > 0;) {
      if (t_[i] != '_') {
        under_[i] = under_[i + 1];
        double_under_[i] = double_under_[i + 1];
        continue;
      }
      const bool doubled = i + 1 < n && t_[i + 1] == '_';
      // A pair is skipped whole, and a lone underscore followed by a word character is skipped
      // alone; otherwise the closer is here.
      if (doubled) under_[i] = under_[i + 2];
      else if (alnum_at(t_, i + 1)) under_[i] = under_[i + 1];
      else under_[i] = static_cast<Index>(i);
      // For "__", a pair followed by a third underscore or a word character is skipped by two
      // bytes.
      if (!doubled) double_under_[i] = double_under_[i + 1];
      else if (i + 2 < n && (t_[i + 2] == '_' || alnum_at(t_, i + 2))) double_under_[i] = double_under_[i + 2];
      else double_under_[i] = static_cast<Index>(i);
    }
    work_ += n;
  }

  // The caller's counter, shared by every parse through this parser.
  std::size_t& work_;
  std::string_view t_;
  std::vector<Frame> frames_;
  bool stars_ready_ = false, unders_ready_ = false, runs_ready_ = false;
  std::vector<Index> star_, under_, double_under_, run_start_;
};

// Stops at 10 digits, one more than a list number may have, so "1234567890. x" is not a list item.
std::size_t digits_at(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && n < 10 && s[n] >= '0' && s[n] <= '9') ++n;
  return n;
}

// The first byte and at least two more of it, with only white space between, as in "***" or "- -
// -"; the line must be non-empty.
bool is_thematic_break(std::string_view line) {
  const char c = line[0];
  if (c != '*' && c != '-' && c != '_') return false;
  std::size_t marks = 0;
  for (std::size_t i = 1; i < line.size();) {
    const auto d = decode_utf8(line, i);
    if (d.cp == static_cast<char32_t>(c)) ++marks;
    else if (!is_white_space(d.cp)) return false;
    i += d.len;
  }
  return marks >= 2;
}

}  // namespace

// Splits on LF and also drops a CR before it. A trailing line feed yields one more, empty, line,
// and an empty text gives no blocks.
std::vector<MarkdownBlock> parse_markdown_blocks_counted(std::string_view text, std::size_t& work) {
  std::vector<MarkdownBlock> blocks;
  InlineParser inline_parser(work);
  // A blank line, or the start of the text, ends a paragraph or quote, so the next line starts a
  // new block.
  bool after_blank = true;
  std::size_t start = 0;
  // The <= makes the text after the last line feed, even when empty, still be read as a line.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    const bool last = lf == std::string_view::npos;
    if (last) lf = text.size();
    std::string_view raw = text.substr(start, lf - start);
    if (!last && raw.ends_with('\r')) raw.remove_suffix(1);
    start = lf + 1;
    // The +1 counts the line feed.
    work += raw.size() + 1;

    const std::string_view line = trim_end(raw);
    std::size_t indentation = 0;
    const std::string_view tv = trim_start(line, &indentation);
    if (tv.empty()) {
      after_blank = true;
      if (last) break;
      continue;
    }
    const auto pieces_of = [&](std::string_view s, std::vector<MarkdownInline>& out) {
      inline_parser.parse(s, false, false, out);
    };
    const auto item = [&](std::optional<std::string_view> number, std::string_view rest) {
      MarkdownBlock b;
      b.kind = MarkdownBlock::ListItem;
      b.number = number;
      // Two bytes of indentation per level, at most level 3; for example, four spaces give level
      // 2.
      b.indent = static_cast<std::uint8_t>(std::min<std::size_t>(indentation / 2, 3));
      pieces_of(trim_start(rest), b.pieces);
      blocks.push_back(std::move(b));
    };
    std::size_t hashes = 0;
    while (hashes < tv.size() && hashes < 7 && tv[hashes] == '#') ++hashes;
    const std::size_t digits = digits_at(tv);

    // A rule is tested first, so "* * *" is a rule, not a list item.
    if (is_thematic_break(tv)) {
      blocks.push_back({MarkdownBlock::Rule, 0, std::nullopt, 0, {}});
    } else if (hashes >= 1 && hashes <= 6 && (hashes == tv.size() || tv[hashes] == ' ')) {
      MarkdownBlock b;
      b.kind = MarkdownBlock::Heading;
      // Needs one to six hashes followed by a space or the end; levels above 3 become 3, and seven
      // hashes make a paragraph.
      b.level = static_cast<std::uint8_t>(std::min<std::size_t>(hashes, 3));
      pieces_of(trim_start(tv.substr(hashes)), b.pieces);
      blocks.push_back(std::move(b));
    } else if (tv.starts_with("- ") || tv.starts_with("* ")) {
      item(std::nullopt, tv.substr(2));
    } else if (digits >= 1 && digits <= 9 && digits + 2 <= tv.size() &&
               (tv[digits] == '.' || tv[digits] == ')') && tv[digits + 1] == ' ') {
      // For example, "12) x" gives the number "12" and the text "x".
      item(tv.substr(0, digits), tv.substr(digits + 2));
    } else if (tv[0] == '>') {
      std::string_view content = tv.substr(1);
      if (content.starts_with(' ')) content.remove_prefix(1);
      // A quote line directly after another quote line joins it with a Break.
      if (!after_blank && !blocks.empty() && blocks.back().kind == MarkdownBlock::Quote) {
        blocks.back().pieces.push_back({MarkdownInline::Break, false, false, {}});
        pieces_of(content, blocks.back().pieces);
      } else {
        MarkdownBlock b;
        b.kind = MarkdownBlock::Quote;
        pieces_of(content, b.pieces);
        blocks.push_back(std::move(b));
      }
    } else if (!after_blank && !blocks.empty() && blocks.back().kind == MarkdownBlock::Paragraph) {
      // A line directly after a paragraph continues it; after a list item, heading or rule it
      // starts a new paragraph.
      blocks.back().pieces.push_back({MarkdownInline::Break, false, false, {}});
      pieces_of(tv, blocks.back().pieces);
    } else {
      MarkdownBlock b;
      b.kind = MarkdownBlock::Paragraph;
      pieces_of(tv, b.pieces);
      blocks.push_back(std::move(b));
    }
    // Any non-blank line, whatever block it made, clears the blank state.
    after_blank = false;
    if (last) break;
  }
  return blocks;
}

std::vector<MarkdownBlock> parse_markdown_blocks(std::string_view text) {
  std::size_t work = 0;
  // The count is dropped.
  return parse_markdown_blocks_counted(text, work);
}

void parse_markdown_inline(std::string_view text, bool bold, bool italic, std::vector<MarkdownInline>& out) {
  std::size_t work = 0;
  // A fresh parser per call, so no table memory carries over between calls.
  InlineParser(work).parse(text, bold, italic, out);
}

// text must begin with delim; the result holds the inside and the bytes consumed, both delimiters
// included.
std::optional<MarkdownClose> find_markdown_close(std::string_view text, std::string_view delim, bool edge_check) {
  if (delim.empty() || !text.starts_with(delim)) return std::nullopt;
  const std::string_view rest = text.substr(delim.size());
  const bool single = delim.size() == 1 && delim[0] != '`';
  const bool under = delim[0] == '_';
  std::size_t from = 0;
  for (;;) {
    const std::size_t q = rest.find(delim, from);
    if (q == std::string_view::npos) return std::nullopt;
    const std::size_t after = q + delim.size();
    // A single '*' or '_' followed by the same byte is part of a pair, and both bytes are skipped.
    if (single && after < rest.size() && rest[after] == delim[0]) {
      from = after + 1;
      continue;
    }
    // An underscore closer followed by another underscore or a word character is skipped.
    if (under && after < rest.size() && (rest[after] == '_' || alnum_at(rest, after))) {
      from = after;
      continue;
    }
    const std::string_view inside = rest.substr(0, q);
    // The first acceptable closer decides: an empty inside, or white edges when edge_check is set,
    // gives none instead of a further search.
    if (inside.empty() || (edge_check && edges_are_white(inside))) return std::nullopt;
    // For example, "*ab*" with "*" gives q = 2, the inside "ab" and a length of 4.
    return MarkdownClose{inside, 2 * delim.size() + q};
  }
}

}  // namespace pilsar::markdown
