// The report-message dialog, and the form both report dialogs are built on.
#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"
#include "view/layers.hpp"
#include "view/report_form.hpp"

namespace pilsar::view {

using namespace ui;

// The message is wrapped by emit only when present. A nullopt reaches on_press_maybe and leaves
// the row unpressable, though it is still drawn selected when asked.
Element report_choice(const Palette& p, std::string label, bool selected, std::optional<app::Message> m) {
  std::optional<Msg> press;
  if (m) press = emit(std::move(*m));
  return button(text(std::move(label)).size(13).width(Fill))
      .width(Fill)
      .padding(Padding(7, 10))
      .on_press_maybe(std::move(press))
      .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, selected));
}

// A reason's position in this list is the index the form sends in ReportOptionChanged, so
// reordering these changes what each choice means.
std::vector<std::string> service_reason_labels() {
  return {tr("Illegal content", "Contenido ilegal"), tr("Child sexual abuse", "Abuso sexual infantil"),
          tr("Threats of violence", "Amenazas de violencia"),
          tr("Against pilsar's terms", "Rompe los términos de pilsar")};
}

// Each of the four enum values has a label. A value outside them falls through to an empty string.
std::string channel_reason_label(protocol::ChannelReportReason reason) {
  switch (reason) {
    case protocol::ChannelReportReason::Spam: return tr("Spam", "Spam");
    case protocol::ChannelReportReason::Harassment: return tr("Insults or harassment", "Insultos o acoso");
    case protocol::ChannelReportReason::ChannelRules:
      return tr("Against the channel's rules", "Rompe las reglas del canal");
    case protocol::ChannelReportReason::Other: return tr("Something else", "Otra cosa");
  }
  return {};
}

Element what_goes_box(const Palette& p, std::vector<Element> lines) {
  // The heading goes in front of the caller's lines, so callers pass only the body lines.
  lines.insert(lines.begin(), text(tr("What goes to pilsar", "Qué se envía a pilsar")).size(12).font(Font::semibold()));
  return container(column(std::move(lines)).spacing(4).width(Fill))
      .padding(10)
      .width(Fill)
      .style(raised_card_style(p.background, p.surface, p.border, p.text));
}

// Takes the form by value and moves its parts into the elements. While busy, the reason rows, the
// note input and Send get no handlers, so nothing can change mid-send. Cancel keeps its handler.
Element report_form(const Palette& p, ReportForm form) {
  std::vector<Element> body = std::move(form.head);
  body.push_back(text(tr("Why", "Motivo")).size(12).color(p.text_muted));
  std::vector<Element> reasons;
  for (std::size_t i = 0; i < form.reasons.size(); ++i) {
    // Row i's message carries i as a uint8. A row is selected when that index equals form.reason.
    const auto index = static_cast<std::uint8_t>(i);
    std::optional<app::Message> m;
    if (!form.busy) m = form.reason_message(index);
    reasons.push_back(report_choice(p, std::move(form.reasons[i]), index == form.reason, std::move(m)));
  }
  body.push_back(column(std::move(reasons)).spacing(4).width(Fill));
  Element note = text_input(tr("Note (optional)", "Nota (opcional)"), form.note)
                     .id(form.note_id)
                     .size(13)
                     .line_height(1.3f)
                     .padding(10)
                     .width(Fill)
                     .input_style(input_style(p.surface, p.border, p.text, p.text_muted, p.text_faint, p.accent));
  // Without on_input, typing into a busy form sends nothing, so the note holds its text.
  if (!form.busy) note.on_input(form.note_message);
  body.push_back(std::move(note));
  // The optional box sits under the note, at the end of the scrolled body.
  if (form.box) body.push_back(std::move(*form.box));

  std::optional<Msg> send;
  // The send message is emitted only when not busy. Otherwise the button reads "Sending…" and is
  // inert.
  if (!form.busy) send = emit(std::move(form.send));
  Element footer =
      row({horizontal_space(),
           button(text(tr("Cancel", "Cancelar")).size(13))
               .padding(Padding(8, 12))
               .on_press(emit(form.close))
               .button_style(quiet_button(p)),
           button(text(form.busy ? tr("Sending…", "Enviando…") : tr("Send report", "Enviar reporte"))
                      .size(13)
                      .font(Font::semibold()))
               .padding(Padding(8, 12))
               .on_press_maybe(std::move(send))
               .button_style(solid_button_style(p.inverse, p.inverse_hover, p.on_inverse))})
          .spacing(8)
          .width(Fill);
  // Over the buttons, outside the scrolled body: the body may run past the
  // dialog's height, and the error answers the press of Send.
  if (form.error)
    footer = column({text(std::move(*form.error)).size(12).color(p.danger).width(Fill), std::move(footer)})
                 .spacing(10)
                 .width(Fill);
  // The body goes in the frame's scrolled area. The footer and its error stay outside it.
  return dialog_frame(p, std::move(form.title), std::move(form.close), column(std::move(body)).spacing(10).width(Fill),
                      std::move(footer));
}

