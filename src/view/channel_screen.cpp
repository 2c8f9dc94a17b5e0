// The signed-in base screen: the top bar with one tab per joined channel, the
// open channel (panel beside the text room or the rules page), a connection
// banner while the channel has no data, or the empty state; and the voice bar
// while the user is in a voice room.
#include <pilsar/protocol/helpers.hpp>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

// Secondary buttons use the quiet look; primary buttons are solid in the inverse colours.
ButtonStyle secondary(const Palette& p) { return quiet_button(p); }
ButtonStyle primary(const Palette& p) { return solid_button_style(p.inverse, p.inverse_hover, p.on_inverse); }

// Connected shows the success colour and Failed the danger colour. Every other status, such as
// connecting or retrying, shows the faint text colour.
Color dot_color(const Palette& p, const app::ChannelStatus& status) {
  if (std::holds_alternative<app::ChannelStatus::Connected>(status.value)) return p.success;
  if (std::holds_alternative<app::ChannelStatus::Failed>(status.value)) return p.danger;
  return p.text_faint;
}

// A tab shows the status dot, the server name and, while the user's voice session is in this
// channel, the voice icon. A mentions badge follows when there are mentions. The name is semibold
// when the tab is selected or has unread messages.
Element channel_tab(const App& app, const app::ChannelEntry& entry) {
  const Palette& p = app.palette;
  const bool selected = app.view_channel == entry.id();
  // The open channel counts as having nothing unread or mentioned. Its tab therefore never shows a
  // badge, and it is bold only for being selected.
  const auto [unread, mentions] = selected ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : app::unread_total(entry);
  std::vector<Element> items;
  items.push_back(color_dot(dot_color(p, entry.status), 7));
  items.push_back(text(entry.server.name).exact().size(14).font(selected || unread > 0 ? Font::semibold() : Font::regular()));
  if (app.voice && app.voice->channel == entry.id()) items.push_back(icon_glyph(ICON_VOICE, 13).color(p.accent));
  if (mentions > 0)
    items.push_back(view_count_badge(p, std::uint32_t(std::min<std::uint64_t>(mentions, UINT32_MAX))));
  return button(row(std::move(items)).spacing(8).align_y(Align::Center))
      .padding(Padding(7, 14))
      .on_press(emit(app::msg::SelectChannel{entry.id()}))
      .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, selected));
}

// An available update with a package downloads in place; one without a package opens the download
// page. A downloaded update asks for a restart and uses the solid look. Any other status draws an
// empty space instead of a button.
Element update_notice(const App& app) {
  const Palette& p = app.palette;
  std::string label;
  std::optional<app::Message> message;
  bool solid = false;
  const auto& status = app.update_state.status.value;
  if (const auto* a = std::get_if<app::UpdateStatus::Available>(&status)) {
    if (a->update.package) {
      label = trf("Update to {}", "Actualizar a {}", a->update.version);
      message = app::msg::DownloadUpdate{};
    } else {
      label = trf("Version {} is out", "Salió la versión {}", a->update.version);
      message = app::msg::OpenDownloadPage{};
    }
  } else if (const auto* d = std::get_if<app::UpdateStatus::Downloaded>(&status)) {
    label = trf("Restart to update to {}", "Reiniciar y actualizar a {}", d->update.version);
    message = app::msg::InstallUpdate{};
    solid = true;
  } else {
    return space();
  }
  // `message` is always set here, because every branch that leaves it unset has already returned.
  return button(row({icon_glyph(ICON_UPDATE, 14), text(std::move(label)).size(13)}).spacing(7).align_y(Align::Center))
      .padding(Padding(6, 12))
      .on_press(emit(std::move(*message)))
      .button_style(status_button_style(p, solid));
}

// The avatar key is the address's last segment, when that is a valid key.
std::optional<std::string_view> avatar_key_of(const std::optional<std::string>& url) {
  // Without an address there is no key. The returned view points into the given string, so that
  // string must outlive the result.
  if (!url) return std::nullopt;
  std::string_view u = *url;
  const auto slash = u.rfind('/');
  // With no slash the whole address is the candidate key. For example, "a/b/c" yields "c" and
  // "abc" yields "abc"; either is used only if `is_media_name` accepts it.
  const std::string_view last = slash == std::string_view::npos ? u : u.substr(slash + 1);
  if (!protocol::is_media_name(last)) return std::nullopt;
  return last;
}

