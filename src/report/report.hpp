#pragma once
// Reports of messages, profile photos and screen shares to the account
// service: the documents and the request.
#include <pilsar/protocol/helpers.hpp>
#include <pilsar/protocol/records.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/client.hpp"

namespace pilsar::report {

enum class ReportReason : std::uint8_t { Illegal, ChildAbuse, Threats, Terms };
std::string_view report_reason_text(ReportReason reason);

// What a report reads of one connected channel.
struct ChannelReportData {
  // The room's messages ordered by id (empty for an unknown room).
  std::function<std::span<const protocol::Message>(std::int64_t room_id)> room_messages;
  // The message's proof, or null when the channel holds none.
  std::function<const protocol::MessageProof*(std::int64_t message_id)> proof;
  // The signer's certificate, or null when the channel holds none.
  std::function<const protocol::IdentityCert*(const std::array<std::uint8_t, 32>& device_key)> certificate;
};

// At most five messages of the room with ids below `message_id`: the latest
// ones, oldest first.
std::vector<const protocol::Message*> gather_report_messages(const ChannelReportData& channel, std::int64_t message_id,
                                                             std::int64_t room_id);

// The report of a message: JSON text, keys in ascending byte order.
std::string message_report_document(const ChannelReportData& channel, const protocol::Message& reported,
                                    ReportReason reason, std::string_view note,
                                    const protocol::Fingerprint& server_fingerprint);

enum class MediaReportKind : std::uint8_t { Avatar, Screen };

// The report of a profile photo (with the avatar key the member has now, or
// none) or of a screen share.
std::string media_report_document(ReportReason reason, std::string_view note, const protocol::Uuid& user_id,
                                  const protocol::Fingerprint& server_fingerprint, MediaReportKind kind,
                                  const std::optional<std::string>& avatar_key);

// POST "/v1/reports": true when recorded, false when reported before.
account::AccountResult<bool> send_report(const account::AccountClient& client, std::optional<std::string_view> token,
                                         std::string document);

// The one-shot request of each report dialog, run on a worker: the message
// report and the photo or screen report, always with the session's token.
account::AccountResult<bool> send_report_task(const account::AccountClient& client, const std::string& token,
                                              std::string document);
account::AccountResult<bool> send_media_report_task(const account::AccountClient& client, const std::string& token,
                                                    std::string document);

}  // namespace pilsar::report