namespace {

// A plain function matching note_message's signature, so it can be stored in the form without a
// closure.
Msg report_note_message(const std::string& text) { return emit(app::msg::ReportNoteChanged{text}); }

// Picks the wording by count. For example, 0 gives "This message…", 1 gives "the one before it",
// and 3 gives "the 3 before it".
std::string context_line(std::size_t earlier) {
  if (earlier == 0) return tr("This message, with its signature.", "Este mensaje, con su firma.");
  if (earlier == 1)
    return tr("This message and the one before it in the room, with their signatures.",
              "Este mensaje y el anterior de la sala, con sus firmas.");
  return trf("This message and the {} before it in the room, with their signatures.",
             "Este mensaje y los {} anteriores de la sala, con sus firmas.", earlier);
}

Element service_box(const Palette& p, const app::ReportDialog& d, const app::ChannelConnection& c) {
  // earlier holds pointers to the messages gathered for this report. Its size feeds the context
  // line and its items are listed above the reported one.
  const auto earlier = app::gather_report_messages(c, d.message.id, d.message.room_id);
  bool images = !d.message.attachments.empty();
  // The image line appears if the reported message or any gathered earlier one has attachments.
  for (const protocol::Message* m : earlier) images = images || !m->attachments.empty();
  const auto muted = [&](std::string line) { return text(std::move(line)).size(12).color(p.text_muted); };
  std::vector<Element> lines;
  lines.push_back(muted(context_line(earlier.size())));
  lines.push_back(muted(tr("The reason, your note, the channel's fingerprint and your account.",
                           "El motivo, tu nota, la huella del canal y tu cuenta.")));
  if (images)
    lines.push_back(muted(tr("Images go only as their id, never the file.",
                             "Las imágenes van solo como identificador, nunca el archivo.")));
  lines.push_back(muted(tr("Nobody's IP address is sent.", "No se envía la IP de nadie.")));
  // Each line shows the author's name and a preview cut at 90 characters. Earlier messages are
  // faint, and the reported one is last in full text colour.
  const auto message_line = [&](const protocol::Message& m, Color color) {
    return text(trf("{}: {}", "{}: {}", member_name(&c.members, m.author_id), message_preview_text(m, 90)))
        .exact()
        .size(11)
        .color(color);
  };
  for (const protocol::Message* m : earlier) lines.push_back(message_line(*m, p.text_faint));
  lines.push_back(message_line(d.message, p.text));
  return what_goes_box(p, std::move(lines));
}

}  // namespace

Element report_message_dialog(const App& app) {
  // Dereferenced without a check, so this must be called only while a report dialog is open.
  const app::ReportDialog& d = *app.report_dialog;
  const app::ChannelEntry* entry = connected_channel(app, d.channel);
  // Draws empty space when the dialog's channel is no longer connected.
  if (!entry) return space();
  const app::ChannelConnection& c = *entry->connection;
  const Palette& p = app.palette;
  // A server without "reports" leaves the channel target inert and adds the older-server note.
  // Reporting to the service stays possible.
  const bool reports = c.has_feature("reports");

  ReportForm form;
  form.title = tr("Report message", "Reportar mensaje");
  // Cancel and the frame's close both send ReportMessage with no message.
  form.close = app::msg::ReportMessage{std::nullopt};
  form.send = app::msg::SendReport{};
  form.busy = d.busy;
  form.head.push_back(
      container(column({text(member_name(&c.members, d.message.author_id)).exact().size(13).font(Font::semibold()),
                        text(message_preview_text(d.message, 300)).exact().size(13)})
                    .spacing(4)
                    .width(Fill))
          .padding(10)
          .width(Fill)
          .style(raised_card_style(p.background, p.surface, p.border, p.text)));
  form.head.push_back(text(tr("Send it to", "Enviar a")).size(12).color(p.text_muted));
  std::optional<app::Message> to_channel, to_service;
  // Target 0 is the channel's moderators and 1 is the service. Both choices go inert while
  // sending.
  if (reports && !d.busy) to_channel = app::msg::ReportTargetChanged{0};
  if (!d.busy) to_service = app::msg::ReportTargetChanged{1};
  form.head.push_back(row({report_choice(p, tr("The channel's moderators", "Los moderadores del canal"), d.target == 0,
                                         std::move(to_channel)),
                           report_choice(p, "pilsar", d.target == 1, std::move(to_service))})
                          .spacing(6)
                          .width(Fill));
  form.head.push_back(
      text(d.target == 0
               ? tr("For spam, insults or the channel's rules. Only this channel's moderators see it, and not who "
                    "sent it. pilsar doesn't hear about it.",
                    "Para spam, insultos o las reglas del canal. Lo ven solo los moderadores de este canal, sin saber "
                    "quién lo envió. pilsar no se entera.")
               : tr("For illegal content or content against pilsar's terms. pilsar's team reviews it and can block "
                    "the account everywhere.",
                    "Para contenido ilegal o que rompe los términos de pilsar. Lo revisa el equipo de pilsar, que "
                    "puede bloquear la cuenta en todas partes."))
          .size(12)
          .color(p.text_faint));
  if (!reports)
    form.head.push_back(text(tr("This channel's server doesn't take reports yet (it's an older version).",
                                "El servidor de este canal todavía no recibe reportes (es una versión antigua)."))
                            .size(12)
                            .color(p.text_faint));
  if (d.target == 0) {
    // The labels come from the enum values 0 to 3 in order, so the row index and the reason's
    // value coincide.
    for (std::uint8_t i = 0; i < 4; ++i) form.reasons.push_back(channel_reason_label(protocol::ChannelReportReason(i)));
    // The channel target reads d.reason and the service target reads d.option. Each target keeps
    // its own selection, so switching back shows the earlier choice.
    form.reason = d.reason;
    form.reason_message = [](std::uint8_t i) { return app::Message(app::msg::ReportReasonChanged{i}); };
  } else {
    form.reasons = service_reason_labels();
    form.reason = d.option;
    form.reason_message = [](std::uint8_t i) { return app::Message(app::msg::ReportOptionChanged{i}); };
    // The box of what is sent exists only for the service target.
    form.box = service_box(p, d, c);
  }
  form.note = d.note;
  form.note_message = report_note_message;
  // The id the note input carries.
  form.note_id = "report-note";
  form.error = d.error;
  return report_form(p, std::move(form));
}

}  // namespace pilsar::view
