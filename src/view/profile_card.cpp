// The profile card of one channel member: who they are, friendship, their
// voice volume, reports, and for moderators the role chips and Kick, Ban and
// Make owner with the confirmation those need.
#include <algorithm>
#include <cmath>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;
using protocol::Permissions;
using protocol::Role;

namespace {

// The kind that Cancel sends with ConfirmMemberAction. It lies outside 3 to 5, so a Confirm state
// that holds it shows no question in moderation_block and the Kick/Ban buttons come back.
constexpr std::uint8_t kNoAction = 255;

// One secondary look for the close, report, Cancel and Make owner buttons. A local function keeps
// the palette fields in one place.
ButtonStyle secondary(const Palette& p) {
  return secondary_button_style(p.surface_raised, p.text, p.text_muted, p.text_faint);
}

// Member breaks out of the switch into the return below it. So does any value outside the three
// listed, which then reads as Member.
std::string role_name(Role r) {
  switch (r) {
    case Role::Admin: return tr("Admin", "Admin");
    case Role::Owner: return tr("Owner", "Dueño");
    case Role::Member: break;
  }
  return tr("Member", "Miembro");
}

// The kind is 0 for the photo and 1 for the screen, as report_row passes it. It travels paired
// with the member's user id in one ReportMedia message.
Element report_media_button(const protocol::Member& m, const Palette& p, std::string label, std::uint8_t kind) {
  return button(row({icon_glyph(ICON_REPORT, 13), text(std::move(label)).size(12)}).spacing(6).align_y(Align::Center))
      .padding(Padding(5, 10))
      .on_press(emit(app::msg::ReportMedia{std::pair{m.user_id, kind}}))
      .button_style(secondary(p));
}

// admin picks which chip this is: the Admin chip when true, the Member chip when false. The chip
// matching the member's current role is drawn selected and gets no handler. For example, for an
// Admin, the Admin chip is inert and the Member chip sends RunMemberAction kind 0.
Element role_chip(const protocol::Member& m, const Palette& p, bool admin) {
  const Role role = admin ? Role::Admin : Role::Member;
  const bool current = m.role == role;
  Element b = button(text(admin ? tr("Admin", "Admin") : tr("Member", "Miembro"))
                         .size(13)
                         .width(Fill)
                         .text_align(Align::Center))
                  .width(Fill)
                  .padding(Padding(7, 10))
                  .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, current));
  // Role changes run at once with kind 1 (admin) or 0 (member), with no confirmation step, unlike
  // kinds 3 to 5.
  if (!current) b.on_press(emit(app::msg::RunMemberAction{{m.user_id, static_cast<std::uint8_t>(admin ? 1 : 0)}}));
  return b;
}

// It emits ConfirmMemberAction, not RunMemberAction. The first press only puts the card into its
// Confirm state, and confirmation's button then runs the action.
Element danger_icon_button(const Palette& p, char32_t glyph, std::string label, app::MemberAction action) {
  return button(row({icon_glyph(glyph, 15), text(std::move(label)).size(13)}).spacing(8).align_y(Align::Center))
      .padding(Padding(8, 12))
      .on_press(emit(app::msg::ConfirmMemberAction{action}))
      .button_style(danger_button_style(p.surface, p.text_faint, p.on_inverse, p.danger));
}

// A linear scan by id. The lists are compared by Person::id only.
bool lists(const std::vector<account::Person>& people, const app::Uuid& id) {
  return std::ranges::any_of(people, [&](const account::Person& x) { return x.id == id; });
}

