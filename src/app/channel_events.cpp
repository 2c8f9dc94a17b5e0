// What a channel's connection stream reports: attempts, the session coming
// up, waits before the next attempt, the final failure, and (handed on) the
// server's messages.
#include <algorithm>

#include <pilsar/protocol/helpers.hpp>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "media/transfer.hpp"

namespace pilsar::app {
namespace {

using net::JoinFailure;
using net::NetEvent;

// The voice join asked for before the connection dropped, asked again.
void rejoin_voice(ChannelEntry& entry, std::int64_t room, const VoiceFlags& flags) {
  send_command(entry, protocol::ClientMessage{protocol::ClientMessage::JoinVoice{room}});
  if (flags.muted || flags.deafened)
    send_command(entry, protocol::ClientMessage{protocol::ClientMessage::SetVoiceState{flags.muted, flags.deafened}});
}

bool shows_password_field(const JoinFailure& failure) {
  const auto* rejected = failure.get_if<JoinFailure::Rejected>();
  return rejected && (rejected->reason.kind == protocol::RejectReason::PasswordRequired ||
                      rejected->reason.kind == protocol::RejectReason::WrongPassword);
}

// Presence is live: once the session is gone nobody is known to be online or
// in a voice room. The rest of the last data stays on screen.
void forget_presence(ChannelEntry& entry) {
  if (!entry.connection) return;
  entry.connection->members.mark_all_offline();
  entry.connection->voice.clear();
}

Task on_connecting(App& app, std::uint64_t channel) {
  if (ChannelEntry* entry = app.entry(channel)) entry->status.value = ChannelStatus::Connecting{};
  return Task::none();
}

Task on_retrying(App& app, std::uint64_t channel, std::chrono::nanoseconds delay) {
  voice_connection_lost(app, channel);
  if (ChannelEntry* entry = app.entry(channel)) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay);
    entry->status.value = ChannelStatus::Retrying{static_cast<std::uint64_t>(secs.count()),
                                                  static_cast<std::uint32_t>((delay - secs).count())};
    entry->commands.reset();
    reports_cut_off(app, *entry);
    forget_presence(*entry);
  }
  return Task::none();
}

Task on_failed(App& app, std::uint64_t channel, const JoinFailure& failure) {
  if (failure.is<JoinFailure::SessionExpired>()) return sign_out(app, session_expired_text());
  if (failure.is<JoinFailure::Removed>()) play_cue_if_enabled(app, sounds::SoundCue::Removed);
  if (failure.is<JoinFailure::EmailUnverified>()) app.reconnect_on_focus.insert(channel);
  if (app.voice && app.voice->channel == channel) leave_voice(app);
  std::string text = net::join_failure_text(failure);

  if (ChannelEntry* entry = app.entry(channel); entry && entry->flags.saved) {
    entry->status.value = ChannelStatus::Failed{std::move(text)};
    entry->commands.reset();
    entry->flags.identity_changed = failure.is<JoinFailure::IdentityChanged>();
    reports_cut_off(app, *entry);
    forget_presence(*entry);
    return Task::none();
  }
  std::erase_if(app.channels, [&](const ChannelEntry& e) { return e.server.id == channel; });
  // Only the channel the dialog waits for may speak to it.
  if (app.add_channel && app.add_channel->pending == channel) {
    app.add_channel->pending.reset();
    app.add_channel->error = std::move(text);
    // The password is what the user must type next.
    if (shows_password_field(failure)) {
      app.add_channel->show_password = true;
      return Task::focus("add-password");
    }
  }
  return Task::none();
}

bool rooms_in_order(const protocol::Room& a, const protocol::Room& b) {
  return a.position != b.position ? a.position < b.position : a.id < b.id;
}

void close_dialog_waiting_for(App& app, std::uint64_t channel) {
  if (app.add_channel && app.add_channel->pending == channel) app.add_channel.reset();
}

