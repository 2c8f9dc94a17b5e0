// Channel entries, their connection streams and command queues, and the
// channel handlers of the window.
#include <algorithm>

#include <pilsar/protocol/helpers.hpp>

#include "app/core.hpp"
#include "log/log.hpp"
#include "net/stream.hpp"

namespace pilsar::app {
namespace {

// Moves every waiting event of the stream into the application, in order.
void drain_events(const std::weak_ptr<net::ChannelStream>& weak, std::uint64_t channel, const ui::Emitter& out) {
  auto stream = weak.lock();
  if (!stream) return;
  while (auto event = stream->events().try_recv()) out.emit(Message(msg::ChannelEvent{channel, std::move(*event)}));
}

Task on(App& app, msg::OpenAddChannel) {
  app.add_channel = AddChannelDialog{};
  return Task::focus("add-input");
}

Task on(App& app, msg::CloseAddChannel) {
  app.add_channel.reset();
  return Task::none();
}

Task on(App& app, msg::AddChannelAddressChanged m) {
  if (app.add_channel) app.add_channel->address = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::AddChannelPasswordChanged m) {
  if (app.add_channel) app.add_channel->password = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::SelectChannel m) {
  if (!app.entry(m.channel)) return Task::none();
  app.view_channel = m.channel;
  return Task::none();
}

template <class M>
Task on(App&, M) {
  return Task::none();  // handled once the channel screens exist
}

}  // namespace

Task update_channels(App& app, ChannelsMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

bool send_command(ChannelEntry& entry, protocol::ClientMessage message) {
  if (!entry.commands) return false;
  return entry.commands->send(std::move(message));
}

Task connect_channel(App& app, store::SavedServer server, std::optional<std::string> password,
                     std::optional<std::string> invite, bool saved) {
  if (!app.credentials) return Task::none();
  if (app.voice && app.voice->channel == server.id) leave_voice(app);

  ChannelEntry entry;
  entry.slots = net::ChannelSlots::make();
  entry.server = std::move(server);
  entry.flags.saved = saved;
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
    auto stream = std::make_shared<net::ChannelStream>(net::start_channel_stream(*app.services.net, std::move(config)));
    std::weak_ptr<net::ChannelStream> weak = stream;
    entry.connection_task.stream = stream;
    task = Task::run([weak, id](ui::Emitter out) {
      if (auto s = weak.lock()) s->events().set_waker([weak, id, out] { drain_events(weak, id, out); });
      drain_events(weak, id, out);
    });
  }
  std::erase_if(app.channels, [&](const ChannelEntry& e) { return e.server.id == id; });
  app.channels.push_back(std::move(entry));
  return task;
}

Task request_user_avatar(App& app, const account::User& user) {
  if (!app.gallery) return Task::none();
  std::optional<std::string_view> key;
  if (user.avatar_url) {
    std::string_view url = *user.avatar_url;
    const auto slash = url.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (protocol::is_media_name(last)) key = last;
  }
  return gallery_task(app.gallery->request_avatar(key));
}

Task connect_saved_channels(App& app, account::Session session) {
  if (app.account) app.credentials.emplace(*app.account, session.session_token, app.device_key);
  Task avatar = request_user_avatar(app, session.user);
  app.session = std::move(session);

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

}  // namespace pilsar::app