// Returns nullopt while the friend lists are absent. The lists are checked in a fixed order
// (friends, incoming, outgoing, blocked), and the first match wins. Only an incoming request
// (Accept) and no relation at all (RequestById) get an action; the other states draw an inert
// button.
std::optional<Element> friend_button(const App& app, const protocol::Member& m) {
  if (!app.friends) return std::nullopt;
  const account::Friends& f = *app.friends;
  const Palette& p = app.palette;
  char32_t glyph = ICON_ADD_FRIEND;
  std::string label;
  std::optional<account::FriendAction> action;
  if (lists(f.friends, m.user_id)) {
    glyph = ICON_FRIEND;
    label = tr("Friends", "Amigos");
  } else if (lists(f.incoming, m.user_id)) {
    label = tr("Accept friend request", "Aceptar solicitud");
    action = account::FriendAction{account::FriendAction::Accept{m.user_id}};
  } else if (lists(f.outgoing, m.user_id)) {
    glyph = ICON_FRIEND;
    label = tr("Request sent", "Solicitud enviada");
  } else if (lists(f.blocked, m.user_id)) {
    glyph = ICON_BAN;
    label = tr("Blocked", "Bloqueado");
  } else {
    label = tr("Add friend", "Agregar a amigos");
    action = account::FriendAction{account::FriendAction::RequestById{m.user_id}};
  }
  // True only in the no-relation case, so only "Add friend" gets the solid, inverse style.
  const bool add = action && std::holds_alternative<account::FriendAction::RequestById>(action->value);
  Element b = button(row({icon_glyph(glyph, 15), text(std::move(label)).size(13)}).spacing(8).align_y(Align::Center))
                  .padding(Padding(7, 12))
                  .button_style(add ? solid_button_style(p.inverse, p.inverse_hover, p.on_inverse) : secondary(p));
  // Without an action the button has no on_press and stays inert.
  if (action) b.on_press(emit(app::msg::FriendAction{std::move(*action)}));
  return container(std::move(b)).width(Fill).align_x(Align::Center);
}

// The slider covers 0 to 2, that is 0% to 200%, in steps of 0.05, or 5%. An unset gain reads 1.0,
// so 100%.
Element volume_row(const App& app, const protocol::Member& m) {
  const Palette& p = app.palette;
  const float gain = stored_user_gain(app, m.user_id);
  // NaN sits at 0 and other values are clamped into the slider's range. The label gets the raw
  // gain, so a stored 2.5 reads "250%" while the slider rests at its right end.
  const double shown = std::isnan(gain) ? 0.0 : std::clamp(static_cast<double>(gain), 0.0, 2.0);
  return row({icon_glyph(ICON_VOICE, 15).color(p.text_muted),
              slider(0.0, 2.0, shown, user_volume_message(m.user_id)).step(0.05).width(Fill).height(Fixed(16)),
              text(gain_label(gain)).size(12).color(p.text_muted).width(Fixed(40))})
      .spacing(10)
      .align_y(Align::Center)
      .width(Fill);
}

// Shown only with a signed-in session. There is a photo button when the member has an avatar, and
// a screen button when any share in c.shares belongs to this user. Returns nullopt when neither
// applies, so no empty row is drawn.
std::optional<Element> report_row(const App& app, const app::ChannelConnection& c, const protocol::Member& m) {
  if (!app.session) return std::nullopt;
  std::vector<Element> items;
  if (m.avatar) items.push_back(report_media_button(m, app.palette, tr("Report photo", "Reportar foto"), 0));
  if (std::ranges::any_of(c.shares, [&](const auto& s) { return s.second.user_id == m.user_id; }))
    items.push_back(report_media_button(m, app.palette, tr("Report screen", "Reportar pantalla"), 1));
  if (items.empty()) return std::nullopt;
  return container(row(std::move(items)).spacing(6)).width(Fill).align_x(Align::Center);
}

