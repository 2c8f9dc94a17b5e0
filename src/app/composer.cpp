// The composer: typing notices, mentions and sending.
#include <algorithm>
#include <chrono>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "markup/markup.hpp"

namespace pilsar::app {
namespace {

using namespace std::chrono_literals;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::int64_t unix_millis(const App& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.services.wall_now().time_since_epoch()).count();
}

std::vector<std::string_view> attachment_ids(const std::vector<protocol::Attachment>& attachments) {
  std::vector<std::string_view> ids;
  for (const auto& a : attachments) ids.push_back(a.id);
  return ids;
}

Task on(App& app, msg::ComposerChanged m) {
  ChannelEntry* entry = app.current_entry();
  if (!entry) return Task::none();
  entry->composer = std::move(m.text);
  if (!app.settings.hide_typing) send_typing(app, *entry);
  return Task::none();
}

Task on(App& app, msg::SendMessage) {
  if (!app.view_channel) return Task::none();
  return send_message(app, *app.view_channel);
}

Task on(App& app, msg::MentionChosen m) {
  if (ChannelEntry* entry = app.current_entry())
    if (const auto query = markup::mention_query(entry->composer)) {
      entry->composer.resize(query->at);
      entry->composer += "@" + m.name + " ";
    }
  return Task::focus("composer");
}

Task on(App& app, msg::RemoveAttachment m) {
  ChannelEntry* entry = app.current_entry();
  if (!entry) return Task::none();
  std::erase_if(entry->attachments, [&](const PendingAttachment& a) { return a.id == m.attachment; });
  if (entry->attachments.empty()) entry->flags.send_when_uploaded = false;
  return Task::none();
}

// Picking, pasting, preparing and uploading images arrive with the upload work.
template <class M>
Task on(App&, M) {
  return Task::none();
}

}  // namespace

Task update_composer(App& app, ComposerMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

void send_typing(App& app, ChannelEntry& entry) {
  if (!entry.connected() || !entry.selected_room) return;
  const std::int64_t room = *entry.selected_room;
  const auto& rooms = entry.connection->rooms;
  const auto it = std::ranges::find(rooms, room, &protocol::Room::id);
  if (it == rooms.end() || it->kind != protocol::RoomKind::Text) return;
  if (!entry.connection->has_feature("typing")) return;
  if (trim_white_space(entry.composer).empty()) return;
  const auto now = app.services.now();
  if (entry.last_typing && entry.last_typing->first == room && now - entry.last_typing->second < 3s) return;
  entry.last_typing = {room, now};
  send_command(entry, protocol::client_message::Typing{room});
}

std::vector<const protocol::Member*> mention_suggestions(const ChannelConnection& connection, std::string_view text) {
  const auto query = markup::mention_query(text);
  if (!query) return {};
  const std::string q = ascii_lower(query->query);
  std::vector<const protocol::Member*> matches;
  for (const auto& [id, member] : connection.members) {
    if (id == connection.you.user_id) continue;
    if (member.username.starts_with(q) || ascii_lower(member.display_name).starts_with(q)) matches.push_back(&member);
  }
  if (matches.size() == 1 && matches.front()->username == q) return {};  // already complete
  std::ranges::stable_sort(matches, [](const protocol::Member* a, const protocol::Member* b) {
    if (a->online != b->online) return a->online;
    return a->username < b->username;
  });
  if (matches.size() > 5) matches.resize(5);
  return matches;
}

std::optional<std::string> first_mention_suggestion(const App&, const ChannelEntry& entry) {
  if (!entry.connected()) return std::nullopt;
  const auto suggestions = mention_suggestions(*entry.connection, entry.composer);
  if (suggestions.empty()) return std::nullopt;
  return suggestions.front()->username;
}

bool can_attach_images(App& app) { return composer_target(app) != nullptr; }

Task send_message(App& app, std::uint64_t channel) {
  ChannelEntry* entry = app.entry(channel);
  if (!entry) return Task::none();
  entry->last_typing.reset();  // the next keystroke may tell the room at once
  if (!entry->connected() || !entry->selected_room || !entry->commands) return Task::none();

  const bool busy = std::ranges::any_of(entry->attachments, [](const PendingAttachment& a) {
    return std::holds_alternative<PendingAttachment::Waiting>(a.state) ||
           std::holds_alternative<PendingAttachment::Uploading>(a.state);
  });
  if (busy) {
    entry->flags.send_when_uploaded = true;  // the last upload sends again
    return Task::none();
  }
  std::vector<protocol::Attachment> attachments;
  for (const auto& a : entry->attachments)
    if (const auto* up = std::get_if<PendingAttachment::Uploaded>(&a.state)) attachments.push_back(up->attachment);

  std::string body(trim_white_space(entry->composer));
  if (body.empty() && attachments.empty()) return Task::none();

  ChannelConnection& conn = *entry->connection;
  const std::int64_t room = *entry->selected_room;
  std::vector<std::string> ids;
  for (const auto& a : attachments) ids.push_back(a.id);
  const std::uint64_t nonce = entry->next_nonce;

  protocol::ClientMessage request;
  const auto server = decode_fingerprint(entry->server);
  if (server && conn.has_feature("signed-messages")) {
    const protocol::MessageSigningFields fields{*server, room, conn.you.user_id, std::nullopt, body,
                                                attachment_ids(attachments)};
    auto proof = protocol::sign_message(fields, protocol::SigningKey::from_seed(app.device_key.seed), unix_millis(app));
    request = protocol::client_message::SendMessageSigned{room, body, nonce, std::move(ids), std::move(proof)};
  } else {
    request = protocol::client_message::SendMessage{room, body, nonce, std::move(ids)};
  }

  // Queued first: a session that has ended keeps the text in the composer
  // instead of showing a message that never leaves.
  if (!send_command(*entry, std::move(request))) {
    entry->flags.send_when_uploaded = false;
    set_notice(app, trf("Not sent: the connection to {} has closed. Your message is still in the box.",
                        "No se envió: se cerró la conexión con {}. Tu mensaje sigue en el cuadro.",
                        isolate(entry->server.name)));
    return Task::none();
  }
  ++entry->next_nonce;
  conn.pending_sends.push_back(PendingSend{room, std::move(body), attachments, nonce});
  entry->composer.clear();
  entry->attachments.clear();
  entry->flags.send_when_uploaded = false;

  std::vector<Task> tasks;
  if (app.gallery)
    for (const auto& a : attachments) tasks.push_back(gallery_task(app.gallery->remember_local_image(channel, a)));
  return Task::batch(std::move(tasks));
}

protocol::MessageProof sign_message_edit(const App& app, const protocol::Message& message,
                                         const ChannelConnection& connection, const protocol::Fingerprint& server,
                                         std::string_view body) {
  const protocol::MessageSigningFields fields{server, message.room_id, connection.you.user_id, message.id, body,
                                              attachment_ids(message.attachments)};
  return protocol::sign_message(fields, protocol::SigningKey::from_seed(app.device_key.seed), unix_millis(app));
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') out += text[i];
    else if (i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF follows
    else out += '\n';
  }
  return out;
}

}  // namespace pilsar::app
