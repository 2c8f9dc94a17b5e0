// Channel entries, their connection streams and command queues, and the
// channel handlers of the window: choosing, removing and leaving channels and
// the add-channel dialog.
#include <algorithm>
#include <atomic>
#include <mutex>

#include <pilsar/protocol/helpers.hpp>
#include <pilsar/protocol/invite.hpp>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "net/stream.hpp"
#include "store/read_marks.hpp"

namespace pilsar::app {
namespace {

// Unique over the process, so that an entry made after a sign-out never
// takes the number of an older stream whose events may still be queued.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Moves a stream's waiting events to the window, at most a queue's worth at a
// time: the next ones are taken only as the window handles these (each event
// carries a receipt that gives its place back when the message is gone). A
// server that sends faster than the window reads so fills the stream's queue
// and its session waits, in place of the window's inbox growing without end.
// Moves start on a network thread (a new event) and on the interface thread
// (an event handled); one runs at a time, and one asked for meanwhile is done
// by the running one, so events keep their order and nobody waits on a move.
struct EventPump : std::enable_shared_from_this<EventPump> {
  std::mutex mu;
  net::ChannelStream* stream = nullptr;  // cleared by the entry's hold before the stream goes
  ui::Emitter out;
  std::uint64_t channel = 0;
  std::uint64_t generation = 0;
  std::atomic<std::size_t> handed{0};  // emitted and not yet handled
  std::atomic<unsigned> asked{0};

  struct Receipt {
    std::shared_ptr<EventPump> pump;
    Receipt(const Receipt&) = delete;
    Receipt& operator=(const Receipt&) = delete;
    explicit Receipt(std::shared_ptr<EventPump> p) : pump(std::move(p)) {}
    ~Receipt() {
      pump->handed.fetch_sub(1);
      pump->kick();
    }
  };

  void kick() {
    if (asked.fetch_add(1) != 0) return;
    for (unsigned seen = 1;;) {
      move_some();
      const unsigned before = asked.fetch_sub(seen);
      if (before == seen) return;
      seen = before - seen;
    }
  }

  void move_some() {
    std::vector<net::NetEvent> taken;
    ui::Emitter to;
    {
      std::lock_guard lock(mu);
      if (!stream || out.stopped()) return;
      to = out;
      while (handed.load() < net::kEventQueueCapacity) {
        auto event = stream->events().try_recv();
        if (!event) break;
        taken.push_back(std::move(*event));
        handed.fetch_add(1);
      }
    }
    for (auto& event : taken)
      to.emit(Message(
          msg::ChannelEvent{channel, std::move(event), generation, std::make_shared<Receipt>(shared_from_this())}));
  }

  void start(const ui::Emitter& emitter) {
    {
      std::lock_guard lock(mu);
      if (!stream) return;
      out = emitter;
      stream->events().set_waker([self = shared_from_this()] { self->kick(); });
    }
    kick();
  }
};

// The entry's hold on its stream. The stream ends only here, on the interface
// thread, once no drain uses it: ended from inside a network callback, its
// session could be cut short before it says goodbye to the server.
// The runtime is kept until then: a stream must not outlive its io_context,
// whatever order the application's members are destroyed in.
struct StreamHold {
  std::shared_ptr<net::NetRuntime> runtime;
  std::shared_ptr<EventPump> pump;
  std::unique_ptr<net::ChannelStream> stream;

