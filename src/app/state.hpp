#pragma once
// The whole application state. Built once by App::boot, changed only by
// App::update (and the channel-event handler it calls), read by the views,
// the window title and the subscriptions.
#include <array>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <pilsar/protocol/enums.hpp>
#include <pilsar/protocol/records.hpp>

#include "account/client.hpp"
#include "account/identity.hpp"
#include "account/records.hpp"
#include "app/members.hpp"
#include "app/services.hpp"
#include "audio/mod.hpp"
#include "gallery/gallery.hpp"
#include "media/prepare.hpp"
#include "net/records.hpp"
#include "preview/preview.hpp"
#include "sounds/sounds.hpp"
#include "store/device_key.hpp"
#include "store/read_marks.hpp"
#include "store/settings.hpp"
#include "ui/task.hpp"
#include "ui/theme.hpp"
#include "update/update.hpp"

namespace pilsar::hotkey {
class HotkeyService;
struct GlobalHotkey;
}  // namespace pilsar::hotkey
namespace pilsar::net {
class ChannelStream;
}

namespace pilsar::store {
struct BootRecord;
}

namespace pilsar::app {

struct Message;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using account::Uuid;

// Sections of the settings screen, in sidebar order.
enum class SettingsSection : std::uint8_t {
  Account, Friends, VoiceAndAudio, SoundsAndNotices, Appearance, Language, About,
};
inline constexpr std::uint8_t kLastSettingsSection = 0xff;
inline constexpr std::size_t kSettingsSectionCount = 7;

// Tabs of a channel's settings screen.
enum class ChannelSettingsTab : std::uint8_t { General, Invites, Banned, Reports, Rules };

// One member administration request: kinds 0..2 set the role Member, Admin,
// Owner; 3 kick; 4 ban; 5 transfer ownership.
struct MemberAction {
  Uuid user;
  std::uint8_t kind = 0;
  bool operator==(const MemberAction&) const = default;
};

enum class ProofState : std::uint8_t { Verified, Unsigned, Invalid };

struct ChannelStatus {
  struct Connecting {};
  struct Connected {};
  struct Retrying {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
  };
  struct Failed {
    std::string text;  // already in the interface language
  };
  std::variant<Connecting, Connected, Retrying, Failed> value = Connecting{};
  bool connected() const { return std::holds_alternative<Connected>(value); }
};

// The local calendar time of a message time (milliseconds since the epoch);
// one the calendar cannot hold is the epoch's. local_day gives its date as
// yyyymmdd, which yyyymmdd writes for any calendar time.
std::tm local_time(std::int64_t unix_ms);
std::int32_t local_day(std::int64_t unix_ms);
std::int32_t yyyymmdd(const std::tm& t);

// One message of a room as the text room lays it out: whether a day
// separator and an author header come before it. Both depend only on the
// message before, so a change touches its own row and the next.
struct HistoryRow {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  Uuid author;
  std::int32_t day = 0;  // local calendar date, yyyymmdd
  bool new_day = false;
  bool new_group = false;
};

// The most messages held per room: the newest are kept. While a room holds
// this many no older page is asked for.
inline constexpr std::size_t kHeldMessages = 20000;
// The most messages held for a room not opened in this connection: several
// pages, so it opens with its newest at once; older ones are paged in.
inline constexpr std::size_t kHeldUnopened = 200;
// The most rooms a channel keeps; rooms beyond are ignored, so a server cannot
// grow the per-room state without end.
inline constexpr std::size_t kRoomsKept = 1000;
// The most bytes (as message_bytes counts them) a channel holds for the
// messages of its rooms not open: without it a server could fill every room
// to its own bound. Past it the oldest of them go.
inline constexpr std::size_t kHeldBytesNotOpen = std::size_t{32} << 20;

// What holding a message costs, roughly: its record, row and map entry, its
// body and its attachments.
std::size_t message_bytes(const protocol::Message& message);

struct RoomHistory {
  // Stored and removed through put and erase, which keep `rows` beside it.
  std::map<std::int64_t, protocol::Message> messages;
  bool has_more = false;
  bool loading = false;
  bool requested = false;
  // One per message, in id order. `revision` is new after every change of
  // which rows there are.
  std::deque<HistoryRow> rows;
  std::uint64_t revision = 0;
  std::size_t bytes = 0;  // message_bytes of the messages held