Element user_button(const App& app) {
  const Palette& p = app.palette;
  std::string name;
  std::optional<std::string_view> key;
  // Without a session the name stays empty and the key absent. `avatar` then draws its "?" initial
  // and the label is blank.
  if (app.session) {
    name = app.session->user.display_name;
    key = avatar_key_of(app.session->user.avatar_url);
  }
  Element who = row({avatar(app.gallery.get(), p, name, key, 22), text(name).exact().size(14).color(p.text_muted)})
                    .spacing(8)
                    .align_y(Align::Center);
  return button(std::move(who))
      .padding(Padding(7, 10))
      .on_press(emit(app::msg::OpenSettings{std::uint8_t(app::SettingsSection::Account)}))
      .button_style(secondary(p));
}

// Only channels flagged as saved get a tab, and the Add channel button closes the strip. The strip
// scrolls sideways with a zero-width scrollbar. The logo, update notice, user button and settings
// gear stay outside the strip, so they remain visible.
Element top_bar(const App& app) {
  const Palette& p = app.palette;
  std::vector<Element> tabs;
  for (const app::ChannelEntry& entry : app.channels)
    if (entry.flags.saved) tabs.push_back(channel_tab(app, entry));
  tabs.push_back(button(row({icon_glyph(ICON_PLUS, 14), text(tr("Channel", "Canal")).size(14)})
                            .spacing(6)
                            .align_y(Align::Center))
                     .padding(Padding(7, 12))
                     .on_press(emit(app::msg::OpenAddChannel{}))
                     .button_style(secondary(p)));
  Element strip = scrollable(row(std::move(tabs)).spacing(4).align_y(Align::Center))
                      .direction(Direction::Horizontal)
                      .scrollbar_width(0)
                      .width(Fill)
                      .height(Shrink);
  // The gear opens the settings at `kLastSettingsSection`, while the user button opens them at the
  // Account section.
  Element settings = button(icon_glyph(ICON_SETTINGS, 16))
                         .padding(8)
                         .on_press(emit(app::msg::OpenSettings{app::kLastSettingsSection}))
                         .button_style(secondary(p));
  return container(row({logo(p, 15), space(Fixed(18), Shrink), std::move(strip), update_notice(app), user_button(app),
                        with_tooltip(p, std::move(settings), tr("Settings", "Ajustes"))})
                       .spacing(6)
                       .align_y(Align::Center)
                       .width(Fill))
      .width(Fill)
      .padding(Padding(6, 14))
      .style(card_style(p.background_deep, p.text));
}

Element banner_button(std::string label, app::Message m, ButtonStyle style) {
  return button(text(std::move(label)).size(14)).padding(Padding(8, 14)).on_press(emit(std::move(m))).button_style(
      std::move(style));
}

Element banner_title(std::string t) { return text(std::move(t)).size(18).font(Font::semibold()); }

Element banner_text(const Palette& p, std::string t, float size = 14) {
  return text(std::move(t)).size(size).color(p.text_muted).text_align(Align::Center);
}