Task on_connected(App& app, std::uint64_t channel, NetEvent::Connected c) {
  ChannelEntry* entry = app.entry(channel);
  const bool adding = entry && !entry->flags.saved;
  if (adding) {
    const auto duplicate = std::ranges::find_if(app.channels, [&](const ChannelEntry& e) {
      return e.id() != channel && e.flags.saved && e.server.fingerprint &&
             protocol::decode_fingerprint(*e.server.fingerprint) == c.fingerprint;
    });
    if (duplicate != app.channels.end()) {
      const std::uint64_t existing = duplicate->id();
      // Dropping the entry and the event's sender ends the new session.
      std::erase_if(app.channels, [&](const ChannelEntry& e) { return e.server.id == channel; });
      close_dialog_waiting_for(app, channel);
      return app.update(msg::SelectChannel{existing});
    }
  }
  if (!entry) return Task::none();

  entry->flags.identity_changed = false;
  entry->status.value = ChannelStatus::Connected{};
  entry->commands.reset();
  entry->commands = std::move(c.commands);
  protocol::Welcome& welcome = c.welcome;
  entry->server.name = welcome.server_name;
  const std::string fingerprint_text = c.fingerprint.fmt_display();
  entry->server.fingerprint = fingerprint_text;

  ChannelConnection connection;
  connection.members.assign(std::move(welcome.members));
  for (auto& state : welcome.voice) connection.voice.insert_or_assign(state.ssrc, std::move(state));
  std::ranges::sort(welcome.rooms, rooms_in_order);
  if (welcome.rooms.size() > kRoomsKept) {
    log::warn(kTarget, "channel {} has {} rooms; only the first {} are kept", channel, welcome.rooms.size(),
              kRoomsKept);
    welcome.rooms.resize(kRoomsKept);
    connection.rooms_capped = true;
  }
  const auto is_text = [](const protocol::Room& r) { return r.kind == protocol::RoomKind::Text; };
  const bool keep_room = entry->selected_room && std::ranges::any_of(welcome.rooms, [&](const protocol::Room& r) {
                           return r.id == *entry->selected_room && is_text(r);
                         });
  if (!keep_room) {
    leave_open_room(*entry);
    const auto first_text = std::ranges::find_if(welcome.rooms, is_text);
    entry->selected_room.reset();
    if (first_text != welcome.rooms.end()) entry->selected_room = first_text->id;
  }
  connection.server_name = welcome.server_name;
  connection.you = welcome.you;
  connection.rooms = std::move(welcome.rooms);
  connection.server_version = std::move(c.version);
  connection.features = std::move(c.features);
  connection.permissions = welcome.your_permissions;
  connection.max_upload_bytes = welcome.max_upload_bytes;
  connection.your_ssrc = welcome.your_ssrc;
  connection.join_policy = welcome.join_policy;
  std::vector<PendingSend> unsure;
  std::vector<UnsureEdit> unsure_edits;
  if (entry->connection) {
    reports_cut_off(app, *entry);
    unsure = std::move(entry->connection->pending_sends);
    unsure_edits = unanswered_edits(*entry->connection);
  }
  entry->connection = std::move(connection);
  // Rooms deleted while away take their counts and read marks with them.
  forget_missing_rooms(app, *entry);
  return_unsure_sends(app, *entry, std::move(unsure));
  // The room editor shows only for a room that is there, to those who may manage rooms.
  if (entry->room_editor && (!entry->connection->permissions.contains(protocol::Permissions::MANAGE_ROOMS) ||
                             !entry->connection->has_room(entry->room_editor->room_id)))
    entry->room_editor.reset();

  if (entry->selected_room) request_history(*entry, *entry->selected_room, false);
  return_unsure_edits(app, *entry, std::move(unsure_edits));
  const bool was_saved = std::exchange(entry->flags.saved, true);

  std::vector<Task> tasks;
  if (app.gallery) {
    app.gallery->channels[channel] =
        media::ChannelMedia{media::media_prefix(c.fingerprint.bytes), entry->slots.media, welcome.max_upload_bytes};
    for (const auto& [id, member] : entry->connection->members) {
      std::optional<std::string_view> key;
      if (member.avatar) key = *member.avatar;
      tasks.push_back(gallery_task(app.gallery->request_avatar(key)));
    }
  }

  auto& servers = app.settings.servers;
  if (auto saved = std::ranges::find(servers, channel, &store::SavedServer::id); saved != servers.end())
    *saved = entry->server;
  else servers.push_back(entry->server);
  if (!was_saved) {
    close_dialog_waiting_for(app, channel);
    app.view_channel = channel;
    app.settings.last_server = channel;
  }
  save_settings(app);

  if (app.pending_voice_join && app.pending_voice_join->channel == channel) {
    const std::int64_t room = app.pending_voice_join->room;
    const auto& rooms = entry->connection->rooms;
    if (std::ranges::any_of(rooms, [&](const auto& r) { return r.id == room && r.kind == protocol::RoomKind::Voice; }))
      rejoin_voice(*entry, room, app.voice_flags);
    else app.pending_voice_join.reset();
  }
  if (app.view_channel == channel) tasks.push_back(Task::focus("composer"));
  return Task::batch(std::move(tasks));
}

// Only a channel with an entry keeps what the server says. Leaving is the
// user's decision: a confirmation nobody asked for must not remove a saved channel.
Task on_server(App& app, std::uint64_t channel, protocol::ServerMessage message) {
  ChannelEntry* entry = app.entry(channel);
  if (!entry) return Task::none();
  if (message.is<protocol::ServerMessage::LeftServer>() && !entry->flags.leave_requested) {
    log::warn(kTarget, "channel {} said the user left without being asked; ignored", channel);
    return Task::none();
  }
  return handle_server_message(app, *entry, std::move(message));
}

}  // namespace

bool session_current(const App& app, std::uint64_t stamp) { return app.session && stamp == app.session_stamp; }

std::string session_expired_text() {
  return tr("Your session expired, sign in again", "Tu sesión expiró, vuelve a entrar");
}

Task handle_channel_event(App& app, msg::ChannelEvent m) {
  const std::uint64_t channel = m.channel;
  // The stream of a channel without an entry was ended with its entry (the
  // channel was removed, or the user signed out): what it had still queued
  // speaks for a session that is gone. A late SessionExpired would otherwise
  // sign out again and wipe what the user types on the sign-in screen.
  if (!app.entry(channel)) {
    log::debug(kTarget, "event of channel {}, which has no entry, dropped", channel);
    return Task::none();
  }
  return std::visit(
      [&](auto&& event) -> Task {
        using E = std::remove_cvref_t<decltype(event)>;
        if constexpr (std::is_same_v<E, NetEvent::Connecting>) return on_connecting(app, channel);
        else if constexpr (std::is_same_v<E, NetEvent::Connected>) return on_connected(app, channel, std::move(event));
        else if constexpr (std::is_same_v<E, NetEvent::Server>)
          return on_server(app, channel, std::move(event.message));
        else if constexpr (std::is_same_v<E, NetEvent::Retrying>) return on_retrying(app, channel, event.delay);
        else return on_failed(app, channel, event.failure);
      },
      std::move(m.event.value));
}

}  // namespace pilsar::app
