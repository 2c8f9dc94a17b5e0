// The add-channel dialog: an address (and, after a password refusal, a
// channel password) with Cancel and Join.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

// Both dialog fields share this look, and pressing Enter in either one sends AddChannel, the same
// message Join sends. Submitting from the password field therefore tries to join with the current
// address and password.
Element dialog_input(const Palette& p, std::string placeholder, std::string value) {
  return text_input(std::move(placeholder), std::move(value))
      .width(Fill)
      .size(14)
      .padding(12)
      .on_submit(emit(app::msg::AddChannel{}))
      .input_style(input_style(p.surface, p.border, p.text, p.text_muted, p.text_faint, p.accent));
}

}  // namespace

Element add_channel_dialog(const App& app) {
  // With no dialog state this draws an empty space, so a caller can place it in a layer stack
  // without checking first.
  if (!app.add_channel) return space();
  const app::AddChannelDialog& d = *app.add_channel;
  const Palette& p = app.palette;
  const bool connecting = d.pending.has_value();
  std::vector<Element> items;
  items.push_back(text(tr("Add channel", "Agregar canal")).size(20).font(Font::semibold()));
  items.push_back(text(tr("Paste the invite link, or type the server address (ip:port).",
                          "Pega el link de invitación, o escribe la dirección del servidor (ip:puerto)."))
                      .size(13)
                      .color(p.text_muted));
  items.push_back(dialog_input(p, tr("pilsar://…  or  203.0.113.7:7700", "pilsar://…  o  203.0.113.7:7700"), d.address)
                      .id("add-input")
                      .on_input([](const std::string& t) { return emit(app::msg::AddChannelAddressChanged{t}); }));
  // The password field is shown only once show_password is set. Its text lives in the dialog state
  // and is updated through AddChannelPasswordChanged, just as the address is through
  // AddChannelAddressChanged.
  if (d.show_password)
    items.push_back(dialog_input(p, tr("Channel password", "Contraseña del canal"), d.password)
                        .password()
                        .id("add-password")
                        .on_input([](const std::string& t) { return emit(app::msg::AddChannelPasswordChanged{t}); }));
  // The error, when present, sits between the fields and the buttons in the danger color.
  if (d.error) items.push_back(text(*d.error).size(13).color(p.danger));
  Element join = button(text(connecting ? tr("Connecting…", "Conectando…") : tr("Join", "Entrar"))
                            .size(14)
                            .font(Font::semibold()))
                     .padding(Padding(9, 18))
                     .button_style(solid_button_style(p.inverse, p.inverse_hover, p.on_inverse));
  if (!connecting) join.on_press(emit(app::msg::AddChannel{}));
  items.push_back(row({horizontal_space(),
                       button(text(tr("Cancel", "Cancelar")).size(14))
                           .padding(Padding(9, 14))
                           .on_press(emit(app::msg::CloseAddChannel{}))
                           .button_style(quiet_button(p)),
                       std::move(join)})
                      .spacing(8)
                      .width(Fill));
  // The fixed 440 width is not a Portion, so modal keeps the card at the column's size instead of
  // stretching it to fill.
  return modal(p, column(std::move(items)).spacing(12).width(Fixed(440)));
}

}  // namespace pilsar::view