// Fills the main area for a channel with no connection data yet, by status. Connecting shows its
// text and Remove. Connected but without data shows Loading. Retrying shows the countdown with
// Retry now and Remove. Failed shows the failure text with buttons. Any other status leaves the
// column empty.
Element connection_banner(const App& app, const app::ChannelEntry& entry) {
  const Palette& p = app.palette;
  const std::uint64_t id = entry.id();
  std::vector<Element> items;
  const auto& status = entry.status.value;
  if (std::holds_alternative<app::ChannelStatus::Connecting>(status)) {
    // The text embeds the server's name, so it is drawn exact.
    items.push_back(banner_text(p, trf("Connecting to {}…", "Conectando a {}…", app::isolate(entry.server.name)), 16).exact());
    items.push_back(banner_button(tr("Remove channel", "Quitar canal"), app::msg::RemoveChannel{id}, secondary(p)));
  } else if (std::holds_alternative<app::ChannelStatus::Connected>(status)) {
    items.push_back(banner_text(p, tr("Loading…", "Cargando…"), 16));
  } else if (const auto* r = std::get_if<app::ChannelStatus::Retrying>(&status)) {
    items.push_back(banner_title(tr("Offline", "Sin conexión")));
    items.push_back(banner_text(p, trf("Retrying in {} s…", "Reintentando en {} s…", r->secs)));
    items.push_back(
        row({banner_button(tr("Retry now", "Reintentar ahora"), app::msg::Reconnect{id}, primary(p)),
             banner_button(tr("Remove channel", "Quitar canal"), app::msg::RemoveChannel{id}, secondary(p))})
            .spacing(8));
  } else if (const auto* f = std::get_if<app::ChannelStatus::Failed>(&status)) {
    // When the server at the address answers with a different identity, the primary action
    // replaces the address. Retry becomes the secondary button, and no remove button is offered.
    if (entry.flags.identity_changed) {
      items.push_back(banner_title(tr("A different server answers here", "Aquí responde otro servidor")));
      items.push_back(banner_text(p, f->text));
      items.push_back(banner_text(p,
                                  tr("If you set up a new server at this address, it's a new channel: remove this "
                                     "one and add the new one with its invite link.",
                                     "Si levantaste un servidor nuevo en esta dirección, es un canal nuevo: quita "
                                     "este y agrega el nuevo con su link de invitación."),
                                  13));
      items.push_back(row({banner_button(tr("Replace with the new server", "Reemplazar por el servidor nuevo"),
                                         app::msg::EditChannelAddress{id}, primary(p)),
                           banner_button(tr("Retry", "Reintentar"), app::msg::Reconnect{id}, secondary(p))})
                          .spacing(8));
    } else {
      items.push_back(banner_title(tr("Couldn't join", "No se pudo entrar")));
      items.push_back(banner_text(p, f->text));
      items.push_back(row({banner_button(tr("Retry", "Reintentar"), app::msg::Reconnect{id}, primary(p)),
                           remove_channel_button(p, id)})
                          .spacing(8));
    }
  }
  return container(column(std::move(items)).spacing(10).max_width(420).align_x(Align::Center))
      .width(Fill)
      .height(Fill)
      .center();
}

// Shown when no channel is chosen or the chosen id matches no entry.
Element empty_state(const Palette& p) {
  Element add = button(text(tr("Add channel", "Agregar canal")).size(15).font(Font::semibold()))
                    .padding(Padding(10, 18))
                    .on_press(emit(app::msg::OpenAddChannel{}))
                    .button_style(primary(p));
  return container(column({text(tr("You don't have any channels yet", "Aún no tienes canales"))
                               .size(22)
                               .font(Font::semibold()),
                           text(tr("Ask someone for an invite link, or host your own server with Docker.",
                                   "Pide a alguien un link de invitación, o levanta tu propio servidor con Docker."))
                               .size(14)
                               .color(p.text_muted),
                           space(Shrink, Fixed(6)), std::move(add)})
                       .spacing(10)
                       .align_x(Align::Center))
      .width(Fill)
      .height(Fill)
      .center();
}

Element rules_view(const Palette& p, const std::string& rules) {
  Element header = container(row({icon_glyph(ICON_RULES, 17).color(p.text_faint),
                                  text(tr("Rules", "Reglas")).size(16).font(Font::semibold())})
                                 .spacing(8)
                                 .align_y(Align::Center))
                       .padding(Padding(12, 20));
  // The rules are capped at 720 wide inside a scroll area, so long rules scroll under a fixed
  // header and divider.
  Element body = scrollable(container(view_rules_page(p, rules)).padding(Padding(16, 24)).max_width(720))
                     .width(Fill)
                     .height(Fill)
                     .scroll_style(scrollable_style(p.border));
  return column({std::move(header), divider(p), std::move(body)}).width(Fill).height(Fill);
}

