// The body of one chat message: text with inline markup, the edited mark,
// images and the signature badge.
#include "i18n/i18n.hpp"
#include "markup/markup.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;
using markup::MarkupSpan;

namespace {

// Usernames compare with ASCII letters folded, every other byte exact.
bool same_username(std::string_view a, std::string_view b) {
  // Renders one chat message's body as a column: the text, its attachments and, when the signature
  // check calls for it, a badge. Text is parsed into markup spans; when every span is plain and
  // the message is unedited it is drawn as simple text, otherwise each span is styled and the
  // edited mark appended as one rich text. Mentions of the viewer's own username are bolded and
  // tinted, comparing names with same_username, which only folds ASCII letters. Pending messages
  // are drawn faint and never show a badge.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z fold; bytes of other letters, such as UTF-8 sequences, must match exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Every run is what someone wrote, drawn as typed; the edited mark is ours.
Span markup_span(const Palette& p, const MarkupSpan& m, std::string_view own_username) {
  // Every run starts as the span's text marked exact, before any styling for its kind.
  Span s = span(std::string(m.text)).exactly();
  switch (m.kind) {
    case MarkupSpan::Text: break;
    case MarkupSpan::Bold: s.bold(); break;
    case MarkupSpan::Italic: s.italic(); break;
    // Inline code gets the code font at size 13 inside a bordered box drawn in surface colours.
    case MarkupSpan::Code:
      s.font = Font::code();
      s.size = 13;
      s.boxed(SpanBox{p.surface, p.border, 1, 4, 3, 0});
      break;
    case MarkupSpan::Link:
      s.colored(p.accent);
      // A link is always coloured and underlined, but only gets a click handler when the address
      // is openable.
      s.underline = true;
      // Only a plain web address is clickable; the core checks again on open.
      if (markup::is_openable_link(m.text)) s.on_link(open_link_message(s.text));
      break;
    case MarkupSpan::Mention:
      // The stored mention text has no @, so it is added for display.
      s.text = trf("@{}", "@{}", m.text);
      s.colored(p.accent);
      if (same_username(m.text, own_username)) {
        s.bold();
        Color tint = p.accent;
        // The own-mention box uses the accent colour at 0.16 alpha with a transparent border.
        tint.a = 0.16f;
        s.boxed(SpanBox{tint, TRANSPARENT, 0, 4, 2, 0});
      }
      break;
  }
  return s;
}

Element body_text(const Palette& p, std::string_view body, bool edited, bool pending, std::string_view own) {
  auto spans = markup::parse_markup(body);
  // An empty span list also counts as plain, since all_of holds for no elements.
  const bool plain = std::all_of(spans.begin(), spans.end(), [](const MarkupSpan& s) { return s.kind == MarkupSpan::Text; });
  Element out;
  // Plain unedited text skips rich text altogether.
  if (plain && !edited) {
    out = text(std::string(body)).exact().size(14);
  } else {
    std::vector<Span> runs;
    // One extra slot for the edited mark.
    runs.reserve(spans.size() + 1);
    for (const MarkupSpan& m : spans) runs.push_back(markup_span(p, m, own));
    // The mark follows the last word and wraps with the text.
    if (edited) {
      Span mark = span(tr(" (edited)", " (editado)"));
      mark.size = 11;
      mark.colored(p.text_faint);
      runs.push_back(std::move(mark));
    }
    out = rich_text(std::move(runs)).size(14);
  }
  // Pending tint applies to whichever element was built, plain or rich.
  if (pending) out.color(p.text_faint);
  return out;
}

std::optional<Element> signature_badge(const Palette& p, std::optional<app::ProofState> check) {
  // No check result, or a verified one, gives no badge.
  if (!check || *check == app::ProofState::Verified) return std::nullopt;
  if (*check == app::ProofState::Unsigned)
    return with_tooltip(p, text(tr("unsigned", "sin firma")).size(11).color(p.text_faint),
                        tr("Written before messages were signed, or from an older app: there's no way to tell "
                           "whether it was changed.",
                           "Escrito antes de que los mensajes se firmaran, o desde una app antigua: no se puede "
                           "comprobar si se cambió."));
  // Any other state reaching here gets the red changed-outside badge.
  Element badge = row({icon_glyph(ICON_INFO, 12).color(p.danger),
                       text(tr("Changed outside pilsar", "Cambiado fuera de pilsar")).size(11).color(p.danger)})
                      .spacing(4)
                      .align_y(Align::Center);
  return with_tooltip(p, std::move(badge),
                      tr("This doesn't match what its author signed: it was changed on the server, not from the app.",
                         "No coincide con lo que firmó su autor: se cambió en el servidor, no desde la app."));
}

}  // namespace

// Shared by link spans here and by other views that open links.
Msg open_link_message(const std::string& url) { return emit(app::msg::OpenLink{url}); }

Msg edit_text_message(const std::string& text) { return emit(app::msg::EditTextChanged{text}); }

Element view_message_body(const App& app, std::uint64_t channel, std::string_view body, bool edited,
                          const std::vector<protocol::Attachment>& attachments, bool pending,
                          std::optional<app::ProofState> check, std::string_view own_username) {
  const Palette& p = app.palette;
  std::vector<Element> parts;
  // An empty body adds no text element, so an attachment-only message starts with its attachments.
  if (!body.empty()) parts.push_back(body_text(p, body, edited, pending, own_username));
  if (!attachments.empty()) parts.push_back(view_attachments(app, channel, attachments, pending));
  // Pending messages pass no check, so they never get a badge.
  if (auto badge = signature_badge(p, pending ? std::nullopt : check)) parts.push_back(std::move(*badge));
  return column(std::move(parts)).spacing(6);
}

}  // namespace pilsar::view
