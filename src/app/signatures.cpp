// Message signatures: the channel's saved fingerprint and the check of each
// loaded message against the proofs and certificates the server delivered.
#include <pilsar/protocol/sign.hpp>

#include "app/core.hpp"

namespace pilsar::app {

// Gives nullopt when the server has no saved fingerprint; otherwise it gives whatever the protocol
// decoder returns for the saved text.
std::optional<protocol::Fingerprint> decode_fingerprint(const store::SavedServer& server) {
  if (!server.fingerprint) return std::nullopt;
  return protocol::decode_fingerprint(*server.fingerprint);
}

// Sets a proof state for each loaded id. Ids that are not loaded get no entry. A missing or empty
// proof marks the message Unsigned. A proof whose device key has no delivered certificate counts
// as Invalid. Otherwise the proof is checked against the certificate and the account keys, which
// gives Verified or Invalid.
void verify_message_signatures(ChannelConnection& connection, std::span<const std::int64_t> ids,
                               const protocol::Fingerprint& server, const account::AuthKeySet& keys) {
  for (const std::int64_t id : ids) {
    const protocol::Message* message = find_message(connection, id);
    if (!message) continue;  // not loaded: nothing to say about it
    const auto proof = connection.proofs.find(id);
    if (proof == connection.proofs.end() || !proof->second) {
      connection.proof_states.insert_or_assign(id, ProofState::Unsigned);
      continue;
    }
    std::vector<std::string_view> attachments;
    for (const auto& a : message->attachments) attachments.push_back(a.id);
    // The signed fields include the message id only for edited messages, and list the attachments
    // by id in their order on the message.
    const protocol::MessageSigningFields fields{
        server,           message->room_id,
        message->author_id, message->edited_at ? std::optional<std::int64_t>(message->id) : std::nullopt,
        message->body,    std::move(attachments)};
    const auto cert = connection.certificates.find(proof->second->device_key);
    const bool valid = cert != connection.certificates.end() &&
                       protocol::verify_message_proof(*proof->second, cert->second, keys.keys, fields);
    // insert_or_assign replaces any earlier state, so a recheck after new proofs arrive updates
    // the message.
    connection.proof_states.insert_or_assign(id, valid ? ProofState::Verified : ProofState::Invalid);
  }
}

}  // namespace pilsar::app
