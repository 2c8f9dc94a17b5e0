// Sending the two report dialogs: a message to the channel's moderators or
// to the account service, a profile photo or screen share to the service.
#include <algorithm>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "report/report.hpp"

namespace pilsar::app {

std::vector<const protocol::Message*> gather_report_messages(const ChannelConnection& connection,
                                                             std::int64_t message_id, std::int64_t room_id) {
  std::vector<const protocol::Message*> out;
  const auto room = connection.messages.find(room_id);
  if (room == connection.messages.end()) return out;
  const auto& messages = room->second.messages;
  auto it = messages.lower_bound(message_id);
  for (std::size_t n = 0; n < 5 && it != messages.begin(); ++n) out.push_back(&(--it)->second);
  std::reverse(out.begin(), out.end());
  return out;
}

Task send_message_report(App& app) {
  if (!app.report_dialog) return Task::none();
  ReportDialog& d = *app.report_dialog;
  ChannelEntry* entry = app.entry(d.channel);
  if (!entry || !entry->connection || d.busy) return Task::none();
  const std::string note(trim_white_space(d.note));
  if (d.target == 0) {
    // The dialog waits for the server's answer, so a refusal shows in it with
    // the note still there; the Ping before the report tells its answer apart.
    ChannelConnection& conn = *entry->connection;
    const std::uint64_t ping = conn.next_ping++;
    const bool queued =
        send_command(*entry, protocol::client_message::Ping{ping}) &&
        send_command(*entry, protocol::ClientMessage{protocol::client_message::ReportMessage{
                                 d.message.id, protocol::ChannelReportReason(d.reason), note}});
    // A report that never left must not look sent: the dialog stays with a line saying why.
    if (!queued) {
      d.error = not_connected_text();
      return Task::none();
    }
    conn.unanswered_reports.push_back(
        UnansweredReport{.ping = ping, .dialog = d.serial, .message_id = d.message.id, .room_id = d.message.room_id,
                         .note = d.note});
    d.busy = true;
    d.error.reset();
    return Task::none();
  }
  const std::optional<protocol::Fingerprint> fingerprint = decode_fingerprint(entry->server);
  if (!fingerprint || !app.session || !app.account) return Task::none();

  // The report module reads a room as a run of messages ordered by id; the
  // gathered ones are all it needs.
  std::vector<protocol::Message> earlier;
  for (const protocol::Message* m : gather_report_messages(*entry->connection, d.message.id, d.message.room_id))
    earlier.push_back(*m);
  const ChannelConnection& c = *entry->connection;
  report::ChannelReportData data;
  data.room_messages = [&](std::int64_t room) {
    return room == d.message.room_id ? std::span<const protocol::Message>(earlier)
                                     : std::span<const protocol::Message>();
  };
  data.proof = [&](std::int64_t id) -> const protocol::MessageProof* {
    const auto it = c.proofs.find(id);
    return it != c.proofs.end() && it->second ? &*it->second : nullptr;
  };
  data.certificate = [&](const std::array<std::uint8_t, 32>& key) -> const protocol::IdentityCert* {
    const auto it = c.certificates.find(key);
    return it != c.certificates.end() ? &it->second : nullptr;
  };
  std::string document =
      report::message_report_document(data, d.message, report::ReportReason(d.option), note, *fingerprint);
  d.busy = true;
  d.error.reset();
  return perform([client = *app.account, token = app.session->session_token, document = std::move(document),
                  session = app.session_stamp, dialog = d.serial]() mutable -> Message {
    return msg::ReportSent{report::send_report_task(client, token, std::move(document)), session, dialog};
  });
}

Task send_media_report(App& app) {
  if (!app.media_report) return Task::none();
  MediaReportDialog& d = *app.media_report;
  ChannelEntry* entry = app.entry(d.channel);
  if (!entry || !entry->connection) return Task::none();
  const std::optional<protocol::Fingerprint> fingerprint = decode_fingerprint(entry->server);
  if (!fingerprint || !app.session || !app.account) return Task::none();
  std::optional<std::string> avatar_key;
  const report::MediaReportKind kind = d.kind == 0 ? report::MediaReportKind::Avatar : report::MediaReportKind::Screen;
  if (kind == report::MediaReportKind::Avatar)
    if (const auto it = entry->connection->members.find(d.user); it != entry->connection->members.end())
      avatar_key = it->second.avatar;
  std::string document = report::media_report_document(report::ReportReason(d.reason), d.note, d.user,
                                                        *fingerprint, kind, avatar_key);
  d.busy = true;
  d.error.reset();
  return perform([client = *app.account, token = app.session->session_token, document = std::move(document),
                  session = app.session_stamp, dialog = d.serial]() mutable -> Message {
    return msg::MediaReportSent{report::send_media_report_task(client, token, std::move(document)), session, dialog};
  });
}

}  // namespace pilsar::app
