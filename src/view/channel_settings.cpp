// The channel settings screen: its frame with the tabs a moderator may use,
// the General tab (server update notice, name, who can join, password) and
// the Invites tab. The other three tab bodies are in channel_settings_tabs.cpp.
#include <pilsar/protocol/invite.hpp>

#include "i18n/i18n.hpp"
#include "markup/unicode.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;
using app::ChannelSettingsTab;
using protocol::JoinPolicy;
using protocol::Permissions;

namespace {

// Where a channel's owner reads how to host and update a server.
constexpr const char* kServerPage = "https://pilsar.example/server";

// Each keystroke sends the field's whole text as a message, so the settings state holds the
// unsaved draft and the server's copy stays in the connection until a save.
Msg channel_name_message(const std::string& text) { return emit(app::msg::ChannelNameChanged{text}); }
Msg channel_password_input_message(const std::string& text) { return emit(app::msg::ChannelPasswordChanged{text}); }

// The filled inverse-colored look used by Save, Save access and New invite link.
ButtonStyle solid(const Palette& p) { return solid_button_style(p.inverse, p.inverse_hover, p.on_inverse); }

// Only the text color is set. At rest it is the accent color. Hovered or pressed moves each
// channel 35% of the way from the accent toward the text color, with alpha forced to 1. For
// example, accent r 0.2 and text r 0.9 give 0.2 + 0.35 × 0.7 = 0.445.
ButtonStyle link_style(Color text_color, Color accent) {
  return [=](Status s) {
    ButtonLook look;
    const bool hot = s == Status::Hovered || s == Status::Pressed;
    look.text_color = hot ? Color{accent.r + 0.35f * (text_color.r - accent.r),
                                  accent.g + 0.35f * (text_color.g - accent.g),
                                  accent.b + 0.35f * (text_color.b - accent.b), 1.0f}
                          : accent;
    return look;
  };
}

InputStyle field_style(const Palette& p) {
  return input_style(p.surface, p.border, p.text, p.text_muted, p.text_faint, p.accent);
}

// An empty m leaves the button with no press handler. general_tab uses this to block Save and Save
// access until the draft differs from the server.
Element primary_button(const Palette& p, std::string label, std::optional<app::Message> m) {
  std::optional<Msg> press;
  if (m) press = emit(std::move(*m));
  return button(text(std::move(label)).size(13).font(Font::semibold()))
      .padding(Padding(9, 14))
      .on_press_maybe(std::move(press))
      .button_style(solid(p));
}

// Used on both the draft policy and the server's current policy. Comparing the two decides the
// placeholder text and whether a new password is required.
bool has_password(JoinPolicy policy) {
  return policy == JoinPolicy::Password || policy == JoinPolicy::InviteAndPassword;
}

// allowed is indexed by the tab's numeric value, as the ChannelSettingsTab(i) cast in tab_gates
// shows. tabs holds the permitted tabs in index order. The size 5 must match the number of tab
// values.
struct Gates {
  bool allowed[5] = {};
  std::vector<ChannelSettingsTab> tabs;
};

// Index 1 opens with either invite permission. Indices 2 to 4 also need the server to report the
// "bans", "reports" or "rules" feature, so an older server hides them even from a member who holds
// the permission. For example, a member holding only CREATE_INVITES gets one entry in tabs, so
// view_channel_settings draws no tab strip.
Gates tab_gates(const app::ChannelConnection& c) {
  const Permissions p = c.permissions;
  Gates g;
  g.allowed[0] = p.contains(Permissions::MANAGE_SERVER);
  g.allowed[1] = p.contains(Permissions::CREATE_INVITES) || p.contains(Permissions::MANAGE_INVITES);
  g.allowed[2] = p.contains(Permissions::BAN) && c.has_feature("bans");
  g.allowed[3] = p.contains(Permissions::MANAGE_MESSAGES) && c.has_feature("reports");
  g.allowed[4] = p.contains(Permissions::MANAGE_SERVER) && c.has_feature("rules");
  // Pushing in index order keeps the strip's order fixed, whichever permissions are present.
  for (std::uint8_t i = 0; i < 5; ++i)
    if (g.allowed[i]) g.tabs.push_back(ChannelSettingsTab(i));
  return g;
}

std::string tab_label(ChannelSettingsTab tab) {
  switch (tab) {
    case ChannelSettingsTab::General: return tr("General", "General");
    case ChannelSettingsTab::Invites: return tr("Invites", "Invitaciones");
    case ChannelSettingsTab::Banned: return tr("Banned", "Bloqueados");
    case ChannelSettingsTab::Reports: return tr("Reports", "Reportes");
    case ChannelSettingsTab::Rules: return tr("Rules", "Reglas");
  }
  // Reached only for a value outside the five cases, such as a cast from an out-of-range integer.
  // It gives an empty label.
  return {};
}

// Without a notice this returns a zero-size space, so general_tab can always push it. Two install
// kinds get a shell command to copy. Any other value falls back to a button that sends OpenLink
// with the server page.
Element update_notice(const Palette& p, const app::ChannelConnection& c) {
  if (!c.update_notice) return space(Fixed(0), Fixed(0));
  // The notice unpacks into two parts: the new version, shown in the heading, and the install kind
  // that picks the instructions below.
  const auto& [version, install] = *c.update_notice;
  std::vector<Element> lines;
  lines.push_back(
      text(trf("pilsar-server {} is out", "Salió pilsar-server {}", version)).size(13).font(Font::semibold()));
  // server_version is what the channel runs now, while version above is the release being
  // announced.
  lines.push_back(text(trf("This channel runs {}. Updating takes a few seconds; messages and settings stay.",
                           "Este canal usa la {}. Actualizar toma unos segundos; los mensajes y ajustes se mantienen.",
                           c.server_version))
                      .size(12)
                      .color(p.text_faint));
  if (install == "docker") {
    lines.push_back(text(tr("Next to its docker-compose.yml, run:", "Junto a su docker-compose.yml, ejecuta:")).size(12));
    lines.push_back(copyable_code(p, "docker compose pull && docker compose up -d"));
  } else if (install == "service") {
    lines.push_back(text(tr("On the server, run:", "En el servidor, ejecuta:")).size(12));
    lines.push_back(copyable_code(p, "sudo pilsar-server update"));
    lines.push_back(text(tr("To have it update on its own, add auto_update = true to /etc/pilsar/server.toml.",
                            "Para que se actualice solo, agrega auto_update = true en /etc/pilsar/server.toml."))
                        .size(11)
                        .color(p.text_faint));
  } else {
    lines.push_back(button(text(tr("Download the new version", "Descargar la nueva versión")).size(12))
                        .padding(Padding(5, 10))
                        .on_press(emit(app::msg::OpenLink{kServerPage}))
                        .button_style(link_style(p.text, p.accent)));
  }
  // The icon keeps its width and the text column takes the rest of the row, so long instructions
  // wrap beside the icon.
  return container(row({icon_glyph(ICON_UPDATE, 15).color(p.accent), column(std::move(lines)).spacing(6).width(Fill)})
                       .spacing(10))
      .padding(Padding(10, 12))
      .width(Fill)
      .style(notice_style(p.background, p.text, p.accent));
}

// The switch has no default. A JoinPolicy value outside these four cases would give an empty title
// and description.
Element policy_choice(const Palette& p, JoinPolicy policy, bool selected) {
  std::string title, description;
  switch (policy) {
    case JoinPolicy::InviteOnly:
      title = tr("invite only", "solo con invitación");
      description = tr("Only with an invite link", "Solo con un link de invitación");
      break;
    case JoinPolicy::Open:
      title = tr("open", "abierto");
      description = tr("Anyone with the address", "Cualquiera con la dirección");
      break;
    case JoinPolicy::Password:
      title = tr("password protected", "con contraseña");
      description = tr("Anyone who knows the password", "Quien sepa la contraseña");
      break;
    case JoinPolicy::InviteAndPassword:
      title = tr("invite + password", "invitación + contraseña");
      description = tr("An invite link and the password", "Un link de invitación y la contraseña");
      break;
  }
  return option_row(p, std::move(title), std::move(description), selected, 52, app::msg::JoinPolicyChanged{policy});
}

// Name and access save separately: Save sends SaveChannelName and Save access sends SaveAccess.
// Each button is enabled only when its own draft differs from what the connection reports.
Element general_tab(const Palette& p, const app::ChannelSettingsState& s, const app::ChannelConnection& c) {
  const std::string_view trimmed = markup::trim_white_space(s.name);
  // The draft is trimmed before comparing. A name of only spaces can't be saved, and " General "
  // against a server name "General" counts as unchanged. Pressing Enter in the field still emits
  // SaveChannelName without this check.
  const bool name_savable = !trimmed.empty() && trimmed != c.server_name;
  std::vector<Element> items;
  items.push_back(update_notice(p, c));
  items.push_back(section_label(p, tr("NAME", "NOMBRE")));
  items.push_back(row({text_input(tr("Channel name", "Nombre del canal"), s.name)
                           .on_input(channel_name_message)
                           .on_submit(emit(app::msg::SaveChannelName{}))
                           .size(14)
                           .padding(10)
                           .width(Fill)
                           .input_style(field_style(p)),
                       primary_button(p, tr("Save", "Guardar"),
                                      name_savable ? std::optional<app::Message>(app::msg::SaveChannelName{})
                                                   : std::nullopt)})
                      .spacing(8)
                      .align_y(Align::Center)
                      .width(Fill));
  items.push_back(section_label(p, tr("WHO CAN JOIN", "QUIÉN PUEDE ENTRAR")));
  // All four policies are always listed in this fixed order. The one equal to the draft policy is
  // drawn selected, and choosing one only changes the draft.
  for (JoinPolicy policy : {JoinPolicy::InviteOnly, JoinPolicy::Open, JoinPolicy::Password, JoinPolicy::InviteAndPassword})
    items.push_back(policy_choice(p, policy, policy == s.join_policy));
  // The field shows only while the draft policy needs a password. If the server already uses such
  // a policy, an empty field keeps the current password. Otherwise a new one is required.
  if (has_password(s.join_policy)) {
    std::string placeholder = has_password(c.join_policy)
                                  ? tr("New password (leave empty to keep it)", "Contraseña nueva (vacía para mantenerla)")
                                  : tr("Password (4 characters or more)", "Contraseña (4 caracteres o más)");
    items.push_back(text_input(std::move(placeholder), s.password)
                        .password()
                        .on_input(channel_password_input_message)
                        .on_submit(emit(app::msg::SaveAccess{}))
                        .size(14)
                        .padding(10)
                        .width(Fill)
                        .input_style(field_style(p)));
  }
  // Nothing to save, or a new password policy without a usable password.
  const bool unchanged = s.join_policy == c.join_policy && s.password.empty();
  // This applies only when moving from a policy without a password to one with a password. With
  // the server on Open and the draft on Password, "abc" (size 3) blocks saving. A server already
  // on Password accepts an empty field, which unchanged then handles.
  const bool short_password = has_password(s.join_policy) && !has_password(c.join_policy) && s.password.size() < 4;
  items.push_back(row({horizontal_space(),
                       primary_button(p, tr("Save access", "Guardar acceso"),
                                      unchanged || short_password ? std::nullopt
                                                                  : std::optional<app::Message>(app::msg::SaveAccess{}))})
                      .width(Fill));
  return column(std::move(items)).spacing(10).width(Fill);
}

// 3600 and 86400 get named labels. Any other value is shown in whole days by integer division:
// 604800 gives 7 days and 2592000 gives 30. An empty optional means the invite never expires.
std::string expiry_label(std::optional<std::uint64_t> seconds) {
  if (!seconds) return tr("Never", "Nunca");
  if (*seconds == 3600) return tr("1 hour", "1 hora");
  if (*seconds == 86400) return tr("1 day", "1 día");
  return trf("{} days", "{} días", *seconds / 86400);
}

// Each choice sends a change message into the settings state, and the button equal to the state is
// drawn selected. CreateInvite is sent here with no arguments.
Element invites_form(const Palette& p, const app::ChannelSettingsState& s) {
  std::vector<Element> uses;
  for (std::uint32_t n : {1u, 5u, 25u})
    uses.push_back(option_button(p, std::to_string(n), s.invite_uses == n, app::msg::InviteUsesChanged{n}));
  // An empty invite_uses means unlimited. The default-constructed InviteUsesChanged carries an
  // empty value, which selects it.
  uses.push_back(option_button(p, tr("Unlimited", "Ilimitados"), !s.invite_uses, app::msg::InviteUsesChanged{}));
  std::vector<Element> expiries;
  // The last entry, an empty optional, is the Never choice. Optional == matches an empty state
  // against it and not against any number.
  for (std::optional<std::uint64_t> v : {std::optional<std::uint64_t>(3600), std::optional<std::uint64_t>(86400),
                                         std::optional<std::uint64_t>(604800), std::optional<std::uint64_t>(2592000),
                                         std::optional<std::uint64_t>()})
    expiries.push_back(option_button(p, expiry_label(v), s.invite_expiry == v, app::msg::InviteExpiryChanged{v}));
  Element create = button(row({icon_glyph(ICON_ADD_FRIEND, 15), text(tr("New invite link", "Nuevo link de invitación")).size(13)})
                              .spacing(8)
                              .align_y(Align::Center))
                       .padding(Padding(8, 12))
                       .on_press(emit(app::msg::CreateInvite{}))
                       .button_style(solid(p));
  return column({section_label(p, tr("USES", "USOS")), row(std::move(uses)).spacing(6).width(Fill),
                 section_label(p, tr("EXPIRES AFTER", "VENCE EN")), row(std::move(expiries)).spacing(6).width(Fill),
                 std::move(create)})
      .spacing(8)
      .width(Fill);
}

// Shows uses left (or unlimited), with a local expiry date appended when there is one. The date is
// day/month in Spanish and abbreviated month and day otherwise.
Element invite_row(const Palette& p, const app::ChannelEntry& entry, const app::ChannelConnection& c,
                   const protocol::Invite& invite) {
  std::string details =
      invite.uses_left ? trf("{} uses left", "quedan {} usos", *invite.uses_left) : tr("unlimited uses", "usos ilimitados");
  if (invite.expires_at)
    details = trf("{} · {}", "{} · {}", details,
                  trf("expires {}", "vence el {}", local_time_text(*invite.expires_at, spanish() ? "%d/%m" : "%b %-d")));
  // The copied link combines the server's host, port and fingerprint with the invite code, so it
  // carries everything needed to reach this server.
  const std::string link =
      protocol::invite_link(entry.server.host, entry.server.port, entry.server.fingerprint, invite.code);
  std::vector<Element> items{
      icon_glyph(ICON_LINK, 14).color(p.text_faint),
      column({text(truncate_chars(invite.code, 18)).exact().size(13), text(std::move(details)).size(11).color(p.text_faint)})
          .spacing(2)
          .width(Fill),
      with_tooltip(p,
                   button(icon_glyph(ICON_COPY, 14))
                       .padding(6)
                       .on_press(emit(app::msg::CopyToClipboard{link}))
                       .button_style(quiet_button(p)),
                   tr("Copy link", "Copiar link"))};
  // CREATE_INVITES alone lets a member revoke only the invites they created. MANAGE_INVITES allows
  // revoking any invite.
  if (invite.created_by == c.you.user_id || c.permissions.contains(Permissions::MANAGE_INVITES))
    items.push_back(with_tooltip(p,
                                 button(icon_glyph(ICON_DELETE, 14))
                                     .padding(6)
                                     .on_press(emit(app::msg::RevokeInvite{invite.code}))
                                     .button_style(quiet_button(p)),
                                 tr("Revoke", "Revocar")));
  return container(row(std::move(items)).spacing(10).align_y(Align::Center).width(Fill))
      .padding(Padding(6, 4))
      .width(Fill);
}

Element invites_list(const Palette& p, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  // An empty optional means the list hasn't arrived yet. An empty list means there are no invites.
  if (!c.invites) return column({text(tr("Loading…", "Cargando…")).size(13).color(p.text_muted)});
  if (c.invites->empty())
    return column({colored_text(p.text_muted, tr("No active invites", "No hay invitaciones activas"))});
  std::vector<Element> rows;
  for (const protocol::Invite& invite : *c.invites) rows.push_back(invite_row(p, entry, c, invite));
  return column(std::move(rows)).spacing(4).width(Fill);
}

}  // namespace