  // Stores a message, replacing one with its id; beyond kHeldMessages the
  // oldest goes (its id returned) and older history is known to exist.
  std::optional<std::int64_t> put(protocol::Message message);
  bool erase(std::int64_t id);
};

// An image as the composer showed it, kept with its send: the uploaded record
// holds no picture, and a send that comes back shows its images as attached.
struct SentImage {
  std::string name;
  media::ImageHandle preview;  // media::PREVIEW_SIDE a side at most: 64 KiB
};

struct PendingSend {
  std::int64_t room_id = 0;
  std::string body;
  std::vector<protocol::Attachment> attachments;
  std::uint64_t nonce = 0;
  // The newest message of its room known as it was sent, when that was known:
  // an own message after it with its text is this send, stored after all.
  std::optional<std::int64_t> after;
  // Beside `attachments`, one each, as far as they were known.
  std::vector<SentImage> images;
};

// A message send (by its nonce) or edit (by the message's id) that the server
// has not answered yet.
struct UnansweredWrite {
  std::uint64_t nonce = 0;
  std::optional<std::int64_t> edit;
  std::string text;  // an edit's text, back to the user when it is refused
  bool operator==(const UnansweredWrite& o) const { return nonce == o.nonce && edit == o.edit; }
};

// An edit a dropped connection never answered: the server may have stored
// it. It waits for its room's messages on the next connection to tell.
struct UnsureEdit {
  std::int64_t message_id = 0;
  std::optional<std::int64_t> room_id;  // unknown when its message was no longer held
  std::string text;
};

// A report to the moderators the server has not answered. The Ping queued
// just before it marks where its answer starts: once its Pong is in, the next
// ReportSent or refusal is the report's.
struct UnansweredReport {
  std::uint64_t ping = 0;
  bool pinged = false;
  std::uint64_t dialog = 0;  // the serial of the dialog it was sent from
  std::int64_t message_id = 0;
  std::int64_t room_id = 0;
  std::string note;
};

// Which requests a server refusal can be the answer to.
struct Answerable {
  bool send = false;
  bool edit = false;
  bool other = false;
};

// A refusal that may answer a send or edit or another request.
struct DoubtfulRefusal {
  std::string reason;  // its notice text
  Answerable can;
};

// A returned send put into the composer, and exactly what that added.
struct BoxedSend {
  PendingSend send;
  std::string added;
  std::vector<std::uint64_t> images;  // local attachment ids
};

// The connected channel's data, made on Connected from the Welcome.
struct ChannelConnection {
  std::string server_name;
  protocol::Member you;
  std::vector<protocol::Room> rooms;
  std::vector<PendingSend> pending_sends;
  // Oldest first. The server answers a connection's requests in order and its
  // refusals name no request, so a refusal of a message is the oldest one's.
  std::vector<UnansweredWrite> unanswered;
  // Refusals that may be a write's or another request's answer. A Ping queued
  // after the last of them settles which: its Pong comes after the answers to
  // every request before it, so a write in `settles` still unanswered then was refused.
  std::vector<DoubtfulRefusal> doubtful;
  std::optional<std::uint64_t> settling;
  std::vector<UnansweredWrite> settles;
  std::uint64_t next_ping = 1;
  std::deque<UnansweredReport> unanswered_reports;  // oldest first
  std::string server_version;
  std::vector<std::string> features;
  std::string rules;
  std::optional<std::vector<protocol::Invite>> invites;
  std::optional<std::vector<protocol::Ban>> bans;
  std::optional<std::vector<protocol::Report>> reports;
  std::optional<std::pair<std::string, std::string>> update_notice;  // version, install text
  std::map<std::uint32_t, protocol::VoiceState> voice;
  std::map<std::int64_t, RoomHistory> messages;
  std::map<std::uint32_t, protocol::Share> shares;
  std::map<std::int64_t, std::optional<protocol::MessageProof>> proofs;
  std::map<std::array<std::uint8_t, 32>, protocol::IdentityCert> certificates;
  std::map<std::int64_t, ProofState> proof_states;
  MemberTable members;  // with the name order the views show
  protocol::Permissions permissions;
  std::uint64_t max_upload_bytes = 0;
  std::uint32_t your_ssrc = 0;
  std::uint32_t open_reports = 0;
  protocol::JoinPolicy join_policy = protocol::JoinPolicy::Open;
  bool rooms_capped = false;  // rooms past kRoomsKept were refused (logged once)
  // The bytes of every room's messages, kept beside each change so the bound
  // on rooms not open is checked without going through the rooms.
  std::size_t held_bytes = 0;