  StreamHold(const StreamHold&) = delete;
  StreamHold& operator=(const StreamHold&) = delete;
  StreamHold(std::shared_ptr<net::NetRuntime> r, std::shared_ptr<EventPump> p, std::unique_ptr<net::ChannelStream> s)
      : runtime(std::move(r)), pump(std::move(p)), stream(std::move(s)) {}
  ~StreamHold() {
    {
      std::lock_guard lock(pump->mu);
      pump->stream = nullptr;
    }
    stream.reset();
  }
};

void remove_entries(App& app, std::uint64_t channel) {
  std::erase_if(app.channels, [&](const ChannelEntry& e) { return e.server.id == channel; });
}

// A retry gives the channel a new stream, not a new page: the user's text and
// images, the room they had open and the sends still unanswered stay, as when
// the stream reconnects by itself (its Welcome returns those sends).
void keep_users_work(ChannelEntry& entry, ChannelEntry& old) {
  entry.selected_room = old.selected_room;
  entry.composer = std::move(old.composer);
  entry.editing = std::move(old.editing);
  entry.returned_sends = std::move(old.returned_sends);
  entry.unsure_edits = std::move(old.unsure_edits);
  entry.connection = std::move(old.connection);
  entry.unread = std::move(old.unread);
  entry.room_heads = std::move(old.room_heads);
  entry.next_nonce = old.next_nonce;
  entry.next_attachment_id = old.next_attachment_id;
  entry.attachments = std::move(old.attachments);
  // An image still being prepared or uploaded answers to the old stream only.
  for (auto& a : entry.attachments)
    if (std::holds_alternative<PendingAttachment::Waiting>(a.state) ||
        std::holds_alternative<PendingAttachment::Uploading>(a.state))
      a.state = PendingAttachment::UploadFailed{
          tr("The connection dropped before this image was sent", "Se cortó la conexión antes de enviar esta imagen")};
}

// What still names a removed channel. An overlay of it draws nothing once its
// entry is gone, yet an open one keeps the composer from taking Tab and paste.
void forget_channel(App& app, std::uint64_t channel) {
  if (app.member_menu && app.member_menu->channel == channel) app.member_menu.reset();
  if (app.profile_card.channel == channel) app.profile_card.state = ProfileCard::Closed{};
  if (app.channel_settings && app.channel_settings->channel == channel) app.channel_settings.reset();
  if (app.report_dialog && app.report_dialog->channel == channel) app.report_dialog.reset();
  if (app.media_report && app.media_report->channel == channel) app.media_report.reset();
  if (app.voice_lost_channel == channel) app.voice_lost_channel.reset();
  app.reconnect_on_focus.erase(channel);
  if (app.gallery && app.gallery->viewer && app.gallery->viewer->channel == channel)
    (void)app.gallery->update(gallery::GalleryMessage{gallery::GalleryMessage::CloseViewer{}});
}

Task on(App& app, msg::SelectChannel m) {
  ChannelEntry* entry = app.entry(m.channel);
  if (!entry) return Task::none();
  app.view_channel = m.channel;
  app.settings.last_server = m.channel;
  save_settings(app);
  if (entry->selected_room) {
    const std::int64_t room = *entry->selected_room;
    if (!entry->flags.rules_shown) {
      mark_room_read(app, *entry, room);
      save_read_marks(app);
    }
    request_history(*entry, room, false);
  }
  return load_room_images(app, m.channel);
}

Task on(App& app, msg::RemoveChannel m) {
  const std::uint64_t id = m.channel;
  if (const ChannelEntry* entry = app.entry(id)) {
    tell(app, keep_unsent_texts(app, {entry}));
  }
  if (app.read_marks.marks.contains(id)) {
    app.read_marks.remove_channel(id);
    save_read_marks(app);
  }
  if (app.voice && app.voice->channel == id) leave_voice(app);
  if (app.pending_voice_join && app.pending_voice_join->channel == id) app.pending_voice_join.reset();
  remove_entries(app, id);
  forget_channel(app, id);
  if (app.gallery) app.gallery->forget_channel_images(id);
  std::erase_if(app.settings.servers, [&](const store::SavedServer& s) { return s.id == id; });
  if (app.view_channel == id) {
    if (app.channels.empty()) app.view_channel.reset();
    else app.view_channel = app.channels.front().id();
  }
  app.settings.last_server = app.view_channel;
  save_settings(app);
  return Task::none();
}

Task on(App& app, msg::EditChannelAddress m) {
  const ChannelEntry* entry = app.entry(m.channel);
  if (!entry) return Task::none();
  const store::SavedServer server = entry->server;
  (void)app.update(msg::RemoveChannel{m.channel});
  app.add_channel = AddChannelDialog{};
  // Brackets keep an IPv6 host readable by the link parser.
  app.add_channel->address = protocol::format_authority(server.host, server.port);
  return Task::focus("add-input");
}

Task on(App& app, msg::LeaveChannelPrompt m) {
  if (ChannelEntry* entry = app.current_entry()) entry->flags.leave_prompt = m.shown;
  return Task::none();
}

Task on(App& app, msg::LeaveChannel) {
  ChannelEntry* entry = app.current_entry();
  if (!entry) return Task::none();
  entry->flags.leave_prompt = false;
  // The server's confirmation removes the channel only when it was asked for here.
  if (send_command(*entry, protocol::ClientMessage{protocol::ClientMessage::LeaveChannel{}}))
    entry->flags.leave_requested = true;
  return Task::none();
}

Task on(App& app, msg::Reconnect m) {
  const ChannelEntry* entry = app.entry(m.channel);
  if (!entry) return Task::none();
  return connect_channel(app, entry->server, std::nullopt, std::nullopt, true);
}

Task on(App& app, msg::OpenAddChannel) {
  app.add_channel = AddChannelDialog{};
  return Task::focus("add-input");
}

Task on(App& app, msg::CloseAddChannel) {
  if (!app.add_channel) return Task::none();
  const auto pending = app.add_channel->pending;
  app.add_channel.reset();
  if (pending)
    std::erase_if(app.channels, [&](const ChannelEntry& e) { return e.server.id == *pending && !e.flags.saved; });
  return Task::none();
}

Task on(App& app, msg::AddChannelAddressChanged m) {
  if (!app.add_channel) return Task::none();
  app.add_channel->address = std::move(m.text);
  app.add_channel->error.reset();
  return Task::none();
}

Task on(App& app, msg::AddChannelPasswordChanged m) {
  if (app.add_channel) app.add_channel->password = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::AddChannel) { return submit_add_channel(app); }

Task on(App& app, msg::ChannelEvent m) { return handle_channel_event(app, std::move(m)); }

Task on(App& app, msg::DismissServerNotice) {
  const ChannelEntry* entry = app.current_entry();
  if (!entry) return Task::none();
  auto key = older_server_notice_key(*entry);
  if (!key) return Task::none();
  auto& keys = app.settings.dismissed_notices;
  std::erase(keys, *key);
  keys.push_back(std::move(*key));
  constexpr std::size_t kKept = 50;
  if (keys.size() > kKept) keys.erase(keys.begin(), keys.end() - kKept);
  save_settings(app);
  return Task::none();
}

}  // namespace

Task update_channels(App& app, ChannelsMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

bool send_command(ChannelEntry& entry, protocol::ClientMessage message) {
  if (!entry.commands) return false;
  return entry.commands->send(std::move(message));
}

bool is_stale(const App& app, std::uint64_t channel, std::uint64_t generation) {
  if (generation == 0) return false;
  const ChannelEntry* entry = app.entry(channel);
  return entry && entry->generation != generation;
}

Task connect_channel(App& app, store::SavedServer server, std::optional<std::string> password,
                     std::optional<std::string> invite, bool saved) {
  if (!app.credentials) return Task::none();
  if (app.voice && app.voice->channel == server.id) leave_voice(app);

  ChannelEntry entry;
  entry.slots = net::ChannelSlots::make();
  entry.server = std::move(server);
  entry.flags.saved = saved;
  entry.generation = next_generation();
  const std::uint64_t id = entry.server.id;

  Task task;
  if (app.services.net) {
    net::SessionConfig config{.host = entry.server.host,
                              .account = *app.credentials,
                              .invite = std::move(invite),
                              .password = std::move(password)};
    config.port = entry.server.port;
    if (entry.server.fingerprint) config.fingerprint = protocol::decode_fingerprint(*entry.server.fingerprint);
    config.use_slots(entry.slots);
    auto stream = std::make_unique<net::ChannelStream>(net::start_channel_stream(*app.services.net, std::move(config)));
    auto pump = std::make_shared<EventPump>();
    pump->stream = stream.get();
    pump->channel = id;
    pump->generation = entry.generation;
    entry.connection_task.stream = std::make_shared<StreamHold>(app.services.net, pump, std::move(stream));
    task = Task::run([pump](ui::Emitter out) { pump->start(out); });
  }
  if (ChannelEntry* old = app.entry(id)) keep_users_work(entry, *old);
  remove_entries(app, id);
  app.channels.push_back(std::move(entry));
  return task;
}

Task request_user_avatar(App& app, const account::User& user) {
  if (!app.gallery) return Task::none();
  return gallery_task(app.gallery->request_avatar(account::avatar_key(user.avatar_url)));
}

Task connect_saved_channels(App& app, account::Session session) {
  if (app.account) app.credentials.emplace(*app.account, session.session_token, app.device_key);
  Task avatar = request_user_avatar(app, session.user);
  app.session = std::move(session);
  ++app.session_stamp;

  const auto& servers = app.settings.servers;
  const auto last = app.settings.last_server;
  if (last && std::ranges::any_of(servers, [&](const auto& s) { return s.id == *last; })) app.view_channel = *last;
  else if (!servers.empty()) app.view_channel = servers.front().id;
  else app.view_channel.reset();

  std::vector<Task> tasks;
  for (const auto& server : std::vector<store::SavedServer>(servers))
    tasks.push_back(connect_channel(app, server, std::nullopt, std::nullopt, true));
  if (app.account)
    tasks.push_back(perform([client = *app.account]() -> Message {
      return msg::AuthKeysLoaded{account::load_auth_keys_task(client)};
    }));
  tasks.push_back(refresh_friends(app));
  tasks.push_back(std::move(avatar));
  return Task::batch(std::move(tasks));
}

Task submit_add_channel(App& app) {
  if (!app.add_channel || app.add_channel->pending) return Task::none();
  auto link = protocol::parse_invite_link(app.add_channel->address);
  if (!link) {
    app.add_channel->error = tr("Paste a pilsar:// link or type ip:port", "Pega un link pilsar:// o escribe ip:puerto");
    return Task::none();
  }
  if (link->fingerprint)
    for (const auto& saved : app.settings.servers) {
      if (!saved.fingerprint || protocol::decode_fingerprint(*saved.fingerprint) != link->fingerprint) continue;
      app.add_channel.reset();
      return app.update(msg::SelectChannel{saved.id});
    }

  store::SavedServer server;
  server.id = store::new_server_id();
  server.name = link->host;
  server.host = link->host;
  server.port = link->port;
  if (link->fingerprint) server.fingerprint = link->fingerprint->fmt_display();
  server.direct = store::DirectPolicy::Never;

  std::optional<std::string> password;
  if (!app.add_channel->password.empty()) password = app.add_channel->password;
  app.add_channel->pending = server.id;
  app.add_channel->error.reset();
  return connect_channel(app, std::move(server), std::move(password), std::move(link->invite), false);
}

}  // namespace pilsar::app