// The question of an awaiting kick, ban or transfer, with Cancel and the confirm button.
std::vector<Element> confirmation(const Palette& p, const protocol::Member& m, const app::MemberAction& action) {
  // The isolated name is what goes into every question. Kind 3 is kick, 4 is ban, and anything
  // else falls to the transfer text, which uses the name twice.
  const std::string name = app::isolate(m.display_name);
  std::string question, confirm;
  if (action.kind == 3) {
    question = trf("Kick {}? They can come back with an invite.", "¿Expulsar a {}? Puede volver con una invitación.",
                   name);
    confirm = tr("Kick", "Expulsar");
  } else if (action.kind == 4) {
    question = trf("Ban {}? They won't be able to come back until you unban them.",
                   "¿Bloquear a {}? No podrá volver hasta que lo desbloquees.", name);
    confirm = tr("Ban", "Bloquear");
  } else {
    question = trf("Make {} the owner? You'll become an admin, and only {} will be able to invite people or give the "
                   "channel back.",
                   "¿Hacer dueño a {}? Pasarás a ser admin, y solo {} podrá invitar gente o devolverte el canal.", name,
                   name);
    confirm = tr("Transfer", "Transferir");
  }
  std::vector<Element> out;
  out.push_back(text(std::move(question)).exact().size(13));
  out.push_back(row({horizontal_space(),
                     button(text(tr("Cancel", "Cancelar")).size(13))
                         .padding(Padding(8, 12))
                         .on_press(emit(app::msg::ConfirmMemberAction{{m.user_id, kNoAction}}))
                         .button_style(secondary(p)),
                     button(text(std::move(confirm)).size(13).font(Font::semibold()))
                         .padding(Padding(8, 14))
                         .on_press(emit(app::msg::RunMemberAction{action}))
                         .button_style(danger_button_style(p.surface, p.text_faint, p.on_inverse, p.danger))})
                    .spacing(8)
                    .align_y(Align::Center)
                    .width(Fill));
  // Cancel returns the card from Confirm by sending kNoAction. Confirm sends the pending action
  // itself as RunMemberAction.
  return out;
}

// Appends to the caller's items rather than returning an element, so the block can add nothing, a
// note, or several rows.
void moderation_block(const App& app, const app::ChannelConnection& c, const protocol::Member& m,
                      std::vector<Element>& items) {
  const Palette& p = app.palette;
  const Permissions perms = c.permissions;
  const bool owner = c.you.role == Role::Owner;
  // Compares the Role enum values as integers, so it depends on their declared order. Equal roles
  // give false, and the block is not drawn.
  const bool above = static_cast<int>(c.you.role) > static_cast<int>(m.role);
  // The owner's transfer needs no right; without this an owner with none could
  // choose "Make owner" in the member menu and find nothing here to confirm it.
  const bool may = perms.contains(Permissions::KICK) || perms.contains(Permissions::BAN) ||
                   perms.contains(Permissions::MANAGE_ROLES) || (owner && c.has_feature("membership"));
  // Both conditions are needed. Outranking the member without any right, or having rights over an
  // equal or higher role, shows nothing.
  if (!above || !may) return;
  items.push_back(space(Shrink, Fixed(6)));
  items.push_back(divider(p));
  // Servers without "member-admin" get only a note with their version, and the function returns
  // before any chip or button.
  if (!c.has_feature("member-admin")) {
    items.push_back(text(trf("This channel's server (v{}) doesn't support managing members from the app yet.",
                             "El servidor de este canal (v{}) todavía no permite administrar miembros desde la app.",
                             c.server_version))
                        .size(12)
                        .color(p.text_muted));
    return;
  }
  // The role chips need MANAGE_ROLES and being the owner. An admin holding MANAGE_ROLES sees no
  // chips.
  if (perms.contains(Permissions::MANAGE_ROLES) && owner) {
    items.push_back(text(tr("ROLE", "ROL")).size(12).font(Font::semibold()).color(p.text_faint));
    items.push_back(row({role_chip(m, p, false), role_chip(m, p, true)}).spacing(6).width(Fill));
  }
  const auto* confirm = std::get_if<app::ProfileCard::Confirm>(&app.profile_card.state);
  // Only kinds 3 to 5 have a question. While one is pending, the question replaces the Kick/Ban
  // row and Make owner, and the function returns early.
  if (confirm && confirm->action.kind >= 3 && confirm->action.kind <= 5) {
    for (Element& e : confirmation(p, m, confirm->action)) items.push_back(std::move(e));
    return;
  }
  std::vector<Element> actions;
  if (perms.contains(Permissions::KICK))
    actions.push_back(danger_icon_button(p, ICON_KICK, tr("Kick", "Expulsar"), {m.user_id, 3}));
  if (perms.contains(Permissions::BAN))
    actions.push_back(danger_icon_button(p, ICON_BAN, tr("Ban", "Bloquear"), {m.user_id, 4}));
  // The row is pushed even when it is empty, which happens when only the owner's transfer let the
  // block through.
  items.push_back(row(std::move(actions)).spacing(8));
  // Make owner goes through the same confirmation as Kick and Ban, with kind 5, which the check
  // above then matches.
  if (owner && c.has_feature("membership"))
    items.push_back(button(row({icon_glyph(ICON_OWNER, 15), text(tr("Make owner", "Hacer dueño")).size(13)})
                               .spacing(8)
                               .align_y(Align::Center))
                        .padding(Padding(8, 12))
                        .on_press(emit(app::msg::ConfirmMemberAction{{m.user_id, 5}}))
                        .button_style(secondary(p)));
}

}  // namespace