  bool has_feature(std::string_view name) const;
  bool has_room(std::int64_t room) const;
};

struct PendingAttachment {
  struct Waiting {};
  struct Uploading {};
  struct Uploaded {
    protocol::Attachment attachment;
  };
  struct UploadFailed {
    std::string error;
  };
  std::uint64_t id = 0;
  std::string name;
  std::shared_ptr<const media::PreparedImage> image;  // null while being prepared
  std::variant<Waiting, Uploading, Uploaded, UploadFailed> state = Waiting{};
  media::ImageHandle preview;  // the square tile shown in the composer, once prepared
};

struct RoomEditor {
  std::string name;
  std::int64_t room_id = 0;
  bool delete_prompt = false;
};

struct NewRoomForm {
  protocol::RoomKind kind = protocol::RoomKind::Text;
  std::string name;
};

struct EditBox {
  std::int64_t message_id = 0;
  std::string text;
  std::string original;  // the message's text as the box opened: a box left as it was holds nothing to keep
};

// Keeps a channel's connection stream alive; dropping it aborts the stream.
struct ConnectionHandle {
  std::shared_ptr<void> stream;
};

struct ChannelFlags {
  bool saved = false;
  bool leave_prompt = false;
  bool identity_changed = false;
  bool send_when_uploaded = false;
  bool show_offline = false;
  bool rules_shown = false;
  bool leave_requested = false;  // the user asked the server to let them leave
};

struct ChannelEntry {
  std::optional<std::int64_t> selected_room;
  std::optional<std::int64_t> delete_prompt;
  ConnectionHandle connection_task;
  store::SavedServer server;
  std::string composer;
  std::vector<PendingAttachment> attachments;
  // Sends that ended unsent while another room was shown: each goes back to
  // the composer when its room is opened.
  std::vector<PendingSend> returned_sends;
  // Returned sends put into the composer since the last send: taken out again
  // when the server turns out to have stored them.
  std::vector<BoxedSend> boxed;
  // Edits of a connection that dropped before answering them, waiting for
  // their rooms' messages to show whether they were stored.
  std::vector<UnsureEdit> unsure_edits;
  std::optional<ChannelConnection> connection;
  std::optional<RoomEditor> room_editor;
  std::optional<std::string> invite_link;
  std::optional<NewRoomForm> new_room;
  std::optional<EditBox> editing;
  ChannelStatus status;
  std::optional<std::pair<std::int64_t, Instant>> last_typing;
  std::map<std::int64_t, std::array<std::uint32_t, 2>> unread;  // messages, mentions
  std::map<std::int64_t, std::int64_t> room_heads;
  std::map<std::int64_t, std::map<Uuid, Instant>> typing;
  // Rooms whose message list the user has scrolled away from the end: the
  // view keeps the text being read in place there instead of following.
  std::set<std::int64_t> scrolled_back;
  net::ChannelSlots slots;
  std::optional<net::CommandSender> commands;
  std::uint64_t next_nonce = 1;
  std::uint64_t next_attachment_id = 1;
  // Which connection stream this entry runs, unique for the process; events
  // and task results that carry another one are stale.
  std::uint64_t generation = 0;
  ChannelFlags flags;

