// Channel entries, command queues, connection events, adding and leaving
// channels, and what older servers lack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <pilsar/protocol/hello.hpp>
#include <pilsar/protocol/invite.hpp>

#include "app_driver/app_driver.hpp"
#include "channel_server/channel_server.hpp"
#include "fake_account/fake_account.hpp"
#include "i18n/i18n.hpp"
#include "media/transfer.hpp"
#include "net/stream.hpp"
#include "store/read_marks.hpp"

namespace pilsar::test {
namespace {

using namespace std::chrono_literals;
using app::Message;
namespace msg = app::msg;
using net::JoinFailure;
using net::NetEvent;
using protocol::ClientMessage;
using protocol::RejectReason;
using Type = ui::Task::Type;

// Sets the interface language for one test and puts English back after it.
struct Language {
  // Writes the global UI_LANGUAGE directly. The destructor sets it to 0, so later code runs in
  // English however the scope ends.
  explicit Language(std::uint8_t l) { UI_LANGUAGE = l; }
  ~Language() { UI_LANGUAGE = 0; }
};

// Byte i is seed + i truncated to 8 bits, so seed 3 gives 3, 4, 5, … and different seeds give
// different fingerprints.
protocol::Fingerprint fingerprint_of(std::uint8_t seed) {
  protocol::Fingerprint f;
  for (std::size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return f;
}

// A signed-in driver whose saved channels have entries (no network runtime:
// the entries wait in Connecting until the test feeds events).
AppDriver signed_in(std::vector<store::SavedServer> servers, std::optional<std::uint64_t> last = {}) {
  DriverOptions o;
  o.session_json = kSession;
  o.settings.servers = std::move(servers);
  o.settings.last_server = last;
  // With performs off, no network task starts, so every entry waits in Connecting until a test
  // delivers events.
  o.run_performs = false;
  return AppDriver(o);
}

protocol::Room room(std::int64_t id, std::int32_t position, protocol::RoomKind kind = protocol::RoomKind::Text) {
  // The name is built from the id, and position drives the room ordering checked later.
  return protocol::Room{id, kind, "room-" + std::to_string(id), position};
}

protocol::Member member(std::uint8_t n, std::string name) {
  protocol::Member m;
  // Only the last byte of the user id is set, so n alone tells members apart. n 1 is "ana", the
  // same id as `you` in welcome.
  m.user_id.bytes[15] = n;
  m.username = std::move(name);
  m.display_name = m.username;
  return m;
}

// Members list bo before ana; the presence test relies on that to check name ordering. The upload
// limit is 1 << 20 = 1048576 bytes, and your_ssrc 77 is checked after Connected.
protocol::Welcome welcome(std::vector<protocol::Room> rooms = {room(1, 0)}) {
  protocol::Welcome w;
  w.server_name = "The Lounge";
  w.you = member(1, "ana");
  w.members = {member(2, "bo"), member(1, "ana")};
  w.rooms = std::move(rooms);
  w.max_upload_bytes = 1 << 20;
  w.your_ssrc = 77;
  return w;
}

std::vector<std::string> all_features() {
  // Copies the whole protocol feature list, so a Connected built with it is missing nothing.
  return {std::begin(protocol::PROTOCOL_FEATURES), std::end(protocol::PROTOCOL_FEATURES)};
}

// A session's command queue as the channel server's end sees it.
struct Queue {
  // The sender end goes to the app inside Connected; the test keeps the receiver to read what the
  // app sends.
  net::CommandSender sender;
  notify::Receiver<ClientMessage> receiver;
  Queue() {
    auto [tx, rx] = notify::unbounded_queue<ClientMessage>();
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  // try_recv never blocks, so take returns exactly what was queued so far and empties the queue.
  std::vector<ClientMessage> take() {
    std::vector<ClientMessage> out;
    while (auto m = receiver.try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

// The event takes the queue's only sender, as the session hands it over.
NetEvent connected(Queue& q, protocol::Welcome w = welcome(), protocol::Fingerprint fp = fingerprint_of(1),
                   std::string version = "0.3.10", std::vector<std::string> features = all_features()) {
  // Version "0.3.10" with all features is a pairing that raises no older-server notice, as the
  // notice test shows.
  return NetEvent{NetEvent::Connected{std::move(version), std::move(features), std::move(w), std::move(q.sender), fp}};
}

NetEvent failed(JoinFailure f) { return NetEvent{NetEvent::Failed{std::move(f)}}; }

// Feeds an event as the entry's current stream would.
void deliver(AppDriver& d, std::uint64_t channel, NetEvent event) {
  // The event is tagged with the entry's current generation so it counts as coming from the live
  // stream. With no entry it carries 0, which is_stale treats as not tied to a stream.
  const app::ChannelEntry* e = d.app().entry(channel);
  d.send(msg::ChannelEvent{channel, std::move(event), e ? e->generation : 0});
}

std::string failure_text(const app::ChannelEntry& e) {
  // Returns marker text when the status is not Failed, so a wrong status shows up in the
  // comparison instead of dereferencing null.
  const auto* f = std::get_if<app::ChannelStatus::Failed>(&e.status.value);
  return f ? f->text : "(not failed)";
}

std::vector<std::uint64_t> entry_ids(const app::App& app) {
  std::vector<std::uint64_t> out;
  // Keeps the order of app.channels, which reconnect, removal and folding all change.
  for (const auto& e : app.channels) out.push_back(e.id());
  return out;
}

// --- Entries and queues -----------------------------------------------------

TEST(ChannelEntries, SavedChannelsConnectAfterSignInAndReconnectMovesTheEntryToTheEnd) {
  // Three saved servers give three entries in saved order. Each starts Connecting with a nonzero
  // generation, no command sender and next_nonce 1.
  AppDriver d = signed_in({saved_server(7, "Lounge"), saved_server(9, "Den"), saved_server(11, "Attic")});
  ASSERT_EQ(entry_ids(d.app()), (std::vector<std::uint64_t>{7, 9, 11}));
  for (const auto& e : d.app().channels) {
    EXPECT_TRUE(e.flags.saved);
    EXPECT_TRUE(std::holds_alternative<app::ChannelStatus::Connecting>(e.status.value));
    EXPECT_NE(e.generation, 0u);
    EXPECT_FALSE(e.commands);
    EXPECT_EQ(e.next_nonce, 1u);
  }
  const std::uint64_t before = d.app().entry(7)->generation;
  // A voice session on channel 7 is planted so the test can see reconnect leave it.
  d.app().voice = app::VoiceSession{nullptr, 7};
  // Reconnect starts a new stream with a new generation and moves the entry to the end: 7, 9, 11
  // becomes 9, 11, 7.
  d.send(msg::Reconnect{7});
  EXPECT_FALSE(d.app().voice) << "voice on the reconnected channel is left first";
  EXPECT_EQ(entry_ids(d.app()), (std::vector<std::uint64_t>{9, 11, 7}));
  EXPECT_NE(d.app().entry(7)->generation, before) << "a new stream, a new generation";
  // An id with no entry is ignored and creates nothing.
  d.send(msg::Reconnect{404});  // no entry: nothing
  EXPECT_EQ(d.app().channels.size(), 3u);
}

TEST(ChannelEntries, WithoutCredentialsNothingConnects) {
  // The default driver has no session, so no credentials.
  AppDriver d;  // signed out
  store::SavedServer s = saved_server(5, "X");
  // connect_channel returns the tasks to run. Without credentials it returns none and adds no
  // entry, even with the last argument true.
  EXPECT_TRUE(app::connect_channel(d.app(), s, std::nullopt, std::nullopt, true).empty());
  EXPECT_TRUE(d.app().channels.empty());
}

TEST(CommandQueue, RequestsPassOnlyWhileConnectedAndInOrder) {
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  app::ChannelEntry& early = *d.app().entry(7);
  // Before Connected the entry has no sender, so send_command returns false and the message is
  // gone rather than queued.
  EXPECT_FALSE(app::send_command(early, ClientMessage{ClientMessage::Ping{}})) << "lost before Connected";

  Queue q;
  deliver(d, 7, connected(q));
  // Connected itself asks for the selected room's first history page. Draining it leaves only the
  // deletes to check.
  q.take();  // the first history page of the selected room
  app::ChannelEntry& e = *d.app().entry(7);
  ASSERT_TRUE(e.commands);
  // The deletes reach the server end in send order, ids 5, 6, 7.
  for (std::int64_t id : {5, 6, 7}) EXPECT_TRUE(app::send_command(e, ClientMessage{ClientMessage::DeleteMessage{id}}));
  const auto got = q.take();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].get_if<ClientMessage::DeleteMessage>()->message_id, static_cast<std::int64_t>(5 + i));

  // Retrying drops the entry's sender. Its 2500 ms delay is kept as whole seconds plus
  // nanoseconds: 2 s and 500000000 ns.
  deliver(d, 7, NetEvent{NetEvent::Retrying{2500ms}});
  EXPECT_FALSE(d.app().entry(7)->commands);
  EXPECT_TRUE(q.receiver.closed()) << "the entry held the last sender";
  EXPECT_FALSE(app::send_command(*d.app().entry(7), ClientMessage{ClientMessage::Ping{}}));
  const auto* retrying = std::get_if<app::ChannelStatus::Retrying>(&d.app().entry(7)->status.value);
  ASSERT_TRUE(retrying);
  EXPECT_EQ(retrying->secs, 2u);
  EXPECT_EQ(retrying->nanos, 500000000u);

  // A session that ended: its queue is closed and the request is dropped quietly.
  Queue gone;
  // A new Connected brings a fresh sender. Replacing the receiver with an empty one closes that
  // queue, so send_command reports false without failing.
  deliver(d, 7, connected(gone));
  gone.receiver = {};
  EXPECT_FALSE(app::send_command(*d.app().entry(7), ClientMessage{ClientMessage::Ping{}}));
  // A Connecting event puts the status back to Connecting.
  deliver(d, 7, NetEvent{NetEvent::Connecting{}});
  EXPECT_TRUE(std::holds_alternative<app::ChannelStatus::Connecting>(d.app().entry(7)->status.value));
}

// --- Connected --------------------------------------------------------------

TEST(ChannelConnected, BuildsTheChannelDataPinsTheCertificateAndAsksForHistory) {
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  // The flag is raised before Connected so the test can see a successful Connected clear it.
  d.app().entry(7)->flags.identity_changed = true;
  Queue q;
  d.take_effects();
  // Rooms arrive unordered: 30 at position 2, and 20 (voice), 12 and 11 at position 1. Sorting
  // gives 11, 12, 20, 30, and the first text room, 11, becomes selected.
  protocol::Welcome w = welcome({room(30, 2), room(20, 1, protocol::RoomKind::Voice), room(12, 1), room(11, 1)});
  const std::string avatar = "0123456789abcdef0123456789abcdef.png";
  w.members[0].avatar = avatar;
  // Version "0.3.2" and a single feature are stored as given on the connection.
  deliver(d, 7, connected(q, w, fingerprint_of(3), "0.3.2", {"bans"}));

  const app::ChannelEntry& e = *d.app().entry(7);
  EXPECT_TRUE(e.connected());
  EXPECT_FALSE(e.flags.identity_changed);
  EXPECT_EQ(e.server.name, "The Lounge");
  ASSERT_TRUE(e.server.fingerprint);
  // The pin is kept as 43 characters of text, and decode_fingerprint must give back the bytes of
  // fingerprint_of(3).
  EXPECT_EQ(e.server.fingerprint->size(), 43u);
  EXPECT_EQ(protocol::decode_fingerprint(*e.server.fingerprint), fingerprint_of(3));
  std::vector<std::int64_t> order;
  for (const auto& r : e.connection->rooms) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{11, 12, 20, 30})) << "by position, then id";
  EXPECT_EQ(e.selected_room, std::optional<std::int64_t>(11));
  EXPECT_EQ(e.connection->members.size(), 2u);
  EXPECT_EQ(e.connection->server_version, "0.3.2");
  EXPECT_EQ(e.connection->your_ssrc, 77u);
  EXPECT_EQ(e.connection->max_upload_bytes, 1u << 20);

