// Account and Friends pages. For now the Account page shows who is signed in
// and the sign-out step with its confirmation; the account card's links and
// the friends lists are drawn here later.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

Element sign_out_block(const App& app) {
  const Palette& p = app.palette;
  const ButtonStyle danger = danger_button_style(p.surface, p.text_faint, p.on_inverse, p.danger);
  if (!app.settings_screen.sign_out_prompt)
    return column({text(tr("Sign out of pilsar on this computer.", "Cierra la sesión de pilsar en esta computadora."))
                       .size(13)
                       .color(p.text_muted),
                   button(row({icon_glyph(ICON_SIGN_OUT, 15), text(tr("Sign out", "Cerrar sesión")).size(13)})
                              .spacing(8)
                              .align_y(Align::Center))
                       .padding(Padding(8, 12))
                       .on_press(emit(app::msg::SignOutPrompt{true}))
                       .button_style(danger)})
        .spacing(10);
  return column({text(tr("Sign out now? You'll leave voice and every channel until you sign in again.",
                         "¿Cerrar sesión ahora? Saldrás de la voz y de todos los canales hasta que vuelvas a entrar."))
                     .size(13),
                 row({button(text(tr("Cancel", "Cancelar")).size(13))
                          .padding(Padding(8, 12))
                          .on_press(emit(app::msg::SignOutPrompt{false}))
                          .button_style(quiet_button(p)),
                      button(text(tr("Sign out", "Cerrar sesión")).size(13).font(Font::semibold()))
                          .padding(Padding(8, 14))
                          .on_press(emit(app::msg::SignOut{}))
                          .button_style(danger)})
                     .spacing(8)})
      .spacing(10);
}

}  // namespace

Element account_page(const App& app) {
  const Palette& p = app.palette;
  std::vector<Element> items;
  if (app.session) {
    const account::User& u = app.session->user;
    const std::string& shown = u.display_name.empty() ? u.username : u.display_name;
    items.push_back(row({avatar(app.gallery.get(), p, shown, std::nullopt, 72),
                         column({text(shown).size(18).font(Font::semibold()),
                                 text("@" + u.username).size(13).color(p.text_muted)})
                             .spacing(2)})
                        .spacing(16)
                        .align_y(Align::Center));
  }
  items.push_back(divider(p));
  items.push_back(sign_out_block(app));
  return column(std::move(items)).spacing(18).width(Fill);
}

Element friends_page(const App& app) { return pending_page_note(app); }

}  // namespace pilsar::view
