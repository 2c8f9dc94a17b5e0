#pragma once
// Helpers the update handlers share: notices, settings writes, sound cues,
// the browser, channel entries and commands, sign-out. Each one is small and
// named after what it does; handlers call them directly.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/message.hpp"
#include "app/state.hpp"

namespace pilsar::app {

using Task = ui::Task;

inline constexpr const char* kTarget = "pilsar_client::app";

// The last pointer position and the window size, recorded by the signed-in
// window event filter and read by the member menu and the window layout.
struct WindowFacts {
  float pointer_x = 0, pointer_y = 0;
  float width = 1280, height = 720;
};
WindowFacts& window_facts();

// A task whose single result is an application message, run on the blocking pool.
Task perform(std::function<Message()> work);
// A message delivered back to the update at once.
Task done(Message m);

// The first entry of the system's preferred-locale list (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG), cut at "." or "@", with "_" as "-".
std::optional<std::string> preferred_locale(const std::function<std::optional<std::string>(const char*)>& env);
// 1 for Spanish, else 0: the setting when there is one, else the locale.
std::uint8_t interface_language(const store::Settings& settings,
                                const std::function<std::optional<std::string>(const char*)>& env);

// Area handlers, one file each.
Task update_account(App& app, AccountMessage m);
Task update_channels(App& app, ChannelsMessage m);
Task update_rooms(App& app, RoomsMessage m);
Task update_composer(App& app, ComposerMessage m);
Task update_voice(App& app, VoiceMessage m);
Task update_moderation(App& app, ModerationMessage m);
Task update_settings(App& app, SettingsMessage m);
Task update_shell(App& app, ShellMessage m);
Task update_updates(App& app, UpdatesMessage m);

// Notice: replaces the text; its display time starts at the next notice tick.
// While a notice of where the user's text went stands, it waits its turn.
void set_notice(App& app, std::string text);
// The same with a weight: a weighty notice is not replaced before its time.
void show_notice(App& app, NoticeText notice);
// Clears the notice with its display time, so the same text shown later gets
// a full time; the next waiting notice, if any, shows.
void clear_notice(App& app);
// A returned send turned out stored: notices that speak only of returned sends
// no longer returned go.
void forget_send_notices(App& app, std::uint64_t nonce);
// min(3000 + 60 x scalar values, 10000) ms.
std::chrono::milliseconds notice_duration(std::string_view text);

// Writes the whole settings record to settings.toml. Every failed write is told,
// with the folder and a plain reason; the values stay in memory, and the first
// write that works again after failures is told too.
void save_settings(App& app);
// A system error number in plain words of the interface language.
std::string plain_reason(int error);
// Writes read.json when the marks changed; a failure is told once, until a write works again.
void save_read_marks(App& app);
// The palette of a theme.
const ui::Palette& palette_of(store::Theme theme);

// Sound cues: unconditionally, or under the user's sound settings.
void play_cue(App& app, sounds::SoundCue cue);
void play_cue_if_enabled(App& app, sounds::SoundCue cue);
// The group a cue is switched off under.
store::SoundKind cue_group(sounds::SoundCue cue);

// Hands the address to the browser launcher. A launcher that cannot start is
// reported at once; the task returned learns whether it failed after starting.
Task open_in_browser(App& app, const std::string& url);
// A browser launcher that failed: a warning and a notice.
void browser_failed(App& app, const std::string& error);

// Channel entries.
Task connect_channel(App& app, store::SavedServer server, std::optional<std::string> password,
                     std::optional<std::string> invite, bool saved);
Task connect_saved_channels(App& app, account::Session session);
Task request_user_avatar(App& app, const account::User& user);
// Queues a request on the channel's command queue; false when it was dropped
// (not connected, or the session has ended).
bool send_command(ChannelEntry& entry, protocol::ClientMessage message);
// A gallery task wrapped as an application message; empty for none.
Task gallery_task(std::optional<gallery::GalleryTask> task);
// True when `generation` names a stream other than the one the channel's
// entry runs now (0 names none and is never stale); such messages are dropped.
bool is_stale(const App& app, std::uint64_t channel, std::uint64_t generation);
// The add-channel dialog's Join.
Task submit_add_channel(App& app);

// Channel connection events, and the server's messages among them.
Task handle_channel_event(App& app, msg::ChannelEvent event);
// "Your session expired, sign in again", in the interface language.
std::string session_expired_text();
// Whether a result was asked for under the session that is current now; a
// late answer for a signed-out or replaced session must change nothing.
bool session_current(const App& app, std::uint64_t stamp);

// Server features and the older-server notice.
bool can_ban(const ChannelConnection& connection);
bool can_review_reports(const ChannelConnection& connection);
// The client's features the server lacks, in the client's order.
std::vector<std::string> missing_features(const std::vector<std::string>& server_features);
// (major, minor) of a version text; a part that is not a plain number reads as 0.
std::pair<std::uint64_t, std::uint64_t> parse_server_version(std::string_view version);
// "{channel id}@{server version}" when the server is older or lacks features.
std::optional<std::string> older_server_notice_key(const ChannelEntry& entry);
// True when no invite of the list has exactly this code.
bool invite_missing(const std::vector<protocol::Invite>& invites, std::string_view code);

// The entry the composer writes to, when it can take keys now.
ChannelEntry* composer_target(App& app);
// Another room takes the open room's place: the edit box and delete confirmation
// of its message close (they would draw nothing, yet an open edit box keeps Tab
// and paste from the composer), and a send waiting for its uploads is called
// off, as it was meant for the room left; the draft stays in the composer.
void leave_open_room(ChannelEntry& entry);
// The first user name offered for the "@" word being typed, if any.
std::optional<std::string> first_mention_suggestion(const App& app, const ChannelEntry& entry);

// Queues the request of a member action on the channel (and a fresh ban list
// after a ban, when that list is on screen); false when it could not be queued.
bool run_member_action(App& app, std::uint64_t channel, const MemberAction& action);
// "This channel is not connected right now", for a request that could not leave.
std::string not_connected_text();

// Reports. The earlier messages that go with a reported one: at most five of
// its room with smaller ids, oldest first.
std::vector<const protocol::Message*> gather_report_messages(const ChannelConnection& connection,
                                                             std::int64_t message_id, std::int64_t room_id);
// Sends the open report dialog's report; the service's answer comes back as
// ReportSent or MediaReportSent.
Task send_message_report(App& app);
Task send_media_report(App& app);

// Applies a server message about the channel's administration, reports,
// rules or a refusal; false for other kinds (or no connection).
bool apply_admin_message(App& app, ChannelEntry& entry, const protocol::ServerMessage& message);
// The notice texts of the server's NotFound and InvalidInput refusals.
std::string not_found_text(std::string_view message);
std::string server_error_text(std::string_view message);

// Ends the account session; the result is the logout request (or nothing).
Task sign_out(App& app, std::optional<std::string> notice);
Task refresh_friends(App& app);
// Stops voice in this client (no request to the server).
void leave_voice(App& app);

// Voice room membership and audio devices.
// Asks the channel for a voice room (and tells it the mute state when set).
void join_voice(App& app, std::uint64_t channel, std::int64_t room);
// Tells the engine and the voice channel the mute and deafen flags.
void send_voice_state(App& app);
// The voice channel's connection dropped: voice ends here, the join is kept.
void voice_connection_lost(App& app, std::uint64_t channel);
// Restarts the voice engine; a failure leaves the room and gives the notice text.
std::optional<std::string> reopen_voice_audio(App& app);
// True when the engine's stream failed or a followed system default moved.
bool audio_device_changed(const store::VoiceSettings& settings, const audio::AudioEngine& engine,
                          audio::DeviceHost& host);
bool default_device_changed(const std::optional<std::string>& configured, const std::string& opened,
                            const std::optional<std::string>& host_default);
// The reported devices as list entries: id "alsa:<name>", label the first line of
// the description or the name.
std::vector<AudioDevice> audio_device_options(const std::vector<audio::DeviceInfo>& devices);
// Shows a settings section; the voice page lists devices and runs the microphone test.
void select_settings_section(App& app, SettingsSection section);
// Keeps the global push-to-talk key in line with voice and the settings.
void register_ptt_hotkey(App& app);
// Applies one voice setting to the settings and to the running engines.
void apply_voice_setting(App& app, const audio::VoiceSettingChange& change);
// Copies the stored per-user volumes onto the voice engine's senders.
void sync_user_volumes(App& app);
// How the core starts audio engines (the configured device host).
audio::StartOptions audio_start_options(const App& app);
// Ends the own screen share, and the watches of one channel.
void stop_own_share(App& app);
void stop_watching_channel(App& app, std::uint64_t channel);
// Applies a server message about members, voice states or screen shares; false
// for other kinds (or no connection). A member's avatar load goes to `avatar`.
bool apply_voice_message(App& app, ChannelEntry& entry, const protocol::ServerMessage& message,
                         Task* avatar = nullptr);
// Starts or stops local voice after a server message of the channel, as the
// server now reports the user.
Task sync_voice_session(App& app, std::uint64_t channel);
// Marks the newest loaded message of a room as read.
void mark_room_read(App& app, ChannelEntry& entry, std::int64_t room);
// What the entry and the read marks keep about one room (counts, head, typing,
// scroll, read mark), dropped when the room goes.
void forget_room(App& app, ChannelEntry& entry, std::int64_t room);
// The same for every room the entry's connection no longer has.
void forget_missing_rooms(App& app, ChannelEntry& entry);
// Sums of unread messages and of unread mentions over an entry's rooms.
std::pair<std::uint64_t, std::uint64_t> unread_total(const ChannelEntry& entry);

// A name or other outside text set inside a sentence, wrapped in a first-strong
// isolate (U+2068 ... U+2069) so its direction controls cannot reorder the rest
// of the sentence; isolates the text opens or closes unevenly are balanced.
std::string isolate(std::string_view name);
// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// Text rooms: server messages of a connected channel, in their fixed order.
Task handle_server_message(App& app, ChannelEntry& entry, protocol::ServerMessage message);
// Drops the oldest messages of the channel's rooms not open while they hold
// more than kHeldBytesNotOpen.
void trim_held_messages(ChannelEntry& entry);
// Asks for a room's newest page (older false) or the page before the oldest held.
void request_history(ChannelEntry& entry, std::int64_t room, bool older);
// Queues the position changes that move the edited room one place (-1 or 1).
void move_room(ChannelEntry& entry, std::int32_t direction);
// Thumbnails of the open room's newest attachments, and its link previews.
Task load_room_images(App& app, std::uint64_t channel);
Task request_link_previews(App& app, std::uint64_t channel);
// Starts the previews of the first https link of each body not yet cached.
Task preview_links(App& app, const std::vector<std::string_view>& bodies);
// The preview fetch of one link; its result comes back as LinkPreviewFetched.
Task link_preview_task(const App& app, std::string url);
const protocol::Message* find_message(const ChannelConnection& connection, std::int64_t id);
// Whether the room's message list is at its end and so follows new messages;
// false while the user reads older ones (MessagesScrolled keeps this: the
// viewport's offset counts from the top, where the oldest messages are).
bool follows_new_messages(const ChannelEntry& entry, std::int64_t room);
// The widget id of a room's message list: a list of its own, so another room opens at its end.
std::string message_list_id(std::uint64_t channel, std::int64_t room);

// Composer helpers.
void send_typing(App& app, ChannelEntry& entry);
// Up to 5 members offered for the "@" word being typed.
std::vector<const protocol::Member*> mention_suggestions(const ChannelConnection& connection, std::string_view text);
bool can_attach_images(App& app);
// Images one message takes.
inline constexpr std::size_t MAX_PENDING_IMAGES = 4;
// The longest message body (in bytes) a server takes; a longer one is not sent.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4000;
// "Messages go up to 4000 characters", the server's own text for a longer one.
std::string message_too_long_text();
// What the user is told of where their text went, empty when it is simply
// back in the empty composer; `carried` when it holds the text itself because
// it could not be saved; `sends` the returned sends it speaks of.
struct Told {
  std::string text;
  bool carried = false;
  std::vector<std::uint64_t> sends;
};
// Shows it as a notice that is not replaced before its time (nothing when empty).
void tell(App& app, Told told);
// The server refused a request; `reason` is the notice text. The server
// answers in order and names no request: a refusal that can only be a send's
// or an edit's ends the oldest unanswered one, whose text comes back; one that
// may be another request's waits for the Pong of a Ping that settles it.
void request_refused(App& app, ChannelEntry& entry, std::string reason, Answerable can);
// The Pong of a Ping: writes asked before it and still unanswered were refused.
void refusals_settled(App& app, ChannelEntry& entry, std::uint64_t pong);
// The server answered the send or edit `write` names (a nonce, or an edit's
// message id); the ones before it, still unanswered, were refused. A send
// that had come back meanwhile was stored after all: its copy is withdrawn.
void message_answered(App& app, ChannelEntry& entry, const UnansweredWrite& write);
// Messages of the room the server holds: a returned send among them was
// stored after all, and its returned copy is withdrawn.
void sends_seen_stored(App& app, ChannelEntry& entry, std::int64_t room, const std::vector<protocol::Message>& messages);
// The room is being deleted: its sends still unanswered, and texts held for
// it, are saved where the user can get them, never put into another room.
void end_room_sends(App& app, ChannelEntry& entry, std::int64_t room);
// The channels are going (removed, left, signed out of): what the user wrote
// there and has not seen sent (unanswered and returned sends, an edit, the
// composer's text) is appended to the unsent file. Returns what they are told,
// empty when there was nothing.
Told keep_unsent_texts(const App& app, const std::vector<const ChannelEntry*>& entries);
// Quitting: the same for every channel, once, and a mark in the data folder so
// that the next start says where the texts are.
void keep_unsent_at_quit(App& app);
// At start: the unsent file when the last quit left texts there; the mark goes,
// so it is said once.
std::optional<std::filesystem::path> take_unsent_at_quit(const std::filesystem::path& data_dir);
// The text of an edit box whose message is no longer held, when it was
// changed, goes to the unsent file; the notice to show, empty when nothing was kept.
Told keep_gone_edit(const App& app, const ChannelEntry& entry, const EditBox& box);
// A new connection replaced the one these sends were unanswered on: whether
// they reached the server is unknown, so their text goes back to the user.
void return_unsure_sends(App& app, ChannelEntry& entry, std::vector<PendingSend> sends);
// The edits a connection has not answered, with their rooms as far as known.
std::vector<UnsureEdit> unanswered_edits(const ChannelConnection& connection);
// A new connection replaced the one these edits were unanswered on: each
// waits for its room's messages, asked for now; one whose room is gone is saved.
void return_unsure_edits(App& app, ChannelEntry& entry, std::vector<UnsureEdit> edits);
// The room's messages came: an unsure edit its message already shows was
// stored; any other comes back to its box, or to the unsent file.
void settle_unsure_edits(App& app, ChannelEntry& entry, std::int64_t room);
// A Pong: the report queued just after that Ping has its answer next.
void report_pong(ChannelEntry& entry, std::uint64_t pong);
// The connection went: its reports still unanswered never will be, and their
// dialogs, or the notice, say they may not have arrived.
void reports_cut_off(App& app, ChannelEntry& entry);
// A report to the moderators that came to nothing (`lead` says why) while its
// dialog was closed: its note, when there is one, goes to the unsent file.
Told keep_report_note(const App& app, const ChannelEntry& entry, const UnansweredReport& report, std::string lead);
// Sends returned for the room now selected come back to the composer.
void restore_returned_sends(App& app, ChannelEntry& entry);
// The composer shown now, as the target of images asked for from it.
std::optional<AttachTarget> shown_composer(const App& app);
// Adds pending attachments for picked, dropped or pasted images to the target's
// composer and prepares them; none when its channel or room is gone.
Task attach_images(App& app, const AttachTarget& target, std::vector<media::AttachSource> sources);
// A prepared image is uploaded; a failed one is marked so.
Task on_image_prepared(App& app, std::uint64_t channel, std::uint64_t attachment, PreparedResult result,
                       media::ImageHandle preview);
Task send_message(App& app, std::uint64_t channel);
protocol::MessageProof sign_message_edit(const App& app, const protocol::Message& message,
                                         const ChannelConnection& connection, const protocol::Fingerprint& server,
                                         std::string_view body);
std::string normalize_newlines(std::string_view text);

// Signatures: the saved fingerprint as 32 bytes, and the check of loaded messages.
std::optional<protocol::Fingerprint> decode_fingerprint(const store::SavedServer& server);
void verify_message_signatures(ChannelConnection& connection, std::span<const std::int64_t> ids,
                               const protocol::Fingerprint& server, const account::AuthKeySet& keys);

}  // namespace pilsar::app
