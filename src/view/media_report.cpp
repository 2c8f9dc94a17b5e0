// The photo or screen report dialog, on the shared report form.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"
#include "view/report_form.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

// Builds the report dialog for a member's profile photo or live screen share by filling a
// ReportForm and handing it to the shared report_form builder. It reads the open MediaReportDialog
// state: channel and user to find the member, kind to pick photo or screen wording, and reason,
// note, busy and error to show the form's current values. The layer shows nothing once the channel
// stops accepting commands or the member leaves its list. This helper turns each edit of the note
// field into a MediaReportNoteChanged message carrying the whole new text.
Msg media_report_note_message(const std::string& text) { return emit(app::msg::MediaReportNoteChanged{text}); }

}  // namespace

Element report_media_dialog(const App& app) {
  // Callers must only draw this layer while app.media_report is set; it is dereferenced without a
  // check.
  const app::MediaReportDialog& d = *app.media_report;
  const app::ChannelEntry* entry = connected_channel(app, d.channel);
  // An empty space, not an error, when the channel is no longer connected, so the layer stays
  // quietly blank.
  if (!entry) return space();
  const auto member = entry->connection->members.find(d.user);
  if (member == entry->connection->members.end()) return space();
  const protocol::Member& m = member->second;
  const Palette& p = app.palette;
  // Kind 0 is the photo report; every other value gets the screen-share wording.
  const bool photo = d.kind == 0;

  ReportForm form;
  form.title = photo ? tr("Report profile photo", "Reportar foto de perfil")
                     : tr("Report screen share", "Reportar pantalla compartida");
  // Closing sends ReportMedia with no value, which is how this dialog is cleared.
  form.close = app::msg::ReportMedia{std::nullopt};
  form.send = app::msg::SendMediaReport{};
  form.busy = d.busy;
  if (photo) {
    std::optional<std::string_view> key;
    // The avatar key is only set when the member has one; without it avatar is given nullopt.
    if (m.avatar) key = *m.avatar;
    form.head.push_back(
        container(avatar(app.gallery.get(), p, m.display_name, key, 96)).width(Fill).align_x(Align::Center));
  } else {
    form.head.push_back(text(trf("What {} is sharing now.", "Lo que {} está compartiendo ahora.", m.display_name)).exact().size(13));
  }
  form.reasons = service_reason_labels();
  form.reason = d.reason;
  // Each reason index from the list becomes its own MediaReportReasonChanged message.
  form.reason_message = [](std::uint8_t i) { return app::Message(app::msg::MediaReportReasonChanged{i}); };
  form.note = d.note;
  form.note_message = media_report_note_message;
  // A fixed id for the note input, separate from any other report dialog's field.
  form.note_id = "media-report-note";
  const auto muted = [&](std::string line) { return text(std::move(line)).size(12).color(p.text_muted); };
  // The box's first line depends on the kind; the IP line is shown for both.
  form.box = what_goes_box(
      p, {muted(photo ? tr("Which photo, the reason, your note and your account. pilsar's team reviews it and can "
                           "remove the photo or block the account.",
                           "Qué foto, el motivo, tu nota y tu cuenta. Lo revisa el equipo de pilsar, que puede quitar "
                           "la foto o bloquear la cuenta.")
                        : tr("Who and in which channel, the reason, your note and your account. Nothing of the screen "
                             "is recorded or sent. pilsar's team can block the account, and suspend the channel if "
                             "pilsar hosts it.",
                             "Quién y en qué canal, el motivo, tu nota y tu cuenta. No se graba ni se envía nada de la "
                             "pantalla. El equipo de pilsar puede bloquear la cuenta, y suspender el canal si pilsar lo "
                             "hospeda.")),
          muted(tr("Nobody's IP address is sent.", "No se envía la IP de nadie."))});
  form.error = d.error;
  return report_form(p, std::move(form));
}

}  // namespace pilsar::view
