// The About page. For now the version; the update status, channel cards and
// "Copy details" are drawn here later.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

Element view_about_page(const App& app) {
  const Palette& p = app.palette;
  return column({logo(p, 18), about_row(p.text_muted, tr("Version", "Versión"), "0.3.10"), pending_page_note(app)})
      .spacing(14)
      .width(Fill);
}

}  // namespace pilsar::view
