// The report-message dialog. For now its frame with the reported text and
// Cancel; the target choice, reasons, note and Send are drawn here later.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

Element report_message_dialog(const App& app) {
  const app::ReportDialog& d = *app.report_dialog;
  if (!connected_channel(app, d.channel)) return space();
  const Palette& p = app.palette;
  const app::Message close = app::msg::ReportMessage{std::nullopt};
  Element body = column({text(truncate_chars(d.message.body, 200)).size(13).color(p.text_muted),
                         pending_page_note(app)})
                     .spacing(10)
                     .width(Fill);
  Element footer = row({horizontal_space(), button(text(tr("Cancel", "Cancelar")).size(14))
                                                .padding(Padding(9, 14))
                                                .on_press(emit(close))
                                                .button_style(quiet_button(p))})
                       .width(Fill);
  return dialog_frame(p, tr("Report message", "Reportar mensaje"), close, std::move(body), std::move(footer));
}

}  // namespace pilsar::view
