// The Account page of the settings screen: who is signed in, the way to the
// account web site, and signing out after a confirmation.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

// Builds the signed-in user's card: a 72-size avatar, then the display name, "@username" and email
// stacked beside it. The picture is looked up in the gallery by the key derived from avatar_url.
Element account_card(const App& app, const account::User& u) {
  const Palette& p = app.palette;
  // The initial falls back to the username so an unnamed account still gets a letter.
  const std::string& initial_source = u.display_name.empty() ? u.username : u.display_name;
  return container(row({avatar(app.gallery.get(), p, initial_source, account::avatar_key(u.avatar_url), 72),
                        column({text(u.display_name).exact().size(20).font(Font::semibold()),
                                text("@" + u.username).exact().size(14).color(p.text_muted),
                                text(u.email).exact().size(13).color(p.text_faint)})
                            .spacing(3)})
                       .spacing(18)
                       .align_y(Align::Center))
      .padding(18)
      .width(Fill)
      .style(raised_card_style(p.background, p.surface, p.border, p.text));
}

// Pressing this emits OpenAccount. The page has no fields to edit; those details are changed
// through this button.
Element manage_account_button(const Palette& p) {
  return button(row({text(tr("Manage account", "Administrar cuenta")).size(14).font(Font::semibold()),
                     icon_glyph(ICON_ACCOUNT_LINK, 14)})
                    .spacing(8)
                    .align_y(Align::Center))
      .padding(Padding(9, 16))
      .on_press(emit(app::msg::OpenAccount{}))
      .button_style(solid_button_style(p.inverse, p.inverse_hover, p.on_inverse));
}

// Appends the sign-out rows to items, which has two states driven by
// settings_screen.sign_out_prompt. While the prompt is off it shows a note and a button that turns
// the prompt on. While it is on it shows the warning with Cancel, which turns it off, and Sign
// out, which emits SignOut. Signing out therefore always takes two presses.
void add_sign_out_block(const App& app, std::vector<Element>& items) {
  const Palette& p = app.palette;
  // One danger style is shared by the first Sign out button and the confirming one.
  const ButtonStyle danger = danger_button_style(p.surface, p.text_faint, p.on_inverse, p.danger);
  if (!app.settings_screen.sign_out_prompt) {
    items.push_back(text(tr("Sign out of pilsar on this computer.", "Cierra la sesión de pilsar en esta computadora."))
                        .size(13)
                        .color(p.text_muted));
    items.push_back(button(row({icon_glyph(ICON_SIGN_OUT, 15), text(tr("Sign out", "Cerrar sesión")).size(13)})
                               .spacing(8)
                               .align_y(Align::Center))
                        .padding(Padding(8, 12))
                        .on_press(emit(app::msg::SignOutPrompt{true}))
                        .button_style(danger));
    // Returning here keeps the confirmation rows out until the prompt is on.
    return;
  }
  items.push_back(text(tr("Sign out now? You'll leave voice and every channel until you sign in again.",
                          "¿Cerrar sesión ahora? Saldrás de la voz y de todos los canales hasta que vuelvas a entrar."))
                      .size(13));
  items.push_back(row({button(text(tr("Cancel", "Cancelar")).size(13))
                           .padding(Padding(8, 12))
                           .on_press(emit(app::msg::SignOutPrompt{false}))
                           .button_style(quiet_button(p)),
                       button(text(tr("Sign out", "Cerrar sesión")).size(13).font(Font::semibold()))
                           .padding(Padding(8, 14))
                           .on_press(emit(app::msg::SignOut{}))
                           .button_style(danger)})
                      .spacing(8));
}

}  // namespace

// With no session the page is an empty space. Otherwise it shows, top to bottom: the card, the
// web-managed note, the manage button, a divider between small gaps, the SESSION label and the
// sign-out rows. The column's spacing of 12 adds to the fixed gaps.
Element account_page(const App& app) {
  if (!app.session) return space();
  const Palette& p = app.palette;
  std::vector<Element> items;
  items.push_back(account_card(app, app.session->user));
  items.push_back(text(tr("Your name, picture, email, password and plan are managed on the web.",
                          "Tu nombre, foto, email, contraseña y plan se administran en la web."))
                      .size(13)
                      .color(p.text_muted));
  items.push_back(manage_account_button(p));
  // The 10 gap and the 6 gap below the divider come on top of the column spacing, setting the
  // session part apart from the account part.
  items.push_back(space(Shrink, Fixed(10)));
  items.push_back(divider(p));
  items.push_back(space(Shrink, Fixed(6)));
  items.push_back(text(tr("SESSION", "SESIÓN")).size(12).font(Font::semibold()).color(p.text_faint));
  add_sign_out_block(app, items);
  return column(std::move(items)).spacing(12).width(Fill);
}

}  // namespace pilsar::view