  const auto sent = q.take();
  ASSERT_EQ(sent.size(), 1u);
  const auto* history = sent[0].get_if<ClientMessage::RequestHistory>();
  ASSERT_TRUE(history);
  // The first page: room 11, no `before` cursor, limit 50.
  EXPECT_EQ(history->room_id, 11);
  EXPECT_FALSE(history->before);
  EXPECT_EQ(history->limit, 50);

  // The saved record carries the server's name and pin, in memory and on disk.
  ASSERT_EQ(d.app().settings.servers.size(), 1u);
  // The in-memory saved record now equals the entry's server, name and pin included. Reloading
  // settings from disk shows the pin was written too.
  EXPECT_EQ(d.app().settings.servers[0], e.server);
  EXPECT_EQ(store::load_settings(d.config_dir()).servers.at(0).fingerprint, e.server.fingerprint);
  EXPECT_TRUE(has_focus(d.take_effects(), "composer")) << "the channel is shown";

  // The image store knows the channel's media and loads the members' avatars.
  ASSERT_TRUE(d.app().gallery);
  // The gallery is keyed by channel id and holds a prefix made from the fingerprint bytes, the
  // entry's media slot and the upload limit. An avatar named on a member is queued for loading.
  const auto& media = d.app().gallery->channels.at(7);
  EXPECT_EQ(media.prefix, media::media_prefix(fingerprint_of(3).bytes));
  EXPECT_EQ(media.slot, e.slots.media);
  EXPECT_EQ(media.max_upload, 1u << 20);
  EXPECT_TRUE(d.app().gallery->avatars.contains(avatar));
}

// A selection is kept if it is still a text room (4). A voice room (3), an unknown id (99) or no
// selection all fall to room 2, the text room at the lowest position.
TEST(ChannelConnected, SelectedRoomIsKeptOnlyWhenItIsStillATextRoom) {
  struct Case {
    std::optional<std::int64_t> selected;
    std::optional<std::int64_t> after;
  };
  // Rooms: 2 text at position 0, 3 voice, 4 text at position 5.
  for (const Case& c : std::vector<Case>{{4, 4}, {3, 2}, {99, 2}, {std::nullopt, 2}}) {
    AppDriver d = signed_in({saved_server(7, "Lounge")});
    d.app().entry(7)->selected_room = c.selected;
    Queue q;
    deliver(d, 7, connected(q, welcome({room(4, 5), room(3, 1, protocol::RoomKind::Voice), room(2, 0)})));
    EXPECT_EQ(d.app().entry(7)->selected_room, c.after) << c.selected.value_or(-1);
  }
  // With only a voice room there is nothing to select, so no history request is sent.
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  Queue q;
  deliver(d, 7, connected(q, welcome({room(3, 0, protocol::RoomKind::Voice)})));
  EXPECT_FALSE(d.app().entry(7)->selected_room) << "no text room";
  EXPECT_TRUE(q.take().empty());
}

// A Connected for id 42, which has no entry, creates none. The carried sender is dropped, closing
// the session's queue.
TEST(ChannelConnected, ForAChannelWithoutEntryEndsTheSession) {
  AppDriver d = signed_in({});
  Queue q;
  d.send(msg::ChannelEvent{42, connected(q), 0});
  EXPECT_TRUE(d.app().channels.empty());
  EXPECT_TRUE(q.receiver.closed());
}

TEST(ChannelConnected, AddedChannelDuplicatingASavedOneShowsTheSavedOne) {
  // Saved channel 7 is pinned with fingerprint 5, and 9 is the last viewed.
  AppDriver d = signed_in({saved_server(7, "Lounge", fingerprint_of(5)), saved_server(9, "Den")}, 9);
  d.send(msg::OpenAddChannel{});
  // A plain address carries no pin, so the duplicate only shows when Connected reports the
  // certificate.
  d.send(msg::AddChannelAddressChanged{"198.51.100.4:7800"});
  d.send(msg::AddChannel{});
  ASSERT_TRUE(d.app().add_channel && d.app().add_channel->pending);
  const std::uint64_t added = *d.app().add_channel->pending;
  EXPECT_FALSE(d.app().entry(added)->flags.saved);
  Queue q;
  // The added entry's certificate matches 7's pin. The added entry goes, the dialog closes, the
  // view and last_server move to 7, and no third server is saved.
  deliver(d, added, connected(q, welcome(), fingerprint_of(5)));
  EXPECT_EQ(entry_ids(d.app()), (std::vector<std::uint64_t>{7, 9}));
  EXPECT_FALSE(d.app().add_channel);
  EXPECT_EQ(d.app().view_channel, std::optional<std::uint64_t>(7));
  EXPECT_EQ(d.app().settings.last_server, std::optional<std::uint64_t>(7));
  EXPECT_EQ(d.app().settings.servers.size(), 2u);
  EXPECT_TRUE(q.receiver.closed()) << "the duplicate session ends";
}

TEST(ChannelConnected, TwoSavedChannelsWithOneCertificateStay) {
  // Two saved channels sharing a pin are both kept after one connects.
  AppDriver d = signed_in({saved_server(7, "Lounge", fingerprint_of(5)), saved_server(9, "Den", fingerprint_of(5))});
  Queue q;
  deliver(d, 9, connected(q, welcome(), fingerprint_of(5)));
  EXPECT_EQ(entry_ids(d.app()), (std::vector<std::uint64_t>{7, 9}));
  EXPECT_TRUE(d.app().entry(9)->connected());
}

// --- Adding -----------------------------------------------------------------

TEST(AddChannel, InviteLinkWithPasswordStartsAnUnsavedEntryThatConnectedKeeps) {
  AppDriver d = signed_in({saved_server(7, "Lounge")}, 7);
  d.send(msg::OpenAddChannel{});
  EXPECT_TRUE(has_focus(d.take_effects(), "add-input"));
  // The link carries host, port, the fingerprint's display form and an invite code.
  const std::string link = protocol::invite_link("203.0.113.7", 7701, fingerprint_of(9).fmt_display(), "abc");
  d.send(msg::AddChannelAddressChanged{link});
  // A whitespace-only password does not block the add.
  d.send(msg::AddChannelPasswordChanged{"  "});
  d.send(msg::AddChannel{});
  ASSERT_TRUE(d.app().add_channel);
  ASSERT_TRUE(d.app().add_channel->pending);
  const std::uint64_t id = *d.app().add_channel->pending;
  // The pending entry is appended last and unsaved. It is named after its host until the server
  // gives a name, and it carries the pin from the link.
  const app::ChannelEntry& e = d.app().channels.back();
  EXPECT_EQ(e.id(), id);
  EXPECT_FALSE(e.flags.saved);
  EXPECT_EQ(e.server.host, "203.0.113.7");
  EXPECT_EQ(e.server.name, "203.0.113.7");
  EXPECT_EQ(e.server.port, 7701);
  EXPECT_EQ(e.server.fingerprint, fingerprint_of(9).fmt_display());
  EXPECT_EQ(d.app().settings.servers.size(), 1u) << "saved only once the server accepts";

  const auto generation = e.generation;
  // While an entry is pending, AddChannel changes nothing: same entry count, same generation.
  d.send(msg::AddChannel{});  // a Join in progress: nothing
  EXPECT_EQ(d.app().channels.size(), 2u);
  EXPECT_EQ(d.app().channels.back().generation, generation);

  Queue q;
  // Connected with the linked fingerprint saves the entry and closes the dialog. View and
  // last_server point at it, and the saved record takes the server's name "The Lounge", also on
  // disk.
  deliver(d, id, connected(q, welcome(), fingerprint_of(9)));
  EXPECT_FALSE(d.app().add_channel);
  EXPECT_TRUE(d.app().entry(id)->flags.saved);
  EXPECT_EQ(d.app().view_channel, std::optional<std::uint64_t>(id));
  EXPECT_EQ(d.app().settings.last_server, std::optional<std::uint64_t>(id));
  ASSERT_EQ(d.app().settings.servers.size(), 2u);
  EXPECT_EQ(d.app().settings.servers[1].name, "The Lounge");
  EXPECT_EQ(store::load_settings(d.config_dir()).servers.size(), 2u);
}

TEST(AddChannel, PlainAddressGetsTheDefaultPortAndNoPin) {
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  d.send(msg::OpenAddChannel{});
  // An address without a port gets DEFAULT_PORT, no pin and DirectPolicy::Never.
  d.send(msg::AddChannelAddressChanged{"203.0.113.7"});
  d.send(msg::AddChannel{});
  const app::ChannelEntry& e = d.app().channels.back();
  EXPECT_EQ(e.server.port, protocol::DEFAULT_PORT);
  EXPECT_FALSE(e.server.fingerprint);
  EXPECT_EQ(e.server.direct, store::DirectPolicy::Never);
  EXPECT_NE(e.id(), 7u);
  // Host and port of a saved channel are no reason to refuse: the certificate decides later.
  d.send(msg::CloseAddChannel{});
  // Closing the dialog removes the unsaved pending entry, leaving only 7.
  EXPECT_EQ(entry_ids(d.app()), (std::vector<std::uint64_t>{7})) << "closing drops the pending entry";
}

TEST(AddChannel, UnreadableAddressShowsTheHintInBothLanguages) {
  for (std::uint8_t lang : {0, 1}) {
    AppDriver d = signed_in({});
    Language l(lang);  // after the boot, which sets it
    d.send(msg::OpenAddChannel{});
    // With no address typed, AddChannel only sets the hint and starts no entry.
    d.send(msg::AddChannel{});
    ASSERT_TRUE(d.app().add_channel);
    EXPECT_EQ(d.app().add_channel->error, lang ? "Pega un link pilsar:// o escribe ip:puerto"
                                               : "Paste a pilsar:// link or type ip:port");
    EXPECT_FALSE(d.app().add_channel->pending);
    // Any edit clears the error.
    d.send(msg::AddChannelAddressChanged{"x"});
    EXPECT_FALSE(d.app().add_channel->error) << "typing clears the error";
  }
}

TEST(AddChannel, LinkOfASavedChannelSelectsIt) {
  // The link's fingerprint 4 matches saved channel 7 though host and port differ. AddChannel
  // selects 7 and adds no entry, leaving 7's address untouched.
  AppDriver d = signed_in({saved_server(7, "Lounge", fingerprint_of(4)), saved_server(9, "Den")}, 9);
  d.send(msg::OpenAddChannel{});
  const auto link = protocol::invite_link("other.example", 9999, fingerprint_of(4).fmt_display(), "z");
  d.send(msg::AddChannelAddressChanged{link});
  d.send(msg::AddChannel{});
  EXPECT_FALSE(d.app().add_channel);
  EXPECT_EQ(entry_ids(d.app()), (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(d.app().view_channel, std::optional<std::uint64_t>(7));
  EXPECT_EQ(d.app().entry(7)->server.host, "127.0.0.1") << "the saved address stays";
}

// --- Failures ---------------------------------------------------------------

struct FailureCase {
  JoinFailure failure;
  const char* en;
  const char* es;
};

const std::vector<FailureCase>& failure_cases() {
  using R = JoinFailure::Rejected;
  // Built once and reused. Several reject reasons share one sentence, so the texts alone don't
  // tell those reasons apart.
  static const std::vector<FailureCase> cases{
      {R{RejectReason::VersionMismatch}, "This server runs a different version of pilsar",
       "Este servidor usa otra versión de pilsar"},
      {R{RejectReason::InvalidCertificate}, "The server didn't accept your identity", "El servidor no aceptó tu identidad"},
      {R{RejectReason::CertificateExpired}, "The server didn't accept your identity", "El servidor no aceptó tu identidad"},
      {R{RejectReason::InvalidProof}, "The server didn't accept your identity", "El servidor no aceptó tu identidad"},
      {R{RejectReason::Banned}, "You're banned from this channel", "Estás bloqueado en este canal"},
      {R{RejectReason::InviteRequired}, "This channel requires an invite", "Este canal requiere una invitación"},
      {R{RejectReason::InvalidInvite}, "The invite isn't valid or has expired", "La invitación no es válida o ya expiró"},
      {R{RejectReason::PasswordRequired}, "This channel has a password", "Este canal tiene contraseña"},
      {R{RejectReason::WrongPassword}, "Wrong password", "Contraseña incorrecta"},
      {R{RejectReason::Unclaimed}, "This server doesn't have an owner yet", "Este servidor todavía no tiene dueño"},
      {R{RejectReason::TooManyAttempts}, "Too many attempts, wait a minute", "Demasiados intentos, espera un minuto"},
      {R{RejectReason::ServerFull}, "The channel is full", "El canal está lleno"},
      {JoinFailure::Removed{true}, "You were banned from this channel", "Te bloquearon en este canal"},
      {JoinFailure::Removed{false}, "You were kicked from this channel", "Te expulsaron de este canal"},
      {JoinFailure::IdentityChanged{},
       "This server's identity changed. If you didn't expect that, it could be an impostor.",
       "La identidad de este servidor cambió. Si no lo esperabas, podría ser un impostor."},
      {JoinFailure::EmailUnverified{},
       "Confirm your email to join channels. Open the link we sent you, or resend it from your account.",
       "Confirma tu email para entrar a canales. Abre el enlace que te mandamos, o reenvíalo desde tu cuenta."},
      {JoinFailure::Unreachable{"timed out"}, "Couldn't connect. Check the address and that the UDP port is open.",
       "No se pudo conectar. Revisa la dirección y que el puerto UDP esté abierto."},
      {JoinFailure::SignedInElsewhere{},
       "You opened this channel from another app or device. Retry to use it here instead.",
       "Abriste este canal desde otra app o dispositivo. Reintenta para usarlo aquí en su lugar."},
      {JoinFailure::ServerTooOld{}, "This channel's server is too old for your app. Ask its owner to update it.",
       "El servidor de este canal es demasiado antiguo para tu app. Pídele al dueño que lo actualice."},
      {JoinFailure::ClientTooOld{}, "This channel needs a newer pilsar. Update the app to join.",
       "Este canal necesita un pilsar más nuevo. Actualiza la app para entrar."},
  };
  return cases;
}

// For both languages and every failure, a saved entry survives with its text. Its sender is gone,
// its connection data stays, and identity_changed is set only by IdentityChanged.
TEST(ChannelFailed, SavedChannelKeepsItsEntryWithTheTextInTheLanguageOfTheMoment) {
  for (std::uint8_t lang : {0, 1})
    for (const auto& c : failure_cases()) {
      AppDriver d = signed_in({saved_server(7, "Lounge")});
      Queue q;
      deliver(d, 7, connected(q));
      {
        Language l(lang);
        deliver(d, 7, failed(c.failure));
      }
      const app::ChannelEntry* e = d.app().entry(7);
      ASSERT_TRUE(e) << c.failure.fmt_debug();
      EXPECT_EQ(failure_text(*e), lang ? c.es : c.en) << c.failure.fmt_debug();
      EXPECT_FALSE(e->commands);
      EXPECT_TRUE(e->connection) << "the last known data stays";
      EXPECT_EQ(e->flags.identity_changed, c.failure.is<JoinFailure::IdentityChanged>());
    }
}

TEST(ChannelFailed, AddedChannelIsDroppedAndItsDialogShowsWhy) {
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  d.send(msg::OpenAddChannel{});
  d.send(msg::AddChannelAddressChanged{"203.0.113.7"});
  d.send(msg::AddChannel{});
  std::uint64_t id = *d.app().add_channel->pending;
  d.take_effects();
  // WrongPassword on the added entry removes it and shows the text in the dialog. The password
  // field is revealed and focused, and the address is kept.
  deliver(d, id, failed(JoinFailure::Rejected{RejectReason::WrongPassword}));
  EXPECT_EQ(entry_ids(d.app()), (std::vector<std::uint64_t>{7}));
  ASSERT_TRUE(d.app().add_channel);
  EXPECT_FALSE(d.app().add_channel->pending);
  EXPECT_EQ(d.app().add_channel->error, "Wrong password");
  EXPECT_TRUE(d.app().add_channel->show_password);
  EXPECT_TRUE(has_focus(d.take_effects(), "add-password")) << "the password is typed next";
  EXPECT_EQ(d.app().add_channel->address, "203.0.113.7") << "the fields keep their text";

  // Retrying the add starts a new pending id and clears the old error.
  d.send(msg::AddChannel{});
  id = *d.app().add_channel->pending;
  EXPECT_FALSE(d.app().add_channel->error);
  d.take_effects();
  // Unreachable keeps a revealed password field visible but does not move focus to it.
  deliver(d, id, failed(JoinFailure::Unreachable{"refused"}));
  EXPECT_TRUE(d.app().add_channel->show_password) << "a shown field stays shown";
  EXPECT_FALSE(has_focus(d.take_effects(), "add-password")) << "the address may be what is wrong";
  EXPECT_EQ(d.app().add_channel->error, "Couldn't connect. Check the address and that the UDP port is open.");
}

TEST(ChannelFailed, OnlyTheChannelTheDialogWaitsForChangesIt) {
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  d.send(msg::OpenAddChannel{});
  d.send(msg::AddChannelAddressChanged{"203.0.113.7"});
  d.send(msg::AddChannel{});
  const auto waiting = d.app().add_channel->pending;
  // A channel without entry (removed, or another one being dropped) fails meanwhile.
  d.send(msg::ChannelEvent{555, failed(JoinFailure::Rejected{RejectReason::PasswordRequired}), 0});
  ASSERT_TRUE(d.app().add_channel);
  EXPECT_EQ(d.app().add_channel->pending, waiting);
  EXPECT_FALSE(d.app().add_channel->error);
  EXPECT_FALSE(d.app().add_channel->show_password);
  EXPECT_TRUE(d.app().entry(*waiting));
}

TEST(ChannelFailed, UnverifiedEmailWaitsForFocusAndRemovalPlaysItsCue) {
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  // EmailUnverified puts the channel in reconnect_on_focus.
  deliver(d, 7, failed(JoinFailure::EmailUnverified{}));
  EXPECT_TRUE(d.app().reconnect_on_focus.contains(7));
  d.take_sounds();
  // Removed{true} plays exactly one cue, Removed.
  deliver(d, 7, failed(JoinFailure::Removed{true}));
  const auto sounds = d.take_sounds();
  ASSERT_EQ(sounds.size(), 1u);
  EXPECT_EQ(sounds[0].cue, static_cast<std::uint8_t>(sounds::SoundCue::Removed));
}

// A stream's entry goes with a sign-out or a removal, but what the stream had
// queued still arrives: none of it may act, least of all a second sign-out
// that would wipe what the user types on the sign-in screen.
TEST(ChannelEvents, LateEventsOfAChannelWithoutEntryAreDropped) {
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  const std::uint64_t generation = d.app().entry(7)->generation;
  // Sign-out drops every entry; then the user starts typing on the sign-in screen.
  d.send(msg::SignOut{});
  d.send(msg::SignInFieldChanged{"ana@example.org", false});
  d.send(msg::SignInFieldChanged{"typed", true});
  d.take_sounds();
  Queue q;
  std::vector<NetEvent> late;
  late.push_back(failed(JoinFailure::EmailUnverified{}));
  late.push_back(NetEvent{NetEvent::Retrying{1s}});
  late.push_back(connected(q));
  late.push_back(failed(JoinFailure::SessionExpired{}));
  // Each late event carries the generation from before sign-out for channel 7, which now has no
  // entry. All must be dropped, SessionExpired included.
  for (NetEvent& e : late) d.send(msg::ChannelEvent{7, std::move(e), generation});
  EXPECT_EQ(d.app().sign_in.email, "ana@example.org");
  EXPECT_EQ(d.app().sign_in.password, "typed");
  EXPECT_FALSE(d.app().sign_in.error);
  EXPECT_TRUE(d.app().channels.empty());
  EXPECT_TRUE(d.app().reconnect_on_focus.empty());
  EXPECT_TRUE(q.receiver.closed()) << "the orphaned session ends";
}

TEST(ChannelFailed, IdentityChangedIsClearedByTheNextConnected) {
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  deliver(d, 7, failed(JoinFailure::IdentityChanged{}));
  EXPECT_TRUE(d.app().entry(7)->flags.identity_changed);
  // Reconnect and a fresh Connected clear the flag set by IdentityChanged.
  d.send(msg::Reconnect{7});
  Queue q;
  deliver(d, 7, connected(q));
  EXPECT_FALSE(d.app().entry(7)->flags.identity_changed);
}

TEST(ChannelFailed, ExpiredSessionSignsOutAndNothingElse) {
  for (std::uint8_t lang : {0, 1}) {
    AppDriver d = signed_in({saved_server(7, "Lounge")});
    Language l(lang);
    // SessionExpired signs out: no session, no entries, and the sign-in error in the language
    // active at the time.
    deliver(d, 7, failed(JoinFailure::SessionExpired{}));
    EXPECT_FALSE(d.app().session);
    EXPECT_TRUE(d.app().channels.empty());
    EXPECT_EQ(d.app().sign_in.error,
              lang ? "Tu sesión expiró, vuelve a entrar" : "Your session expired, sign in again");
  }
}

// --- Voice across a reconnection ---------------------------------------------

TEST(ChannelRetrying, DroppedVoiceIsAskedForAgainAfterReconnecting) {
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  // Room 2 is the voice room the pending join points at.
  const auto rooms = std::vector{room(1, 0), room(2, 1, protocol::RoomKind::Voice)};
  Queue first;
  deliver(d, 7, connected(first, welcome(rooms)));
  // The planted state is: voice on 7, a pending join to room 2, deafened and muted, an open share
  // picker and one speaking ssrc.
  d.app().voice = app::VoiceSession{nullptr, 7};
  d.app().pending_voice_join = app::VoiceJoin{7, 2};
  d.app().voice_flags.deafened = true;
  d.app().voice_flags.muted = true;
  d.app().share_picker = app::SharePicker{};
  d.app().speaking.ssrcs = {5};
  d.take_sounds();

  // The one ConnectionLost cue plays despite deafening. Voice ends with 7 recorded as
  // voice_lost_channel, the picker closes and speaking clears, but the pending join stays.
  deliver(d, 7, NetEvent{NetEvent::Retrying{1s}});
  const auto sounds = d.take_sounds();
  ASSERT_EQ(sounds.size(), 1u) << "connection cues play while deafened";
  EXPECT_EQ(sounds[0].cue, static_cast<std::uint8_t>(sounds::SoundCue::ConnectionLost));
  EXPECT_FALSE(d.app().voice);
  EXPECT_EQ(d.app().voice_lost_channel, std::optional<std::uint64_t>(7));
  EXPECT_FALSE(d.app().share_picker);
  EXPECT_TRUE(d.app().speaking.ssrcs.empty());
  ASSERT_TRUE(d.app().pending_voice_join);

  Queue second;
  // After reconnecting, the history request comes first, then JoinVoice for room 2, then
  // SetVoiceState{true, true} restoring both flags.
  deliver(d, 7, connected(second, welcome(rooms)));
  const auto sent = second.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].is<ClientMessage::RequestHistory>());
  ASSERT_TRUE(sent[1].is<ClientMessage::JoinVoice>());
  EXPECT_EQ(sent[1].get_if<ClientMessage::JoinVoice>()->room_id, 2);
  EXPECT_EQ(*sent[2].get_if<ClientMessage::SetVoiceState>(), (ClientMessage::SetVoiceState{true, true}));

  // The voice room is gone after the next reconnection: the pending join is dropped.
  Queue third;
  // The next Welcome lacks room 2, so the pending join is dropped.
  deliver(d, 7, connected(third, welcome({room(1, 0)})));
  EXPECT_FALSE(d.app().pending_voice_join);
}

// --- Presence while not connected ----------------------------------------------

// A channel that lost its session (dropped, kicked, banned, unreachable) keeps
// its last members, rooms and messages, but lists nobody as online or in voice
// until the next Welcome says who is.
TEST(ChannelPresence, ALostSessionListsNobodyOnlineUntilTheNextWelcome) {
  const auto rooms = std::vector{room(1, 0), room(2, 1, protocol::RoomKind::Voice)};
  // Both members are online and both in voice room 2, with ssrc 5 and 77.
  auto live = [&] {
    protocol::Welcome w = welcome(rooms);
    for (auto& m : w.members) m.online = true;
    w.voice = {protocol::VoiceState{w.members[0].user_id, 2, 5, false, false},
               protocol::VoiceState{w.you.user_id, 2, 77, false, false}};
    return w;
  };
  const std::vector<std::pair<const char*, NetEvent>> cases = {
      {"dropped", NetEvent{NetEvent::Retrying{1s}}},
      {"banned", failed(JoinFailure::Removed{true})},
      {"kicked", failed(JoinFailure::Removed{false})},
      {"unreachable", failed(JoinFailure::Unreachable{"refused"})},
  };
  for (const auto& [name, event] : cases) {
    AppDriver d = signed_in({saved_server(7, "Lounge")}, 7);
    Queue q;
    deliver(d, 7, connected(q, live()));
    d.app().voice = app::VoiceSession{nullptr, 7};
    // After each loss, members and rooms remain but nobody is online. by_name(true) is empty while
    // by_name(false) holds both, the voice list is emptied and local voice ends.
    deliver(d, 7, event);
    const app::ChannelEntry* e = d.app().entry(7);
    ASSERT_TRUE(e && e->connection) << name;
    const auto& c = *e->connection;
    EXPECT_EQ(c.members.size(), 2u) << name << ": the members stay listed";
    EXPECT_EQ(c.rooms.size(), 2u) << name;
    for (const auto& [id, m] : c.members) EXPECT_FALSE(m.online) << name << ": " << m.display_name;
    EXPECT_TRUE(c.members.by_name(true).empty()) << name;
    EXPECT_EQ(c.members.by_name(false).size(), 2u) << name << ": listed among the offline";
    EXPECT_TRUE(c.voice.empty()) << name << ": nobody is known to be in a voice room";
    EXPECT_FALSE(d.app().voice) << name;

    // Back after a retry: the new Welcome says who is online again.
    d.send(msg::Reconnect{7});
    Queue again;
    deliver(d, 7, connected(again, live()));
    for (const auto& [id, m] : d.app().entry(7)->connection->members) EXPECT_TRUE(m.online) << name;
    const auto& back = d.app().entry(7)->connection->members.by_name(true);
    ASSERT_EQ(back.size(), 2u) << name;
    EXPECT_EQ(back[0]->display_name, "ana") << name << ": in name order, though bo came first";
    EXPECT_EQ(d.app().entry(7)->connection->voice.size(), 2u) << name;
  }
}

// --- Stale events and results -------------------------------------------------

TEST(StaleEvents, EventsOfAReplacedStreamAreDropped) {
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  const std::uint64_t old_generation = d.app().entry(7)->generation;
  d.send(msg::Reconnect{7});
  const std::uint64_t generation = d.app().entry(7)->generation;

  Queue late;
  // A Connected carrying the old generation is refused and its sender dropped, so that session's
  // queue closes.
  d.send(msg::ChannelEvent{7, connected(late), old_generation});
  EXPECT_FALSE(d.app().entry(7)->connected()) << "the old stream's Connected is not the new one's";
  EXPECT_TRUE(late.receiver.closed()) << "and its session ends";
  // The old stream's failure leaves the new stream's Connecting status alone.
  d.send(msg::ChannelEvent{7, failed(JoinFailure::Unreachable{"x"}), old_generation});
  EXPECT_TRUE(std::holds_alternative<app::ChannelStatus::Connecting>(d.app().entry(7)->status.value));

  Queue q;
  d.send(msg::ChannelEvent{7, connected(q), generation});
  EXPECT_TRUE(d.app().entry(7)->connected());
  d.app().voice = app::VoiceSession{nullptr, 7};
  // An old Retrying neither disconnects the new session nor ends its voice.
  d.send(msg::ChannelEvent{7, NetEvent{NetEvent::Retrying{1s}}, old_generation});
  EXPECT_TRUE(d.app().entry(7)->connected());
  EXPECT_TRUE(d.app().voice) << "voice on the new connection goes on";
  EXPECT_FALSE(d.app().voice_lost_channel);
}

TEST(StaleEvents, ResultsOfWorkForAReplacedEntryAreStale) {
  AppDriver d = signed_in({saved_server(7, "Lounge")});
  const std::uint64_t old_generation = d.app().entry(7)->generation;
  d.send(msg::Reconnect{7});
  const std::uint64_t generation = d.app().entry(7)->generation;
  app::ChannelEntry& e = *d.app().entry(7);
  // Attachment 1, still Uploading, lets the test see that late results leave it unchanged.
  app::PendingAttachment a;
  a.id = 1;
  a.state = app::PendingAttachment::Uploading{};
  e.attachments.push_back(a);

  // is_stale holds only for an existing entry with a nonzero generation different from the current
  // one, as the four cases show.
  EXPECT_TRUE(app::is_stale(d.app(), 7, old_generation));
  EXPECT_FALSE(app::is_stale(d.app(), 7, generation));
  EXPECT_FALSE(app::is_stale(d.app(), 7, 0)) << "not tied to a stream";
  EXPECT_FALSE(app::is_stale(d.app(), 8, old_generation)) << "no entry to land on";

  // Both failed results carry the old generation and are ignored, so the attachment stays
  // Uploading.
  d.send(msg::UploadFinished{std::unexpected(std::string("late")), 7, 1, old_generation});
  d.send(msg::ImagePrepared{std::unexpected(std::string("late")), 7, 1, old_generation});
  ASSERT_EQ(d.app().entry(7)->attachments.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::PendingAttachment::Uploading>(d.app().entry(7)->attachments[0].state));
}

// --- Choosing, removing and leaving -------------------------------------------

TEST(ChannelChoice, SelectingStoresTheLastChannelAndReadsTheOpenRoom) {
  AppDriver d = signed_in({saved_server(7, "Lounge"), saved_server(9, "Den")}, 7);
  Queue q;
  // Channel 9 connects while 7 is viewed; its first history page is sent then and drained at the
  // next take.
  deliver(d, 9, connected(q));
  d.send(msg::SelectChannel{7});
  q.take();
  app::ChannelEntry& den = *d.app().entry(9);
  // Room 1 has head 42 and unread counts. Selecting 9 clears unread, writes read mark 42 for
  // channel 9 room 1, and saves last_server 9.
  den.room_heads[1] = 42;
  den.unread[1] = {3, 1};
  d.send(msg::SelectChannel{9});
  EXPECT_EQ(d.app().view_channel, std::optional<std::uint64_t>(9));
  EXPECT_EQ(store::load_settings(d.config_dir()).last_server, std::optional<std::uint64_t>(9));
  EXPECT_TRUE(d.app().entry(9)->unread.empty());
  EXPECT_EQ(store::load_read_marks(d.config_dir()).marks[9][1], 42u);
  EXPECT_TRUE(q.take().empty()) << "the first page was asked for once";

  // On an unconnected channel, OpenChannelRoom only switches the view; room 5 is not selected.
  d.send(msg::OpenChannelRoom{7, 5});  // not connected: only selected
  EXPECT_EQ(d.app().view_channel, std::optional<std::uint64_t>(7));
  EXPECT_FALSE(d.app().entry(7)->selected_room);
}

TEST(ChannelChoice, RemovingTheShownChannelShowsTheFirstRemaining) {
  AppDriver d = signed_in({saved_server(7, "Lounge"), saved_server(9, "Den"), saved_server(11, "Attic")}, 9);
  // A read mark for 9 is saved first so the test can see removal delete it from the file.
  d.app().read_marks.mark(9, 1, 5);
  store::save_read_marks(d.app().read_marks, d.config_dir());
  // Removing the viewed channel 9 shows the first remaining, 7, and saves both the view and the
  // shorter list.
  d.send(msg::RemoveChannel{9});
  EXPECT_EQ(entry_ids(d.app()), (std::vector<std::uint64_t>{7, 11}));
  EXPECT_EQ(d.app().view_channel, std::optional<std::uint64_t>(7));
  const auto saved = store::load_settings(d.config_dir());
  EXPECT_EQ(saved.last_server, std::optional<std::uint64_t>(7));
  EXPECT_EQ(saved.servers.size(), 2u);
  EXPECT_FALSE(store::load_read_marks(d.config_dir()).marks.contains(9));

  AppDriver only = signed_in({saved_server(7, "Lounge")}, 7);
  // Removing the only channel leaves no view and no last_server.
  only.send(msg::RemoveChannel{7});
  EXPECT_FALSE(only.app().view_channel);
  EXPECT_FALSE(store::load_settings(only.config_dir()).last_server);
}

TEST(ChannelChoice, EditingTheAddressReopensTheDialogWithoutTheChannel) {
  store::SavedServer s = saved_server(7, "Lounge");
  s.host = "203.0.113.7";
  s.port = 7700;
  AppDriver d = signed_in({s});
  d.take_effects();
  // Editing removes the entry and its saved record, then opens the dialog prefilled with
  // "host:port", not pending, with focus on the input.
  d.send(msg::EditChannelAddress{7});
  EXPECT_TRUE(d.app().channels.empty());
  EXPECT_TRUE(d.app().settings.servers.empty());
  ASSERT_TRUE(d.app().add_channel);
  EXPECT_EQ(d.app().add_channel->address, "203.0.113.7:7700");
  EXPECT_FALSE(d.app().add_channel->pending);
  EXPECT_TRUE(has_focus(d.take_effects(), "add-input"));
}

TEST(ChannelLeave, TheServersConfirmationRemovesOnlyAnAskedLeave) {
  for (bool asked : {false, true})
    for (std::uint8_t lang : {0, 1}) {
      // Each combination of asked or unasked leave and language gets a fresh driver.
      AppDriver d = signed_in({saved_server(7, "Lounge"), saved_server(9, "Den")}, 7);
      Language l(lang);
      Queue q;
      deliver(d, 7, connected(q));
      q.take();
      if (asked) {
        // The prompt sets leave_prompt. LeaveChannel clears it and sends one LeaveChannel command,
        // but the entry stays until the server confirms.
        d.send(msg::LeaveChannelPrompt{true});
        EXPECT_TRUE(d.app().entry(7)->flags.leave_prompt);
        d.send(msg::LeaveChannel{});
        EXPECT_FALSE(d.app().entry(7)->flags.leave_prompt);
        const auto sent = q.take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].is<ClientMessage::LeaveChannel>());
        EXPECT_EQ(d.app().entry(7)->server.id, 7u) << "removed only when the server confirms";
      }
      // LeftServer arrives in both cases. Only after an asked leave does it remove the entry and
      // saved record and show a notice.
      deliver(d, 7, NetEvent{NetEvent::Server{protocol::ServerMessage{protocol::ServerMessage::LeftServer{}}}});
      if (asked) {
        EXPECT_EQ(entry_ids(d.app()), (std::vector<std::uint64_t>{9}));
        EXPECT_EQ(store::load_settings(d.config_dir()).servers.size(), 1u);
        // The name sits in an isolate, so its own direction cannot reorder the sentence.
        EXPECT_EQ(d.app().notice.text, lang ? "Saliste de \u2068The Lounge\u2069" : "You left \u2068The Lounge\u2069");
      } else {
        EXPECT_EQ(entry_ids(d.app()), (std::vector<std::uint64_t>{7, 9})) << "an unasked leave is ignored";
        EXPECT_FALSE(d.app().notice.text);
      }
    }
}

TEST(ChannelLeave, AConfirmationForAChannelWithoutEntryKeepsItsSavedRecord) {
  AppDriver d = signed_in({saved_server(7, "Lounge")}, 7);
  // Clearing channels leaves settings.servers as it is.
  d.app().channels.clear();  // as after a sign-out, with the record still saved
  const protocol::ServerMessage left{protocol::ServerMessage::LeftServer{}};
  // A LeftServer for 7 with no entry removes no record and shows no notice.
  d.send(msg::ChannelEvent{7, NetEvent{NetEvent::Server{left}}, 0});
  EXPECT_EQ(d.app().settings.servers.size(), 1u);
  EXPECT_FALSE(d.app().notice.text);
}

// --- Features and the older-server notice -------------------------------------

TEST(ServerFeatures, GatesNeedBothTheFeatureAndTheRight) {
  using P = protocol::Permissions;
  struct Case {
    std::vector<std::string> features;
    P permissions;
    bool ban, reports;
  };
  // can_ban needs the "bans" feature and BAN. Reports need "reports" and MANAGE_MESSAGES, so BAN
  // alone fails. Names match case-sensitively, so "Bans" counts for nothing.
  const std::vector<Case> cases{
      {{"bans"}, P::KICK, false, false},
      {{"reports"}, P::BAN | P::MANAGE_MESSAGES, false, true},
      {{"bans", "reports"}, P::BAN | P::MANAGE_MESSAGES, true, true},
      {{"Bans", "reports"}, P::BAN, false, false},
  };
  for (const auto& c : cases) {
    app::ChannelConnection conn;
    conn.features = c.features;
    conn.permissions = c.permissions;
    EXPECT_EQ(app::can_ban(conn), c.ban) << c.features.at(0);
    EXPECT_EQ(app::can_review_reports(conn), c.reports) << c.features.at(0);
  }
  auto reversed = all_features();
  std::ranges::reverse(reversed);
  // missing_features ignores order, treats "Bans" as "bans" missing, and with nothing listed
  // reports 13 features.
  EXPECT_TRUE(app::missing_features(reversed).empty());
  auto shouting = all_features();
  std::ranges::replace(shouting, std::string("bans"), std::string("Bans"));
  EXPECT_EQ(app::missing_features(shouting), (std::vector<std::string>{"bans"}));
  EXPECT_EQ(app::missing_features({}).size(), 13u);
  EXPECT_EQ(app::missing_features({"typing", "avatars"}).front(), "attachments");
}

TEST(ServerFeatures, VersionsReadByTheirFirstTwoNumbers) {
  using V = std::pair<std::uint64_t, std::uint64_t>;
  // The cases show each part is read as a whole number, or else 0. A lone leading plus is taken
  // ("0.+3"), but "-2", "2x", a prefixed "v1", an empty part and 2^64 become 0, and parts after
  // the second are ignored.
  const std::vector<std::pair<std::string, V>> cases{
      {"", {0, 0}},       {"+", {0, 0}},         {"0.+3", {0, 3}},   {"0.3.10", {0, 3}},
      {"12", {12, 0}},    {"1.-2", {1, 0}},      {"1.2x", {1, 0}},   {"18446744073709551615.1", {UINT64_MAX, 1}},
      {"18446744073709551616.1", {0, 1}},        {"v1.2", {0, 2}},   {"1..9", {1, 0}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(app::parse_server_version(text), want) << text;
}

TEST(ServerFeatures, NoticeKeyForOlderServersAndMissingFeaturesAndItsDismissal) {
  auto without = [](std::string_view name) {
    auto f = all_features();
    std::erase(f, std::string(name));
    return f;
  };
  struct Case {
    std::string version;
    std::vector<std::string> features;
    std::optional<std::string> key;
  };
  // The key is "<channel id>@<version>" when the first two numbers are below 0.3 or a feature is
  // missing. "beta" reads as 0.0, so it gets one; 0.3.x and 1.0 with all features get none.
  const std::vector<Case> cases{
      {"0.3.10", all_features(), std::nullopt}, {"0.3.1", all_features(), std::nullopt},
      {"0.3.99", all_features(), std::nullopt}, {"1.0", all_features(), std::nullopt},
      {"0.2.9", all_features(), "7@0.2.9"},     {"0.3.10", without("typing"), "7@0.3.10"},
      {"beta", all_features(), "7@beta"},
  };
  for (const auto& c : cases) {
    AppDriver d = signed_in({saved_server(7, "Lounge")}, 7);
    EXPECT_FALSE(app::older_server_notice_key(*d.app().entry(7))) << "not connected";
    Queue q;
    deliver(d, 7, connected(q, welcome(), fingerprint_of(1), c.version, c.features));
    EXPECT_EQ(app::older_server_notice_key(*d.app().entry(7)), c.key) << c.version;
  }

  AppDriver d = signed_in({saved_server(7, "Lounge")}, 7);
  // Fifty dismissed keys fill the list, and index 3 already holds the key this connection raises.
  for (int i = 0; i < 50; ++i) d.app().settings.dismissed_notices.push_back("old-" + std::to_string(i));
  d.app().settings.dismissed_notices[3] = "7@0.2.9";
  Queue q;
  deliver(d, 7, connected(q, welcome(), fingerprint_of(1), "0.2.9"));
  // Dismissing an existing key moves it to the end, keeping the count at 50 and "old-0" first.
  d.send(msg::DismissServerNotice{});
  auto keys = store::load_settings(d.config_dir()).dismissed_notices;
  ASSERT_EQ(keys.size(), 50u) << "moved to the end, not doubled";
  EXPECT_EQ(keys.back(), "7@0.2.9");
  EXPECT_EQ(keys.front(), "old-0");
  Queue again;
  deliver(d, 7, connected(again, welcome(), fingerprint_of(1), "0.2.10"));
  d.send(msg::DismissServerNotice{});
  keys = d.app().settings.dismissed_notices;
  ASSERT_EQ(keys.size(), 50u);
  EXPECT_EQ(keys.front(), "old-1") << "the oldest goes";
  EXPECT_EQ(keys.back(), "7@0.2.10");
}

TEST(ServerFeatures, InviteLookupByExactCode) {
  // Codes must match exactly, case included, and an empty list misses every code.
  std::vector<protocol::Invite> invites(2);
  invites[0].code = "abc";
  invites[1].code = "XYZ";
  EXPECT_FALSE(app::invite_missing(invites, "abc"));
  EXPECT_TRUE(app::invite_missing(invites, "xyz"));
  EXPECT_TRUE(app::invite_missing({}, "abc"));
}

// --- A real session over loopback ---------------------------------------------

// The saved channel 7 on a test server, with its room 4, reached after a real
// sign-in; the test thread plays the window.
struct Live {
  testing::FakeAccount service;
  testing::ChannelServer server{testing::ChannelServerOptions{false, {service.auth_key()}}};
  std::unique_ptr<AppDriver> driver;
  Runner runner;

  Live() {
    // The server's Welcome offers room 4 only, which becomes the selected room.
    server.set_welcome(welcome({room(4, 0)}));
    store::SavedServer saved = saved_server(7, "Lounge");
    saved.host = server.host();
    saved.port = server.port();
    DriverOptions o;
    o.auth_url = service.base_url();
    o.settings.servers = {saved};
    // The driver boots signed out; connect signs in through the account service.
    driver = std::make_unique<AppDriver>(o);
    // Only the application holds the runtime: its streams keep it until they end.
    driver->app().services.net = std::make_shared<net::NetRuntime>(2, 1);
  }

  void connect() {
    AppDriver& d = *driver;
    // The false/true flag picks the email field, then the password field.
    d.send(msg::SignInFieldChanged{"ana@example.org", false});
    d.send(msg::SignInFieldChanged{"secret", true});
    d.send(msg::SignIn{});
    ASSERT_TRUE(d.app().session) << d.app().sign_in.error.value_or("");
    runner.start(d);
    // The ASSERT fails if pump returns false before entry 7 is connected.
    ASSERT_TRUE(runner.pump(d, [&] { return d.app().entry(7) && d.app().entry(7)->connected(); }));
  }
};

TEST(ChannelSession, SavedChannelConnectsAfterSignInAndAnAddedDuplicateFolds) {
  Live live;
  ASSERT_NO_FATAL_FAILURE(live.connect());
  AppDriver& d = *live.driver;
  Runner& runner = live.runner;
  testing::ChannelServer& channel_server = live.server;
  const app::ChannelEntry& e = *d.app().entry(7);
  EXPECT_EQ(e.server.name, "The Lounge");
  // The saved server had no pin, so the first Connected pins the server's own fingerprint.
  EXPECT_EQ(e.server.fingerprint, channel_server.fingerprint().fmt_display()) << "pinned on first contact";
  EXPECT_EQ(e.selected_room, std::optional<std::int64_t>(4));
  ASSERT_TRUE(channel_server.wait_for([](const testing::ChannelServer& s) {
    for (const auto& m : s.messages())
      if (m.is<ClientMessage::RequestHistory>()) return true;
    return false;
  })) << "the history request went through the command queue";

  // The same server added again, with an invite and a password: the hello
  // carries both, and once its certificate shows it is the saved channel the
  // new entry folds into it.
  d.send(msg::OpenAddChannel{});
  d.send(msg::AddChannelAddressChanged{
      protocol::invite_link(channel_server.host(), channel_server.port(), std::nullopt, "inv-1")});
  d.send(msg::AddChannelPasswordChanged{" pw "});
  d.send(msg::AddChannel{});
  ASSERT_TRUE(d.app().add_channel && d.app().add_channel->pending);
  const std::uint64_t added = *d.app().add_channel->pending;
  // A weak pointer watches the added stream without keeping it alive.
  std::weak_ptr<void> added_stream = d.app().entry(added)->connection_task.stream;
  runner.start(d);
  // Pump until the added entry has been folded away.
  ASSERT_TRUE(runner.pump(d, [&] { return !d.app().entry(added); }));
  EXPECT_FALSE(d.app().add_channel);
  EXPECT_EQ(entry_ids(d.app()), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(d.app().view_channel, std::optional<std::uint64_t>(7));
  // Two hellos: the saved channel's, then the added one's, whose password keeps its spaces and
  // which carries the invite.
  const auto hellos = channel_server.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[1].hello.password, std::optional<std::string>(" pw ")) << "sent as typed";
  EXPECT_EQ(hellos[1].hello.invite, std::optional<std::string>("inv-1"));
  EXPECT_TRUE(hellos[1].certificate_ok && hellos[1].proof_ok);
  EXPECT_TRUE(added_stream.expired()) << "the folded stream is ended";
  EXPECT_TRUE(d.app().entry(7)->connected()) << "the saved channel keeps its session";
}


// A MessageCreated from bo in the given room, whose message id is the given number.
protocol::ServerMessage created(std::uint64_t id, std::int64_t room) {
  protocol::Message m;
  m.id = static_cast<std::int64_t>(id);
  m.room_id = room;
  m.author_id = member(2, "bo").user_id;
  m.body = "flood";
  m.created_at = 1'700'000'000'000;
  return protocol::ServerMessage{protocol::ServerMessage::MessageCreated{std::move(m), std::nullopt}};
}

// A server that writes as fast as it can while the window handles nothing:
// the window is handed at most a queue's worth of events and the session
// waits, so the server's writes stop; as the window reads again the events
// come in order, none lost; and a session waiting for room still says "bye"
// when its channel is dropped.
TEST(ChannelSession, AFloodWaitsForTheWindowAndLosesNothing) {
  Live live;
  ASSERT_NO_FATAL_FAILURE(live.connect());
  AppDriver& d = *live.driver;

  constexpr std::uint64_t kFlood = 1'000'000;
  ASSERT_TRUE(live.server.flood([](std::uint64_t i) { return created(i + 1, 4); }, kFlood));
  std::uint64_t written = 0;
  // Polls every 200 ms, up to 100 times, until the written count stops growing between two polls
  // and is nonzero, meaning the server is blocked.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(200ms);
    const std::uint64_t now = live.server.flooded();
    if (now == written && now > 0) break;
    written = now;
  }
  // The writes must stall well short of a quarter million.
  EXPECT_LT(written, kFlood / 4) << "the stalled window's session stops reading";
  // The events waiting for the window never exceed the queue's capacity.
  EXPECT_LE(live.runner.waiting(), net::kEventQueueCapacity);

  std::size_t most_waiting = 0;
  std::size_t handled = 0;
  // Handles 3000 events, recording the largest backlog seen on the way.
  ASSERT_TRUE(live.runner.pump(d, [&] {
    most_waiting = std::max(most_waiting, live.runner.waiting());
    return ++handled > 3000;
  }));
  EXPECT_LE(most_waiting, net::kEventQueueCapacity);
  const app::RoomHistory& h = d.app().entry(7)->connection->messages.at(4);
  ASSERT_EQ(h.messages.size(), 3000u);
  // The history holds 3000 messages with ids 1 to 3000 in order, so nothing was lost or reordered.
  EXPECT_EQ(h.messages.begin()->first, 1);
  EXPECT_EQ(h.messages.rbegin()->first, 3000);

  // The channel is removed while its session waits for room; the server must still see the close
  // reason "bye".
  d.send(msg::RemoveChannel{7});
  EXPECT_TRUE(live.server.wait_for([](const testing::ChannelServer& s) {
    const auto reasons = s.close_reasons();
    return std::ranges::find(reasons, "bye") != reasons.end();
  })) << "the session waiting for room closes in order";
}

// The resident memory of this process, in KiB (0 when unknown).
std::size_t resident_kib() {
  // On systems without /proc the file doesn't open, no line is read and 0 is returned.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// A hostile server that creates a room, sends its head, a message and a
// typing notice, and deletes it, over and over: through the real session the
// channel's per-room state and the read-marks file stay flat. The number of
// rooms can be changed by hand (PILSAR_CHURN_ROOMS), which also prints memory figures.
TEST(ChannelSession, ChurnedRoomsLeaveTheChannelFlat) {
  Live live;
  ASSERT_NO_FATAL_FAILURE(live.connect());
  AppDriver& d = *live.driver;
  d.send(msg::WindowUnfocused{});
  const char* asked = std::getenv("PILSAR_CHURN_ROOMS");
  // 100000 rooms by default; stoull throws on text that doesn't start with a number.
  const std::uint64_t rooms = asked ? std::stoull(asked) : 100000;
  const std::size_t rss_before = resident_kib();

  // Five messages per room, then room 4 renamed to say the churn is over.
  const auto churn = [rooms](std::uint64_t i) -> protocol::ServerMessage {
    using SM = protocol::ServerMessage;
    // The message at index 5 × rooms, the last one, renames room 4 to "done".
    if (i == 5 * rooms) return SM{SM::RoomUpserted{protocol::Room{4, protocol::RoomKind::Text, "done", 0}}};
    // Indexes 5k to 5k+4 all act on room 1000+k. For example, i = 7 gives room 1001 and, since 7 %
    // 5 = 2, a message with id 7.
    const auto room = static_cast<std::int64_t>(1000 + i / 5);
    const auto id = static_cast<std::int64_t>(i);
    switch (i % 5) {
      case 0: return SM{SM::RoomUpserted{protocol::Room{room, protocol::RoomKind::Text, "churn", 1}}};
      case 1: return SM{SM::RoomHeads{{{room, id}}}};
      case 2: return created(i, room);
      case 3: return SM{SM::Typing{room, member(2, "bo").user_id}};
      default: return SM{SM::RoomDeleted{room}};
    }
  };
  // 5 × rooms churn messages plus the final rename.
  ASSERT_TRUE(live.server.flood(churn, 5 * rooms + 1));
  const auto over = [&] {
    const app::ChannelEntry* e = d.app().entry(7);
    // The churn is over when room 4, renamed "done", is the only room left.
    return e && e->connection && e->connection->rooms.size() == 1 && e->connection->rooms[0].name == "done";
  };
  // Up to 600 seconds, for the default 500001 messages.
  ASSERT_TRUE(live.runner.pump(d, over, 600s));

  const app::ChannelEntry& e = *d.app().entry(7);
  // Every per-room map is empty, and stored history and read marks cover room 4 at most.
  EXPECT_TRUE(e.unread.empty());
  EXPECT_TRUE(e.room_heads.empty());
  EXPECT_TRUE(e.typing.empty());
  EXPECT_LE(e.connection->messages.size(), 1u) << "room 4's own history at most";
  EXPECT_LE(d.app().read_marks.marks[7].size(), 1u);
  // A second unfocus comes before the file is read; the test expects read.json to hold at most one
  // mark for channel 7.
  d.send(msg::WindowUnfocused{});
  const std::string saved = file_text(d.config_dir() / "read.json");
  auto marks = store::parse_read_marks(saved);
  ASSERT_TRUE(marks) << marks.error();
  EXPECT_LE(marks->marks[7].size(), 1u);
  // Memory figures are printed only when a room count was set by hand.
  if (asked)
    std::printf("churned %llu rooms: RSS %zu KiB before, %zu KiB after; read.json %zu bytes\n",
                static_cast<unsigned long long>(rooms), rss_before, resident_kib(), saved.size());
}

}  // namespace
}  // namespace pilsar::test
