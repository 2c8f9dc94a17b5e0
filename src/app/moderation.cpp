// Channel settings, members and reports.
#include <pilsar/protocol/helpers.hpp>

#include "app/core.hpp"
#include "i18n/i18n.hpp"

namespace pilsar::app {
namespace {

using protocol::ClientMessage;
using protocol::Permissions;
namespace cm = protocol::client_message;

// 7 days × 24 hours × 3600 seconds = 604800. This is the default expiry of a new invite in the
// settings dialog, and the fixed expiry of an invite created outside it.
constexpr std::uint64_t kWeekSeconds = 604800;
// Upper bound for both report notes, counted with scalar_count. An edit that would pass it is
// dropped whole, so the note keeps its previous text instead of being cut short.
constexpr std::size_t kMaxNoteScalars = 1000;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives one per code
// point in valid UTF-8. For example, "é" (0xC3 0xA9) counts 1 and "ab" counts 2.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// A success notice only when the request really left for the server.
void sent_notice(App& app, bool queued, std::string text) {
  set_notice(app, queued ? std::move(text) : not_connected_text());
}

ChannelEntry* settings_entry(App& app) {
  // Resolves the entry the settings dialog was opened for, which may not be the channel now in
  // view. Null when the dialog is closed or that entry no longer exists.
  return app.channel_settings ? app.entry(app.channel_settings->channel) : nullptr;
}

// Picks the first tab by a fixed priority and asks the server only for the lists the permissions
// allow. For example, a user with review rights and 2 open reports lands on Reports, even with
// MANAGE_SERVER.
Task on(App& app, msg::OpenChannelSettings) {
  ChannelEntry* entry = app.current_entry();
  if (!entry || !entry->connected()) return Task::none();
  const ChannelConnection& c = *entry->connection;
  const Permissions p = c.permissions;
  const bool ban = can_ban(c), review = can_review_reports(c);
  const bool invites = p.contains(Permissions::CREATE_INVITES) || p.contains(Permissions::MANAGE_INVITES);
  const bool manage = p.contains(Permissions::MANAGE_SERVER);
  std::optional<ChannelSettingsTab> tab;
  if (review && c.open_reports > 0) tab = ChannelSettingsTab::Reports;
  else if (manage) tab = ChannelSettingsTab::General;
  else if (invites) tab = ChannelSettingsTab::Invites;
  else if (ban) tab = ChannelSettingsTab::Banned;
  else if (review) tab = ChannelSettingsTab::Reports;
  // Without any of these permissions the dialog does not open and no list request is sent.
  if (!tab) return Task::none();
  // The lists are requested again on every opening. A failed send here is ignored and gives no
  // notice.
  if (invites) send_command(*entry, ClientMessage{cm::ListInvites{}});
  if (ban) send_command(*entry, ClientMessage{cm::ListBans{}});
  if (review) send_command(*entry, ClientMessage{cm::ListReports{}});
  ChannelSettingsState s;
  // A fresh state on every opening: unsaved edits from an earlier opening are gone, and the
  // password field starts empty.
  s.invite_expiry = kWeekSeconds;
  s.name = c.server_name;
  s.rules = c.rules;
  // The editor's text and the text SaveRules sends both start from the server's copy of the rules.
  s.rules_editor = c.rules;
  s.join_policy = c.join_policy;
  s.channel = entry->server.id;
  s.tab = *tab;
  app.channel_settings = std::move(s);
  return Task::none();
}

Task on(App& app, msg::CloseChannelSettings) {
  // Closing throws away any unsaved name, password or rules edits.
  app.channel_settings.reset();
  return Task::none();
}

// The rules editor takes the keys whenever it comes into view.
Task focus_rules_editor(const App& app) {
  const auto& s = app.channel_settings;
  // Focus moves only on the Rules tab when rules_view is 0. Any other tab or view leaves focus
  // where it is.
  if (!s || s->tab != ChannelSettingsTab::Rules || s->rules_view != 0) return Task::none();
  return Task::focus("rules-editor");
}

Task on(App& app, msg::ChannelSettingsTabSelected m) {
  // A tab change with no dialog open changes nothing, and focus_rules_editor then returns no task.
  if (app.channel_settings) app.channel_settings->tab = m.tab;
  return focus_rules_editor(app);
}

Task on(App& app, msg::ChannelNameChanged m) {
  if (app.channel_settings) app.channel_settings->name = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::ChannelPasswordChanged m) {
  if (app.channel_settings) app.channel_settings->password = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::JoinPolicyChanged m) {
  if (app.channel_settings) app.channel_settings->join_policy = m.policy;
  return Task::none();
}

Task on(App& app, msg::SaveChannelName) {
  if (!app.channel_settings) return Task::none();
  // The name is trimmed first. A blank name sends nothing and shows no notice.
  std::string name(trim_white_space(app.channel_settings->name));
  if (name.empty()) return Task::none();
  if (ChannelEntry* entry = settings_entry(app))
    sent_notice(app, send_command(*entry, ClientMessage{cm::SetName{std::move(name)}}),
                tr("Channel name saved", "Nombre del canal guardado"));
  return Task::none();
}

Task on(App& app, msg::SaveAccess) {
  if (!app.channel_settings) return Task::none();
  // The password is taken out of the state before sending. An empty field leaves `sent` empty, so
  // SetAccess changes only the join policy.
  std::string password = std::exchange(app.channel_settings->password, {});
  std::optional<std::string> sent;
  if (!password.empty()) sent = std::move(password);
  ChannelEntry* entry = settings_entry(app);
  if (!entry) return Task::none();
  // The join policy is sent on every save, even when it has not changed.
  const bool queued = send_command(*entry, ClientMessage{cm::SetAccess{app.channel_settings->join_policy, sent}});
  if (!queued && sent) app.channel_settings->password = std::move(*sent);  // kept to be saved once connected
  sent_notice(app, queued, tr("Access saved", "Acceso guardado"));
  return Task::none();
}

Task on(App& app, msg::ShowRules) {
  ChannelEntry* entry = app.current_entry();
  if (!entry || !entry->connected() || entry->connection->rules.empty()) return Task::none();
  // OpenRoom clears this flag again, so opening any room leaves the rules page.
  entry->flags.rules_shown = true;
  entry->room_editor.reset();
  // The page takes the room's place: boxes of its messages would draw nothing.
  entry->editing.reset();
  entry->delete_prompt.reset();
  return Task::none();
}

Task on(App& app, msg::RulesEditorAction m) {
  if (!app.channel_settings) return Task::none();
  // Both fields take each edit. SaveRules reads `rules`, so the text it sends always matches what
  // the editor shows.
  app.channel_settings->rules_editor = m.text;
  app.channel_settings->rules = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::RulesViewChanged m) {
  if (app.channel_settings) app.channel_settings->rules_view = m.view;
  return focus_rules_editor(app);
}

Task on(App& app, msg::SaveRules) {
  if (!app.channel_settings) return Task::none();
  // Newlines are normalized before the validity check. Invalid text, or no entry, returns silently
  // with no notice.
  std::string text = normalize_newlines(app.channel_settings->rules);
  ChannelEntry* entry = settings_entry(app);
  if (!protocol::is_valid_text(text) || !entry) return Task::none();
  // Being offline is the only refusal here that tells the user why.
  if (!entry->connected()) {
    set_notice(app, not_connected_text());
    return Task::none();
  }
  // A server without the "rules" feature gets nothing, and no notice is shown.
  if (!entry->connection->has_feature("rules")) return Task::none();
  // Empty text after normalization removes the rules, and this flag picks the matching notice.
  const bool removed = text.empty();
  sent_notice(app, send_command(*entry, ClientMessage{cm::SetRules{std::move(text)}}),
              removed ? tr("Rules removed", "Reglas quitadas") : tr("Rules saved", "Reglas guardadas"));
  return Task::none();
}

Task on(App& app, msg::InviteUsesChanged m) {
  if (app.channel_settings) app.channel_settings->invite_uses = m.uses;
  return Task::none();
}

Task on(App& app, msg::InviteExpiryChanged m) {
  if (app.channel_settings) app.channel_settings->invite_expiry = m.seconds;
  return Task::none();
}

// When the settings dialog belongs to the channel in view, its uses and expiry are sent. Otherwise
// an invite for the viewed channel uses the request's default uses and a week's expiry. With no
// channel in view, nothing is sent and no notice is shown.
Task on(App& app, msg::CreateInvite) {
  cm::CreateInvite request;
  ChannelEntry* entry = nullptr;
  if (app.channel_settings && app.view_channel == app.channel_settings->channel) {
    entry = settings_entry(app);
    request.max_uses = app.channel_settings->invite_uses;
    request.expires_in = app.channel_settings->invite_expiry;
  } else if (app.view_channel) {
    entry = app.current_entry();
    request.expires_in = kWeekSeconds;
  }
  // A notice appears only when the request could not be queued.
  if (entry && !send_command(*entry, ClientMessage{std::move(request)})) set_notice(app, not_connected_text());
  return Task::none();
}

Task on(App& app, msg::RevokeInvite m) {
  // Revoking here, and unbanning below, ignore a failed send: no notice is shown.
  if (ChannelEntry* entry = settings_entry(app)) send_command(*entry, ClientMessage{cm::RevokeInvite{std::move(m.code)}});
  return Task::none();
}

Task on(App& app, msg::UnbanMember m) {
  if (ChannelEntry* entry = settings_entry(app)) send_command(*entry, ClientMessage{cm::Unban{m.user}});
  return Task::none();
}

Task on(App& app, msg::ReportActionPrompt m) {
  if (app.channel_settings) app.channel_settings->report_prompt = m.action;
  return Task::none();
}

// Action codes: 0 deletes the message, 1 kicks the author (member action 3), 2 bans them (member
// action 4), and 3 only resolves the report. Any code above 3 sends nothing.
Task on(App& app, msg::ReportAction m) {
  if (!app.channel_settings) return Task::none();
  app.channel_settings->report_prompt.reset();
  const std::uint64_t channel = app.channel_settings->channel;
  bool queued = true;
  // Kick and ban look up the channel themselves, so they are sent even if settings_entry below
  // finds no entry.
  if (m.action == 1) queued = run_member_action(app, channel, MemberAction{m.author, 3});
  if (m.action == 2) queued = run_member_action(app, channel, MemberAction{m.author, 4});
  ChannelEntry* entry = settings_entry(app);
  if (!entry || m.action > 3) return Task::none();
  if (m.action == 0) queued = send_command(*entry, ClientMessage{cm::DeleteMessage{m.message}});
  // The resolve is sent first and always attempted. The AND makes a failure of either request show
  // the notice.
  queued = send_command(*entry, ClientMessage{cm::ResolveReport{m.message}}) && queued;
  if (!queued) set_notice(app, not_connected_text());
  return Task::none();
}

Task on(App& app, msg::OpenMemberMenu m) {
  if (!app.view_channel) return Task::none();
  // The menu keeps the channel in view and the pointer position from the moment it opened.
  app.member_menu = MemberMenu{m.user, *app.view_channel, window_facts().pointer_x, window_facts().pointer_y};
  return Task::none();
}

Task on(App& app, msg::CloseMemberMenu) {
  app.member_menu.reset();
  return Task::none();
}

Task on(App& app, msg::MemberMenuAction m) {
  if (!app.member_menu) return Task::none();
  // The menu closes before any action runs, whether or not that action then succeeds.
  const MemberMenu menu = *std::exchange(app.member_menu, std::nullopt);
  // Role changes (kinds 0–2) run at once. Kick, ban, transfer and any other kind go to the profile
  // card for confirmation.
  if (m.action.kind <= 2) {
    if (!run_member_action(app, menu.channel, m.action)) set_notice(app, not_connected_text());
    return Task::none();
  }
  app.profile_card.channel = menu.channel;
  app.profile_card.user = menu.user;
  app.profile_card.state = ProfileCard::Confirm{m.action};
  return Task::none();
}

Task on(App& app, msg::OpenProfileCard m) {
  app.member_menu.reset();
  if (!app.view_channel) return Task::none();
  app.profile_card.channel = *app.view_channel;
  app.profile_card.user = m.user;
  app.profile_card.state = ProfileCard::Open{};
  return Task::none();
}

Task on(App& app, msg::CloseProfileCard) {
  app.profile_card.state = ProfileCard::Closed{};
  return Task::none();
}

Task on(App& app, msg::ConfirmMemberAction m) {
  // A confirmation only replaces an open card; a closed card stays closed.
  if (app.profile_card.open()) app.profile_card.state = ProfileCard::Confirm{m.action};
  return Task::none();
}

Task on(App& app, msg::RunMemberAction m) {
  if (!app.profile_card.open()) return Task::none();
  // The card shows the last known members while its channel is offline; an
  // action that cannot leave keeps the card as it is and says why.
  if (!run_member_action(app, app.profile_card.channel, m.action)) {
    set_notice(app, not_connected_text());
    return Task::none();
  }
  // After a role change the card returns to its open view. Kick, ban and transfer close it.
  if (m.action.kind <= 2) app.profile_card.state = ProfileCard::Open{};
  else app.profile_card.state = ProfileCard::Closed{};
  return Task::none();
}

Task on(App& app, msg::ToggleOfflineMembers) {
  // The flag belongs to each channel entry, so every channel keeps its own choice.
  if (ChannelEntry* entry = app.current_entry()) entry->flags.show_offline = !entry->flags.show_offline;
  return Task::none();
}

Task on(App& app, msg::ReportTargetChanged m) {
  if (!app.report_dialog) return Task::none();
  app.report_dialog->target = m.target;
  // Changing the target clears the error left by the previous attempt.
  app.report_dialog->error.reset();
  return Task::none();
}

Task on(App& app, msg::ReportReasonChanged m) {
  if (app.report_dialog) app.report_dialog->reason = m.reason;
  return Task::none();
}

Task on(App& app, msg::ReportOptionChanged m) {
  if (app.report_dialog) app.report_dialog->option = m.option;
  return Task::none();
}

Task on(App& app, msg::ReportNoteChanged m) {
  // An oversized edit is ignored entirely, leaving the note as it was.
  if (app.report_dialog && scalar_count(m.text) <= kMaxNoteScalars) app.report_dialog->note = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::ReportMedia m) {
  // An empty target means the dialog is being cancelled.
  if (!m.target) {
    app.media_report.reset();
    return Task::none();
  }
  ChannelEntry* entry = app.current_entry();
  if (!entry) return Task::none();
  MediaReportDialog d;
  d.channel = entry->server.id;
  d.user = m.target->first;
  d.kind = m.target->second;
  // Both report dialogs share this counter, so every opening gets a distinct serial. report_answer
  // matches replies against it.
  d.serial = ++app.report_dialogs_opened;
  app.media_report = std::move(d);
  // The profile card closes so the media dialog takes its place.
  app.profile_card.state = ProfileCard::Closed{};
  return Task::focus("media-report-note");
}

Task on(App& app, msg::MediaReportReasonChanged m) {
  if (app.media_report) app.media_report->reason = m.reason;
  return Task::none();
}

Task on(App& app, msg::MediaReportNoteChanged m) {
  if (app.media_report && scalar_count(m.text) <= kMaxNoteScalars) app.media_report->note = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::ReportMessage m) {
  if (!m.message) {
    app.report_dialog.reset();
    return Task::none();
  }
  ChannelEntry* entry = app.current_entry();
  if (!entry || !entry->connected()) return Task::none();
  const protocol::Message* message = find_message(*entry->connection, *m.message);
  if (!message) return Task::none();
  ReportDialog d;
  d.message = *message;
  d.channel = entry->server.id;
  // Target 0 (the channel's moderators) is chosen when the server has the "reports" feature.
  // Otherwise the target is 1, and send_message_report sends the report to the account service.
  d.target = entry->connection->has_feature("reports") ? 0 : 1;
  d.serial = ++app.report_dialogs_opened;
  app.report_dialog = std::move(d);
  return Task::focus("report-note");
}

Task on(App& app, msg::SendReport) { return send_message_report(app); }
Task on(App& app, msg::SendMediaReport) { return send_media_report(app); }

// What the service said about a report: closed with thanks, or the reason in
// the dialog. `already` is the notice for a repeated report. Only the dialog
// it was sent from, in the session it was sent in, takes the answer: that
// dialog may have been cancelled and another opened (or sent) meanwhile.
template <class Dialog, class Sent>
Task report_answer(App& app, std::optional<Dialog>& dialog, const Sent& m, std::string already, bool photo) {
  // Answers from an earlier session are dropped before anything else, even an unauthorized one.
  if (!session_current(app, m.session)) return Task::none();
  const AccountResult<bool>& result = m.result;
  // An expired session signs out even when the dialog has since closed.
  if (!result && result.error().is_unauthorized()) return sign_out(app, session_expired_text());
  if (!dialog || dialog->serial != m.dialog) return Task::none();
  if (result) {
    // A false result means the report was a repeat, so the `already` notice is shown instead of
    // thanks.
    dialog.reset();
    set_notice(app, *result ? tr("Report sent to pilsar. Thank you.", "Reporte enviado a pilsar. Gracias.")
                            : std::move(already));
    return Task::none();
  }
  const account::AccountError& error = result.error();
  // Clearing busy lets the user send again from the same dialog, with the note still in it.
  dialog->busy = false;
  const bool server = error.kind() == account::AccountError::Kind::Server;
  if (server && error.code() == "rate_limited")
    dialog->error = tr("You've reached today's limit of reports", "Llegaste al límite de reportes de hoy");
  else if (photo && server && (error.message() == "photo_changed" || error.code() == "photo_changed"))
    dialog->error = tr("Their photo just changed. Look at the new one before reporting it.",
                       "Su foto acaba de cambiar. Mira la nueva antes de reportarla.");
  else if (error.unreadable_reply())  // it answered: "couldn't reach" would be untrue, and it may have the report
    dialog->error = trf("The identity server answered with something unreadable ({}); the report may have arrived",
                        "El servidor de identidad respondió con algo ilegible ({}); puede que el reporte haya llegado",
                        error.network_text());
  else
    dialog->error =
        trf("Couldn't send the report: {}", "No se pudo enviar el reporte: {}", account::account_error_text(error));
  return Task::none();
}

Task on(App& app, msg::ReportSent m) {
  return report_answer(app, app.report_dialog, m,
                       tr("You had already reported this message", "Ya habías reportado este mensaje"), false);
}

Task on(App& app, msg::MediaReportSent m) {
  return report_answer(app, app.media_report, m, tr("You had already reported this", "Ya habías reportado esto"),
                       true);
}

}  // namespace

Task update_moderation(App& app, ModerationMessage m) {
  // Each message variant goes to its matching `on` overload.
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

std::string not_connected_text() {
  return tr("This channel is not connected right now", "Este canal no está conectado ahora");
}

// Kinds 0–2 become SetRole with the kind cast to a role, 3 kicks, 4 bans and 5 transfers
// ownership. Returns false only when the entry is missing or the send fails, so an unknown kind
// returns true and no notice appears.
bool run_member_action(App& app, std::uint64_t channel, const MemberAction& action) {
  std::optional<ClientMessage> request;
  switch (action.kind) {
    case 0: case 1: case 2:
      request = ClientMessage{cm::SetRole{action.user, static_cast<protocol::Role>(action.kind)}};
      break;
    case 3: request = ClientMessage{cm::Kick{action.user}}; break;
    case 4: request = ClientMessage{cm::Ban{action.user}}; break;
    case 5: request = ClientMessage{cm::TransferOwnership{action.user}}; break;
    default: return true;  // no such action: nothing to send
  }
  ChannelEntry* entry = app.entry(channel);
  if (!entry || !send_command(*entry, std::move(*request))) return false;
  // After a ban the ban list is fetched again, but only when the connection already holds bans and
  // has the "bans" feature and the BAN permission.
  if (action.kind == 4 && entry->connected() && entry->connection->bans && entry->connection->has_feature("bans") &&
      entry->connection->permissions.contains(Permissions::BAN))
    send_command(*entry, ClientMessage{cm::ListBans{}});
  return true;
}

}  // namespace pilsar::app