  std::uint64_t id() const { return server.id; }
  bool connected() const { return status.connected() && connection.has_value(); }
};

struct MemberMenu {
  Uuid user;
  std::uint64_t channel = 0;
  float x = 0, y = 0;
};

struct VoiceJoin {
  std::uint64_t channel = 0;
  std::int64_t room = 0;
};

struct AddChannelDialog {
  std::optional<std::uint64_t> pending;  // the entry the dialog's Join started
  std::string address;
  std::string password;
  std::optional<std::string> error;
  bool show_password = false;  // set by the channel-event handler after a password refusal
};

struct ReportDialog {
  protocol::Message message;
  std::string note;
  std::optional<std::string> error;
  std::uint64_t channel = 0;
  std::uint64_t serial = 0;  // which opening of a report dialog this is (App::report_dialogs_opened)
  std::uint8_t target = 0;  // 0 the channel's moderators, 1 the account service
  bool busy = false;
  std::uint8_t reason = 0;
  std::uint8_t option = 0;
};

struct ReportActionPromptState {
  std::int64_t message_id = 0;
  std::uint8_t action = 0;
  Uuid author;
  bool operator==(const ReportActionPromptState&) const = default;
};

struct ChannelSettingsState {
  std::optional<std::uint64_t> invite_expiry;
  std::string name;
  std::string password;
  std::string rules;
  std::optional<std::uint32_t> invite_uses;
  std::optional<ReportActionPromptState> report_prompt;
  std::uint64_t channel = 0;
  std::string rules_editor;
  std::uint8_t rules_view = 0;  // 0 write, 1 preview
  protocol::JoinPolicy join_policy = protocol::JoinPolicy::Open;
  ChannelSettingsTab tab = ChannelSettingsTab::General;
};

struct MediaReportDialog {
  std::string note;
  std::optional<std::string> error;
  std::uint64_t channel = 0;
  std::uint64_t serial = 0;  // as in ReportDialog
  Uuid user;
  std::uint8_t kind = 0;
  bool busy = false;
  std::uint8_t reason = 0;
};

struct ShareSource {
  std::uint64_t id = 0;
  std::string name;
  bool window = false;  // a window rather than a whole screen
  std::uint32_t width = 0, height = 0;
  bool primary = false;  // the main screen
};

struct SharePicker {
  std::vector<ShareSource> sources;
  std::optional<std::uint64_t> source;
  std::uint32_t quality = 1080;
  protocol::ShareMode mode = protocol::ShareMode::Game;
};

struct ProfileCard {
  struct Closed {};
  struct Open {};
  struct Confirm {
    MemberAction action;
  };
  std::uint64_t channel = 0;
  Uuid user;
  std::variant<Closed, Open, Confirm> state = Closed{};
  bool open() const { return !std::holds_alternative<Closed>(state); }
};

struct AudioDevice {
  std::string name;   // identifier
  std::string label;  // display text
};

struct MicTest {
  std::shared_ptr<audio::AudioEngine> engine;
  std::vector<AudioDevice> inputs, outputs;
  std::optional<std::string> error;
};

struct SettingsScreen {
  bool open = false;
  std::optional<MicTest> mic_test;
  float meter_db = -100.0f;
  SettingsSection section = SettingsSection::VoiceAndAudio;
  SettingsSection last_section = SettingsSection::VoiceAndAudio;
  bool sign_out_prompt = false;
};

struct SignInForm {
  std::string email;
  std::string password;
  std::optional<std::string> error;
  bool running = false;
};

struct VoiceSession {
  std::shared_ptr<audio::AudioEngine> engine;
  std::uint64_t channel = 0;
};

struct SpeakingState {
  std::set<std::uint32_t> ssrcs;
  bool self = false;
};

struct VoiceFlags {
  bool muted = false;
  bool deafened = false;
  bool ptt_held = false;
  bool muted_before_deafen = false;
};

struct UpdateStatus {
  struct Idle {};
  struct Checking {};
  struct UpToDate {};
  struct Available {
    update::AvailableUpdate update;
  };
  struct Downloading {
    std::string version;
  };
  struct Downloaded {
    update::DownloadedUpdate update;
  };
  struct Failed {
    std::string error;
  };
  std::variant<Idle, Checking, UpToDate, Available, Downloading, Downloaded, Failed> value = Idle{};
};

struct UpdateState {
  update::InstallKind install;
  // The key a manifest's signature must verify with; the built-in one unless
  // the services name another.
  std::optional<update::PublicKey> release_key = update::release_key();
  UpdateStatus status;
};

// Files the last write could not replace: the user has been told.
struct UnsavedFiles {
  bool settings = false;
  bool read_marks = false;
  bool session = false;
};

// How a notice stands: a plain one may be replaced at any time; one that says
// where the user's text went is shown its full time before the next; one that
// holds the text itself (it could not be saved) stays until dismissed.
enum class NoticeWeight : std::uint8_t { Plain, Kept, Carried };

struct NoticeText {
  std::string text;
  NoticeWeight weight = NoticeWeight::Plain;
  std::vector<std::uint64_t> sends;  // nonces of the returned sends it speaks of
};

struct Notice {
  std::optional<std::string> text;
  std::optional<std::string> timed;  // the copy whose display time runs
  Instant since{};
  NoticeWeight weight = NoticeWeight::Plain;
  std::vector<std::uint64_t> sends;
  // Notices that came while a weightier one stood, shown in turn.
  std::deque<NoticeText> waiting;
};

// The user's own running share as the voice bar shows it; never made on this platform.
struct ScreenShareSession {
  std::uint64_t channel = 0;
  std::uint32_t watchers = 0;
  std::uint32_t width = 0, height = 0, fps = 0;
};
// A share the user watches, named by its channel and share id; never made on
// this platform, where watch windows cannot open.
struct ScreenWatchSession {
  std::uint64_t channel = 0;
  std::uint32_t share_id = 0;
};

struct App {
  // Settings and paths.
  store::Settings settings;
  std::filesystem::path config_dir, data_dir, cache_dir;
  std::string app_id;
  // Read state.
  store::ReadMarks read_marks;
  // Navigation: the channel shown, or none for Home.
  std::optional<std::uint64_t> view_channel;
  // Dialogs and overlays.
  std::optional<MemberMenu> member_menu;
  std::optional<VoiceJoin> pending_voice_join;
  std::optional<std::uint64_t> voice_lost_channel;
  std::optional<AddChannelDialog> add_channel;
  std::optional<ReportDialog> report_dialog;
  std::optional<ChannelSettingsState> channel_settings;
  std::optional<MediaReportDialog> media_report;
  std::optional<SharePicker> share_picker;
  // Counts the report dialogs opened, so a report's answer finds the dialog it was sent from.
  std::uint64_t report_dialogs_opened = 0;
  ProfileCard profile_card;
  SettingsScreen settings_screen;
  // Account.
  std::shared_ptr<account::AccountClient> account;
  SignInForm sign_in;
  std::optional<account::Session> session;
  std::optional<account::ChannelCredentials> credentials;  // every channel session gets a copy
  store::DeviceKey device_key;
  std::optional<account::Friends> friends;
  std::string friend_username;
  std::optional<account::AuthKeySet> auth_keys;
  std::optional<Instant> last_profile_refresh;
  // Number of the newest friends-list request: the lists of older ones, which
  // may answer later, are dropped.
  std::uint64_t friends_request = 0;
  // Stamp of the current session: it changes at every sign-in and sign-out, and
  // account results carry the stamp they were asked under.
  std::uint64_t session_stamp = 0;
  // Channels.
  std::vector<ChannelEntry> channels;
  std::vector<std::shared_ptr<ScreenWatchSession>> direct_sessions;
  std::set<std::uint64_t> reconnect_on_focus;
  // Voice and screens.
  std::optional<VoiceSession> voice;
  SpeakingState speaking;
  VoiceFlags voice_flags;
  Instant last_device_check{};
  std::shared_ptr<ScreenShareSession> screen_session;
  std::shared_ptr<hotkey::HotkeyService> hotkey_manager;
  std::optional<std::string> ptt_hotkey;  // the registered key text
  sounds::SoundSender sound_queue;
  std::optional<Instant> last_message_cue;
  // Notice.
  Notice notice;
  UnsavedFiles unsaved;
  bool unsent_kept_at_quit = false;  // the quit saved what was not sent
  // Updates.
  UpdateState update_state;
  // Images, previews and look.
  std::unique_ptr<gallery::Gallery> gallery;
  std::map<std::string, std::optional<preview::LinkPreview>> link_previews;
  std::optional<http::Client> preview_http;
  ui::Palette palette;
  Instant animation_start{};
  float animation_time = 0;
  bool sign_in_focused = true;
  bool window_focused = true;
  std::uint8_t typing_tick = 0;

  // What the core takes from outside.
  Services services;

  // Creates the application from the program entry's record (taken from its
  // slot: a second boot stops the program) with the first batch of tasks.
  static std::pair<std::unique_ptr<App>, ui::Task> boot(std::optional<store::BootRecord>& record,
                                                        Services services);
  // Applies one message; returns the work it asks for.
  ui::Task update(Message message);
  // The event sources wanted in this state; a pure function of the state.
  ui::Subscription subscription() const;
  std::string title() const;
  // The window's contents (built by the views library).
  ui::Element view() const;

  bool signed_in() const { return session.has_value(); }
  // The entry of the channel shown, if any (first match in list order).
  ChannelEntry* current_entry();
  const ChannelEntry* current_entry() const;
  ChannelEntry* entry(std::uint64_t channel);
  const ChannelEntry* entry(std::uint64_t channel) const;
};

}  // namespace pilsar::app
