/*
 * Builds the JSON report documents for a message, a profile photo or a screen share, and posts
 * them to the account service. A message report lists the reported message first, then up to five
 * earlier messages of its room, each with its proof as base64 text. The certificates for those
 * proofs' device keys go into a separate array, with no duplicate entries. account::write_json
 * serialises the document, and send_report returns true only when the service's status is "sent".
 */
#include "report/report.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "account/json.hpp"
#include "markup/unicode.hpp"

namespace pilsar::report {

namespace {

// Notes lose Unicode white space at both ends, not only ASCII spaces.
std::string trim(std::string_view s) { return std::string(markup::trim_white_space(s)); }

// Encodes a protocol record with protocol::encode_value and returns the bytes as base64 text,
// which is how proofs and certificates appear in the document.
std::string encoded_base64(const auto& record) {
  protocol::Bytes out;
  protocol::encode_value(record, out);
  return protocol::base64_encode(out);
}

// Appends one message object. When the channel has a proof for the message and a certificate
// lookup, it also appends the signer's certificate, unless that certificate is already in the
// array, so messages signed by one device key share a single entry.
void add_message(const ChannelReportData& channel, nlohmann::json& messages, nlohmann::json& certificates,
                 const protocol::Message& m) {
  nlohmann::json o = nlohmann::json::object();
  o["id"] = m.id;
  o["room_id"] = m.room_id;
  o["author_id"] = m.author_id.to_string();
  o["body"] = m.body;
  o["created_at"] = m.created_at;
  o["edited_at"] = m.edited_at ? nlohmann::json(*m.edited_at) : nlohmann::json(nullptr);
  nlohmann::json attachments = nlohmann::json::array();
  for (const auto& a : m.attachments) attachments.push_back(a.id);
  o["attachments"] = std::move(attachments);
  // Without a proof function, or with no proof for this id, the message gets a null proof and the
  // certificate step is skipped.
  const protocol::MessageProof* proof = channel.proof ? channel.proof(m.id) : nullptr;
  o["proof"] = proof ? nlohmann::json(encoded_base64(*proof)) : nlohmann::json(nullptr);
  messages.push_back(std::move(o));
  if (proof == nullptr || !channel.certificate) return;
  if (const protocol::IdentityCert* cert = channel.certificate(proof->device_key)) {
    std::string text = encoded_base64(*cert);
    // This is a linear search comparing base64 texts; it stays small because one document holds at
    // most six messages and so at most six certificates.
    if (std::find(certificates.begin(), certificates.end(), text) == certificates.end())
      certificates.push_back(std::move(text));
  }
}

}  // namespace

std::string_view report_reason_text(ReportReason reason) {
  switch (reason) {
    case ReportReason::Illegal: return "illegal";
    case ReportReason::ChildAbuse: return "child_abuse";
    case ReportReason::Threats: return "threats";
    case ReportReason::Terms: return "terms";
  }
  // Reached only for a value outside the four enumerators, such as one cast from a number; that
  // reason is sent as "illegal".
  return "illegal";
}

std::vector<const protocol::Message*> gather_report_messages(const ChannelReportData& channel, std::int64_t message_id,
                                                             std::int64_t room_id) {
  std::vector<const protocol::Message*> out;
  if (!channel.room_messages) return out;
  const auto room = channel.room_messages(room_id);
  // lower_bound requires the room's span to be sorted by id. It finds the first message whose id
  // is not below message_id, which excludes the reported message and any later ones. Example: ids
  // 3, 5, 8, 9 with message_id 8 put end at 8 with count 2, giving 3 then 5.
  const auto end = std::lower_bound(room.begin(), room.end(), message_id,
                                    [](const protocol::Message& m, std::int64_t id) { return m.id < id; });
  // The clamp stops a room with fewer than five earlier messages, or an empty room, from stepping
  // before begin.
  const auto count = std::min<std::ptrdiff_t>(5, end - room.begin());
  for (auto it = end - count; it != end; ++it) out.push_back(&*it);
  return out;
}

std::string message_report_document(const ChannelReportData& channel, const protocol::Message& reported,
                                    ReportReason reason, std::string_view note,
                                    const protocol::Fingerprint& server_fingerprint) {
  nlohmann::json messages = nlohmann::json::array();
  nlohmann::json certificates = nlohmann::json::array();
  // The reported message always comes first; the gathered ones cannot repeat it, since their ids
  // are smaller.
  add_message(channel, messages, certificates, reported);
  for (const protocol::Message* m : gather_report_messages(channel, reported.id, reported.room_id))
    add_message(channel, messages, certificates, *m);
  nlohmann::json doc = nlohmann::json::object();
  doc["reason"] = report_reason_text(reason);
  doc["note"] = trim(note);
  doc["server_fingerprint"] = server_fingerprint.fmt_display();
  doc["messages"] = std::move(messages);
  doc["certificates"] = std::move(certificates);
  return account::write_json(doc);
}

std::string media_report_document(ReportReason reason, std::string_view note, const protocol::Uuid& user_id,
                                  const protocol::Fingerprint& server_fingerprint, MediaReportKind kind,
                                  const std::optional<std::string>& avatar_key) {
  nlohmann::json doc = nlohmann::json::object();
  doc["reason"] = report_reason_text(reason);
  doc["note"] = trim(note);
  doc["user_id"] = user_id.to_string();
  doc["server_fingerprint"] = server_fingerprint.fmt_display();
  if (kind == MediaReportKind::Avatar) {
    doc["kind"] = "avatar";
    doc["avatar_key"] = avatar_key ? nlohmann::json(*avatar_key) : nlohmann::json(nullptr);
  } else {
    doc["kind"] = "screen";
  }
  return account::write_json(doc);
}

account::AccountResult<bool> send_report(const account::AccountClient& client, std::optional<std::string_view> token,
                                         std::string document) {
  auto reply = client.post_for_status("/v1/reports", std::move(document), token);
  if (!reply) return std::unexpected(reply.error());
  // Any status other than "sent" yields false, while transport or service errors are passed on
  // unchanged as the error.
  return reply->status == "sent";
}

account::AccountResult<bool> send_report_task(const account::AccountClient& client, const std::string& token,
                                              std::string document) {
  // Both task wrappers pass the session's token as present, so every request they make carries it.
  return send_report(client, token, std::move(document));
}

account::AccountResult<bool> send_media_report_task(const account::AccountClient& client, const std::string& token,
                                                    std::string document) {
  return send_report(client, token, std::move(document));
}

}  // namespace pilsar::report
