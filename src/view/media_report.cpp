// The photo or screen report dialog. For now its frame with the member and
// Cancel; the picture, reasons, note and Send are drawn here later.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

Element report_media_dialog(const App& app) {
  const app::MediaReportDialog& d = *app.media_report;
  const app::ChannelEntry* entry = connected_channel(app, d.channel);
  if (!entry || !entry->connection->members.contains(d.user)) return space();
  const Palette& p = app.palette;
  const app::Message close = app::msg::ReportMedia{std::nullopt};
  Element body = column({text(member_name(&entry->connection->members, d.user)).size(14).font(Font::semibold()),
                         pending_page_note(app)})
                     .spacing(10)
                     .width(Fill);
  Element footer = row({horizontal_space(), button(text(tr("Cancel", "Cancelar")).size(14))
                                                .padding(Padding(9, 14))
                                                .on_press(emit(close))
                                                .button_style(quiet_button(p))})
                       .width(Fill);
  std::string title = d.kind == 0 ? tr("Report profile photo", "Reportar foto de perfil")
                                  : tr("Report screen share", "Reportar pantalla compartida");
  return dialog_frame(p, std::move(title), close, std::move(body), std::move(footer));
}

}  // namespace pilsar::view