Element view_channel_settings(const App& app) {
  // The screen collapses to an empty space when settings are closed, when the channel entry is
  // gone, or when it has no connection. Nothing below is dereferenced in those cases.
  if (!app.channel_settings) return space(Fill, Fixed(0));
  const app::ChannelSettingsState& s = *app.channel_settings;
  const app::ChannelEntry* entry = app.entry(s.channel);
  if (!entry || !entry->connection) return space(Fill, Fixed(0));
  const app::ChannelConnection& c = *entry->connection;
  const Palette& p = app.palette;
  const Gates gates = tab_gates(c);

  std::vector<Element> parts;
  parts.push_back(panel_header(p, tr("Channel settings", "Ajustes del canal"), app::msg::CloseChannelSettings{}));
  // A single permitted tab gets no strip, only its body.
  if (gates.tabs.size() >= 2) {
    std::vector<Element> tabs;
    for (ChannelSettingsTab tab : gates.tabs)
      tabs.push_back(button(text(tab_label(tab)).size(13))
                         .padding(Padding(7, 10))
                         .on_press(emit(app::msg::ChannelSettingsTabSelected{tab}))
                         .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, tab == s.tab)));
    parts.push_back(row(std::move(tabs)).spacing(6));
  }
  // The body of the stored tab, without checking its gate again.
  Element form = space(Fill, Fixed(0));
  Element list = column({});
  // Invites shows the creation form only with CREATE_INVITES, while its list also shows for a
  // member who has only MANAGE_INVITES. Banned and Reports fill the scrolling list, and Rules
  // fills the form slot.
  switch (s.tab) {
    case ChannelSettingsTab::General: form = general_tab(p, s, c); break;
    case ChannelSettingsTab::Invites:
      if (c.permissions.contains(Permissions::CREATE_INVITES)) form = invites_form(p, s);
      list = invites_list(p, *entry, c);
      break;
    case ChannelSettingsTab::Banned: list = view_banned_tab(app, c); break;
    case ChannelSettingsTab::Reports: list = view_reports_tab(app, c); break;
    case ChannelSettingsTab::Rules: form = view_rules_tab(app, c); break;
  }
  parts.push_back(std::move(form));
  list.width(Fill);
  // The id joins the channel number and the tab's numeric value. For example, channel 7 on tab 1
  // gives "channel-settings-list-7-1", so each channel and tab pair gets its own scrollable id.
  // Lists taller than 360 scroll.
  parts.push_back(scrollable(std::move(list))
                      .id("channel-settings-list-" + std::to_string(s.channel) + "-" +
                          std::to_string(static_cast<int>(s.tab)))
                      .width(Fill)
                      .height(Shrink)
                      .max_height(360)
                      .scroll_style(scrollable_style(p.border)));
  // The modal is 530 wide when all five tabs are allowed and 480 otherwise.
  const bool all = gates.tabs.size() == 5;
  return modal(p, column(std::move(parts)).spacing(12).width(Fixed(all ? 530 : 480)));
}

}  // namespace pilsar::view