// A channel that lost its session keeps its last data on screen; this strip
// over it says so, with the banner's texts and buttons in one line.
std::optional<Element> offline_strip(const App& app, const app::ChannelEntry& entry) {
  const Palette& p = app.palette;
  const std::uint64_t id = entry.id();
  auto small = [&](std::string label, app::Message m, bool solid) {
    return button(text(std::move(label)).size(13))
        .padding(Padding(5, 12))
        .on_press(emit(std::move(m)))
        .button_style(solid ? primary(p) : secondary(p));
  };
  std::vector<Element> items;
  const auto& status = entry.status.value;
  if (std::holds_alternative<app::ChannelStatus::Connected>(status)) return std::nullopt;
  if (std::holds_alternative<app::ChannelStatus::Connecting>(status)) {
    items.push_back(text(tr("Offline", "Sin conexión")).size(13).font(Font::semibold()));
    items.push_back(text(trf("Connecting to {}…", "Conectando a {}…", app::isolate(entry.server.name)))
                        .exact()
                        .size(13)
                        .color(p.text_muted));
    items.push_back(horizontal_space());
  } else if (const auto* r = std::get_if<app::ChannelStatus::Retrying>(&status)) {
    items.push_back(text(tr("Offline", "Sin conexión")).size(13).font(Font::semibold()));
    items.push_back(text(trf("Retrying in {} s…", "Reintentando en {} s…", r->secs)).size(13).color(p.text_muted));
    items.push_back(horizontal_space());
    items.push_back(small(tr("Retry now", "Reintentar ahora"), app::msg::Reconnect{id}, true));
  } else if (const auto* f = std::get_if<app::ChannelStatus::Failed>(&status)) {
    const bool identity = entry.flags.identity_changed;
    items.push_back(text(identity ? tr("A different server answers here", "Aquí responde otro servidor")
                                  : tr("Couldn't join", "No se pudo entrar"))
                        .size(13)
                        .font(Font::semibold()));
    items.push_back(text(f->text).size(13).color(p.text_muted));
    items.push_back(horizontal_space());
    if (identity)
      items.push_back(small(tr("Replace with the new server", "Reemplazar por el servidor nuevo"),
                            app::msg::EditChannelAddress{id}, true));
    // Retry is the solid button only when the replace button is absent. This keeps at most one
    // solid button in the strip.
    items.push_back(small(tr("Retry", "Reintentar"), app::msg::Reconnect{id}, !identity));
    if (!identity) items.push_back(small(tr("Remove channel", "Quitar canal"), app::msg::RemoveChannel{id}, false));
  }
  // The dot is inserted at the front after the branches, so it leads every state's row.
  items.insert(items.begin(), color_dot(dot_color(p, entry.status), 7));
  // One height for every state, so the room does not jump as attempts come and go.
  return container(row(std::move(items)).spacing(10).align_y(Align::Center).width(Fill).height(Fixed(27)))
      .width(Fill)
      .padding(Padding(6, 16))
      .style(plain_box_style(p.surface, p.border, p.text));
}

// The checks run in order. With no chosen or known channel the screen shows the empty state. With
// no connection data it shows the full-area banner. Otherwise the panel sits beside the content,
// with the offline strip above it while not connected.
Element main_area(const App& app) {
  const Palette& p = app.palette;
  const app::ChannelEntry* entry = app.view_channel ? app.entry(*app.view_channel) : nullptr;
  if (!entry) return empty_state(p);
  if (!entry->connection) return connection_banner(app, *entry);
  const app::ChannelConnection& c = *entry->connection;
  // The rules page needs both the shown flag and non-empty rules. If the rules become empty while
  // the flag is set, the text room shows instead.
  Element content = entry->flags.rules_shown && !c.rules.empty() ? rules_view(p, c.rules)
                                                                   : view_text_room(app, *entry, c);
  Element open = row({view_channel_panel(app, *entry, c), vertical_divider(p), std::move(content)})
                     .width(Fill)
                     .height(Fill);
  auto strip = offline_strip(app, *entry);
  if (!strip) return open;
  return column({std::move(*strip), std::move(open)}).width(Fill).height(Fill);
}

// The bar shows while the user's own voice state in a connected channel names a room.
bool voice_bar_shown(const App& app) {
  if (!app.voice) return false;
  const app::ChannelEntry* entry = app.entry(app.voice->channel);
  if (!entry || !entry->connection) return false;
  const auto own = entry->connection->voice.find(entry->connection->your_ssrc);
  return own != entry->connection->voice.end() && own->second.room_id.has_value();
}

}  // namespace

// Stacks the top bar, a divider, the main area and, while `voice_bar_shown` holds, the voice bar
// at the bottom.
Element view_channel_screen(const App& app) {
  const Palette& p = app.palette;
  std::vector<Element> parts;
  parts.push_back(top_bar(app));
  parts.push_back(divider(p));
  parts.push_back(main_area(app));
  if (voice_bar_shown(app)) parts.push_back(view_voice_bar(app));
  return container(column(std::move(parts)).width(Fill).height(Fill))
      .width(Fill)
      .height(Fill)
      .style(card_style(p.background, p.text));
}

}  // namespace pilsar::view