// Settings key volumes by the uuid's string form. A missing entry reads 1.0, unity gain.
float stored_user_gain(const App& app, const app::Uuid& user) {
  const auto& volumes = app.settings.voice.user_volumes;
  auto it = volumes.find(user.to_string());
  return it == volumes.end() ? 1.0f : it->second;
}

std::string gain_label(float gain) {
  // A value that is no number reads as the slider shows it.
  const double g = std::isfinite(gain) ? gain : (std::isnan(gain) || gain < 0 ? 0.0 : 2.0);
  // For example, 0.853 gives 85.3, which rounds to "85%". +inf reads "200%" and -inf reads "0%",
  // matching the slider's clamped ends.
  return fmt::format("{:.0f}%", std::round(g * 100.0));
}

std::function<ui::Msg(double)> user_volume_message(app::Uuid user) {
  // Captures the uuid by value, so the closure stays valid after the card is rebuilt. The slider's
  // double is narrowed to float for the message.
  return [user](double value) { return emit(app::msg::UserVolumeChanged{user, static_cast<float>(value)}); };
}

Element profile_card(const App& app) {
  const app::ChannelEntry* entry = app.entry(app.profile_card.channel);
  // Draws empty space when the card's channel is gone or not connected, instead of failing.
  if (!entry || !entry->connection) return space();
  const app::ChannelConnection& c = *entry->connection;
  auto it = c.members.find(app.profile_card.user);
  // Also empty space once the user is no longer among the members, for example after leaving or
  // being kicked.
  if (it == c.members.end()) return space();
  const protocol::Member& m = it->second;
  const Palette& p = app.palette;

  std::vector<Element> items;
  items.push_back(row({horizontal_space(), button(icon_glyph(ICON_CLOSE, 16))
                                               .padding(6)
                                               .on_press(emit(app::msg::CloseProfileCard{}))
                                               .button_style(secondary(p))})
                      .width(Fill));
  items.push_back(container(avatar(app.gallery.get(), p, m.display_name,
                                   m.avatar ? std::optional<std::string_view>(*m.avatar) : std::nullopt, 72))
                      .width(Fill)
                      .align_x(Align::Center));
  items.push_back(column({text(m.display_name).exact().size(20).font(Font::semibold()),
                          text(trf("@{}", "@{}", m.username)).exact().size(13).color(p.text_muted)})
                      .spacing(2)
                      .align_x(Align::Center)
                      .width(Fill));
  std::vector<Element> role_line;
  if (m.role == Role::Owner) role_line.push_back(icon_glyph(ICON_OWNER, 13).color(p.accent));
  else if (m.role == Role::Admin) role_line.push_back(icon_glyph(ICON_ADMIN, 13).color(p.text_muted));
  role_line.push_back(text(role_name(m.role)).size(13).color(p.text_muted));
  role_line.push_back(text("·").size(13).color(p.text_faint));
  role_line.push_back(text(m.online ? tr("online", "en línea") : tr("offline", "desconectado")).size(13).color(p.text_muted));
  items.push_back(container(row(std::move(role_line)).spacing(6).align_y(Align::Center))
                      .width(Fill)
                      .align_x(Align::Center));

  // Your own card shows only the header lines: no friend button, volume, reports or moderation.
  if (m.user_id != c.you.user_id) {
    if (auto f = friend_button(app, m)) items.push_back(std::move(*f));
    items.push_back(volume_row(app, m));
    if (auto r = report_row(app, c, m)) items.push_back(std::move(*r));
    moderation_block(app, c, m, items);
  }
  // A fixed width of 360, so long names wrap rather than widen the modal.
  return modal(p, column(std::move(items)).spacing(10).width(Fixed(360)));
}

}  // namespace pilsar::view
