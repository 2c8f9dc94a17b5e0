// Sign-in, the account, friends and window focus; sign-out.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "markup/unicode.hpp"
#include "preview/url.hpp"
#include "store/secrets.hpp"
#include "store/wipe.hpp"

namespace pilsar::app {
namespace {

using namespace std::chrono_literals;

store::SecretPlace secret_place(const App& app) { return {app.app_id, app.data_dir}; }

// The message of secret-store work, back on the interface thread whichever comes
// first: the work's end or the task's start.
class SecretReply {
 public:
  // Runs where the job ran. With no emitter yet, the message is parked for deliver. The lock is
  // released before emit, so emit never runs under the mutex.
  void finish(Message m) {
    std::unique_lock lock(mutex_);
    if (!out_) {
      result_ = std::move(m);
      return;
    }
    lock.unlock();
    out_->emit(std::move(m));
  }
  // Runs when the task starts. With no result yet, it leaves the emitter for finish. Whichever of
  // the two runs second sends the message, so it goes out once in either order.
  void deliver(ui::Emitter out) {
    std::unique_lock lock(mutex_);
    if (!result_) {
      out_ = std::move(out);
      return;
    }
    lock.unlock();
    out.emit(std::move(*result_));
  }

 private:
  std::mutex mutex_;
  std::optional<Message> result_;
  std::optional<ui::Emitter> out_;
};

// Secret-store calls go where the services put them: in the program, one thread that
// runs them in order, as a locked keyring may keep a call waiting on its prompt.
Task secret_task(App& app, std::function<Message()> job) {
  // With no secret thread in the services, the job runs here at once and its message is the task's
  // result.
  if (!app.services.secret_work) return done(job());
  auto reply = std::make_shared<SecretReply>();
  // The shared reply outlives both lambdas; the job's message waits in it if the task has not
  // started yet.
  app.services.secret_work([reply, job = std::move(job)] { reply->finish(job()); });
  return Task::run([reply](ui::Emitter out) { reply->deliver(std::move(out)); });
}

// Stores the current session; the answer says whether it reached the keyring or the file.
Task store_session(App& app) {
  // The session JSON is held in a shared WipedText so the job, which may run later on the secret
  // thread, still has it.
  auto text = std::make_shared<const store::WipedText>(account::write_session_json(*app.session));
  // The stamp is taken now so the answer can be checked against a session that changed before the
  // store finished.
  return secret_task(app, [place = secret_place(app), text, stamp = app.session_stamp] {
    auto stored = store::store_secret(place, "session", text->text());
    // A stored secret answers with no error; a failure carries the store's error text.
    return Message(msg::SessionStored{stored ? std::nullopt : std::optional(stored.error()), stamp});
  });
}

// Only plain https addresses go to the browser: another scheme could start a
// local program, and control or direction characters could make the address
// look like a different one.
bool safe_web_address(std::string_view url) {
  // Each code point is decoded in turn. A U+FFFD of length one is a byte that is not valid UTF-8
  // and refuses the address; a real U+FFFD, written in three bytes, passes this check.
  for (std::size_t i = 0; i < url.size();) {
    const auto d = markup::decode_utf8(url, i);
    if (markup::is_control_or_bidi(d.cp) || (d.cp == 0xFFFD && d.len == 1)) return false;
    i += d.len;
  }
  const auto parsed = preview::parse_url(url);
  // The address must parse, use the https scheme, and have a host of a known kind with non-empty
  // text. An http address, or one with no host, fails.
  return parsed && parsed->scheme == "https" && parsed->host_kind != preview::Url::HostKind::None &&
         !parsed->host.empty();
}

Task open_web_page(App& app, const std::string& url) {
  // A refused address only logs, sets a notice and returns no task.
  if (!safe_web_address(url)) {
    log::warn(kTarget, "not opening an account page that is not a plain https address");
    set_notice(app, tr("This page can't be opened: its address is not a safe https address",
                       "No se puede abrir esta página: su dirección no es una dirección https segura"));
    return Task::none();
  }
  return open_in_browser(app, url);
}

Task expired(App& app) {
  return sign_out(app, tr("Your session expired, sign in again", "Tu sesión expiró, vuelve a entrar"));
}

Task on(App& app, msg::SignInFieldChanged m) {
  (m.password ? app.sign_in.password : app.sign_in.email) = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::SignIn) {
  // A sign-in already running, or a missing account client, ignores the press; running is cleared
  // again when SignedIn arrives.
  if (app.sign_in.running || !app.account) return Task::none();
  app.sign_in.running = true;
  app.sign_in.error.reset();
  // The email is trimmed of white space and the password is sent as typed. The values are captured
  // by copy, so edits to the form after this do not reach the running login.
  return perform([client = *app.account, key = app.device_key, password = app.sign_in.password,
                  email = std::string(trim_white_space(app.sign_in.email))]() -> Message {
    return msg::SignedIn{account::login_task(client, email, password, key)};
  });
}

Task on(App& app, msg::SignedIn m) {
  app.sign_in.running = false;
  // On failure the typed email and password stay, so the user can try again; only the error text
  // changes.
  if (!m.result) {
    app.sign_in.error = account::account_error_text(m.result.error());
    return Task::none();
  }
  app.sign_in.email.clear();
  app.sign_in.password.clear();
  app.sign_in.error.reset();
  // The new session goes to connect_saved_channels first. store_session is built after it and
  // stores whatever app.session then holds.
  Task connect = connect_saved_channels(app, std::move(*m.result));
  return Task::batch({store_session(app), std::move(connect)});
}

Task on(App& app, msg::OpenAccountWebPage m) {
  if (!app.account) return Task::none();
  // The forgot flag picks the /forgot page; otherwise the /signup page opens.
  return open_web_page(app, app.account->web_page_url(m.forgot ? "/forgot" : "/signup"));
}

Task on(App& app, msg::OpenAccount) {
  if (!app.session || !app.account) return Task::none();
  // The web-login link is asked for with the session token. The stamp lets AccountLinkReady drop
  // the answer if the user signed out or signed in again meanwhile.
  return perform([client = *app.account, token = app.session->session_token, stamp = app.session_stamp]() -> Message {
    return msg::AccountLinkReady{account::web_login_task(client, token), stamp};
  });
}

Task on(App& app, msg::AccountLinkReady m) {
  // session_current needs a session and an unchanged stamp; anything else means this answer speaks
  // for a session that is gone.
  if (!session_current(app, m.session)) return Task::none();
  if (m.result) {
    return open_web_page(app, *m.result);
  }
  // An unauthorized error ends the session; any other error becomes a notice.
  if (m.result.error().is_unauthorized()) return expired(app);
  set_notice(app, trf("Couldn't open your account: {}", "No se pudo abrir tu cuenta: {}",
                      account::account_error_text(m.result.error())));
  return Task::none();
}

Task on(App& app, msg::WindowFocused) {
  app.window_focused = true;
  // Regaining focus marks the open room read, unless that room's rules are still shown.
  if (ChannelEntry* entry = app.current_entry(); entry && entry->selected_room && !entry->flags.rules_shown)
    mark_room_read(app, *entry, *entry->selected_room);
  // The gallery is told of the focus; the task it returns is discarded.
  if (app.gallery) (void)app.gallery->update(gallery::GalleryMessage{gallery::GalleryMessage::WindowFocus{true}});
  const auto now = app.services.now();
  // The room and gallery steps above run on every focus; the profile refresh runs at most once per
  // 30 seconds. A focus 10s after the last refresh stops here, and one at 45s refreshes.
  if (app.last_profile_refresh && now - *app.last_profile_refresh < 30s) return Task::none();
  if (!app.session || !app.account) return Task::none();
  // The time is recorded only once a request will go out, so focusing while signed out does not
  // start the 30-second wait.
  app.last_profile_refresh = now;
  std::vector<Task> tasks;
  tasks.push_back(
      perform([client = *app.account, token = app.session->session_token, stamp = app.session_stamp]() -> Message {
        return msg::ProfileLoaded{account::load_profile_task(client, token), stamp};
      }));
  // on_failed queues channels refused for an unverified email. Emptying the set as it is taken
  // retries each of them once per queueing.
  const auto queued = std::exchange(app.reconnect_on_focus, {});
  // Each reconnect goes through app.update like any other message.
  for (const std::uint64_t id : queued) tasks.push_back(app.update(msg::Reconnect{id}));
  return Task::batch(std::move(tasks));
}

Task on(App& app, msg::WindowUnfocused) {
  app.window_focused = false;
  // Read marks are written when focus leaves.
  save_read_marks(app);
  if (!app.gallery) return Task::none();
  return gallery_task(app.gallery->update(gallery::GalleryMessage{gallery::GalleryMessage::WindowFocus{false}}));
}

Task on(App& app, msg::ProfileLoaded m) {
  if (!session_current(app, m.session)) return Task::none();
  if (!m.result) {
    // An unauthorized answer signs out with its own notice; other failures are only logged.
    if (m.result.error().is_unauthorized())
      return sign_out(app, tr("You were signed out from your account, sign in again",
                              "Tu sesión se cerró desde tu cuenta, vuelve a entrar"));
    log::info(kTarget, "profile refresh failed: {}", account::account_error_text(m.result.error()));
    return Task::none();
  }
  std::vector<Task> tasks;
  // The avatar is requested on every successful load, changed or not.
  tasks.push_back(request_user_avatar(app, *m.result));
  // Only a profile that differs from the stored one is saved again. When credentials exist, the
  // held certificate is dropped and a new one is fetched.
  if (app.session && app.session->user != *m.result) {
    app.session->user = *m.result;
    tasks.push_back(store_session(app));
    if (app.credentials) {
      app.credentials->forget_certificate();
      tasks.push_back(perform([identity = *app.credentials, stamp = app.session_stamp]() -> Message {
        return msg::CertificateLoaded{account::refresh_certificate_task(identity), stamp};
      }));
    }
  }
  return Task::batch(std::move(tasks));
}

Task on(App& app, msg::CertificateLoaded m) {
  if (!session_current(app, m.session)) return Task::none();
  if (!m.result) {
    log::info(kTarget, "certificate refresh failed: {}", account::account_error_text(m.result.error()));
    return Task::none();
  }
  for (auto& entry : app.channels) {
    // Only channels that have a command sender, are connected, and whose server announces
    // profile-refresh get the new certificate.
    if (!entry.commands || !entry.connected() || !entry.connection->has_feature("profile-refresh")) continue;
    send_command(entry, protocol::ClientMessage{protocol::ClientMessage::RefreshCertificate{*m.result}});
  }
  return Task::none();
}

Task on(App& app, msg::SignOut) { return sign_out(app, std::nullopt); }

Task on(App& app, msg::SessionDeleted m) {
  // Signed in again since: that sign-in stored its own session over the old one.
  if (!m.forgotten && !app.session)
    set_notice(app, tr("Signed out, but your keyring could not forget this session",
                       "Sesión cerrada, pero tu llavero no pudo olvidar esta sesión"));
  return Task::none();
}

// A save that works clears the flag, so a later failure gives its notice again.
Task on(App& app, msg::SessionStored m) {
  if (!m.error) {
    app.unsaved.session = false;
    return Task::none();
  }
  // Said once while saves keep failing; a session gone since needs no word.
  if (session_current(app, m.session) && !std::exchange(app.unsaved.session, true))
    set_notice(app, trf("Couldn't save your sign-in, you'll have to sign in again next time: {}",
                        "No se pudo guardar tu sesión, tendrás que volver a entrar la próxima vez: {}", *m.error));
  return Task::none();
}

Task on(App& app, msg::RefreshFriends) { return refresh_friends(app); }

Task on(App& app, msg::FriendsLoaded m) {
  if (!session_current(app, m.session)) return Task::none();
  // Unauthorized is checked before the request number, so even an older answer that finds the
  // session expired signs out.
  if (!m.result && m.result.error().is_unauthorized()) return expired(app);
  // Requests overlap (the Friends page, each friend action, the timer): only
  // the newest one's lists are current, and an older answer arriving last
  // would bring back a request already accepted or declined.
  if (m.request != app.friends_request) return Task::none();
  // Other errors are logged, and the lists already on screen stay.
  if (!m.result) {
    log::info(kTarget, "friends not loaded: {}", account::account_error_text(m.result.error()));
    return Task::none();
  }
  const account::Friends& next = *m.result;
  // Only incoming requests whose id is new raise a notice. The first load after sign-in, when
  // friends is empty, raises none.
  if (app.friends) {
    for (const auto& person : next.incoming) {
      const bool known = std::ranges::any_of(app.friends->incoming, [&](const auto& p) { return p.id == person.id; });
      if (!known) set_notice(app, trf("{} wants to be your friend", "{} quiere ser tu amigo", person.display_name));
    }
  }
  std::vector<Task> tasks;
  if (app.gallery)
    for (auto& t : app.gallery->avatar_tasks(next)) tasks.push_back(gallery_task(std::move(t)));
  // The lists are replaced only after the notice check, which compares them with the old ones.
  app.friends = std::move(*m.result);
  return Task::batch(std::move(tasks));
}

Task on(App& app, msg::FriendAction m) {
  if (!app.session || !app.account) return Task::none();
  std::string username;
  // Only a request by name clears the field. The name travels in the answer so a failure can put
  // it back; other actions carry an empty name.
  if (const auto* r = std::get_if<account::FriendAction::RequestByName>(&m.action.value)) {
    username = r->username;
    app.friend_username.clear();
  }
  return perform([client = *app.account, token = app.session->session_token, stamp = app.session_stamp,
                  action = std::move(m.action), username = std::move(username)]() -> Message {
    return msg::FriendActionDone{account::friend_action_task(client, action, token), stamp, username};
  });
}

Task on(App& app, msg::FriendActionDone m) {
  if (!session_current(app, m.session)) return Task::none();
  if (!m.result) {
    if (m.result.error().is_unauthorized()) return expired(app);
    set_notice(app, account::account_error_text(m.result.error()));
    // A mistyped name is mended rather than typed again; a newer one in the field stays.
    if (app.friend_username.empty()) app.friend_username = std::move(m.username);
  }
  // The lists are reloaded after every action, whether it worked or failed.
  return refresh_friends(app);
}

Task on(App& app, msg::FriendUsernameChanged m) {
  app.friend_username = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::AuthKeysLoaded m) {
  // A failed load keeps whatever keys were held before.
  if (!m.result) {
    log::warn(kTarget, "auth keys: {}", account::account_error_text(m.result.error()));
    return Task::none();
  }
  app.auth_keys = std::move(*m.result);
  // Each connected channel whose server fingerprint decodes checks again the signatures of every
  // message it holds, in all rooms, against the new keys.
  for (auto& entry : app.channels) {
    if (!entry.connected()) continue;
    const auto server = decode_fingerprint(entry.server);
    if (!server) continue;
    std::vector<std::int64_t> ids;
    for (const auto& [room, history] : entry.connection->messages)
      for (const auto& [id, message] : history.messages) ids.push_back(id);
    verify_message_signatures(*entry.connection, ids, *server, *app.auth_keys);
  }
  return Task::none();
}

}  // namespace

Task update_account(App& app, AccountMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

Task refresh_friends(App& app) {
  // The pre-incremented friends_request numbers this request, and FriendsLoaded keeps only the
  // newest. With requests 4 and 5 made, 4's answer is dropped whenever it arrives.
  if (!app.session || !app.account) return Task::none();
  return perform([client = *app.account, token = app.session->session_token, stamp = app.session_stamp,
                  request = ++app.friends_request]() -> Message {
    return msg::FriendsLoaded{account::load_friends_task(client, token), stamp, request};
  });
}

Task sign_out(App& app, std::optional<std::string> notice) {
  leave_voice(app);
  app.pending_voice_join.reset();
  // Settings are saved only if their screen was open, after its prompt and mic test are cleared.
  const bool settings_open = app.settings_screen.open;
  app.settings_screen.open = false;
  app.settings_screen.sign_out_prompt = false;
  app.settings_screen.mic_test.reset();
  if (settings_open) save_settings(app);
  // Taking the session out and bumping the stamp makes every answer already in flight fail
  // session_current, so it is dropped.
  std::optional<account::Session> session = std::exchange(app.session, std::nullopt);
  ++app.session_stamp;
  app.friends.reset();
  // SessionDeleted carries whether the keyring forgot the session; its handler speaks only if it
  // did not.
  Task forget = secret_task(app, [place = secret_place(app)] {
    return Message(msg::SessionDeleted{store::delete_secret(place, "session").has_value()});
  });
  app.credentials.reset();
  // Unsent composer texts are kept before the channels are cleared, because the pointers handed
  // over point into app.channels.
  std::vector<const ChannelEntry*> entries;
  for (const auto& e : app.channels) entries.push_back(&e);
  tell(app, keep_unsent_texts(app, entries));
  // With the entries gone, handle_channel_event drops any event their streams still had queued.
  app.channels.clear();
  app.add_channel.reset();
  app.profile_card.state = ProfileCard::Closed{};
  app.member_menu.reset();
  app.channel_settings.reset();
  app.report_dialog.reset();
  app.media_report.reset();
  if (app.gallery) (void)app.gallery->update(gallery::GalleryMessage{gallery::GalleryMessage::CloseViewer{}});
  app.reconnect_on_focus.clear();
  app.sign_in = SignInForm{};
  // The reset form shows the reason for signing out, if any, as its error.
  app.sign_in.error = std::move(notice);
  // The sign-in screen takes the keys, as it does at start-up.
  Task focus = Task::focus("auth-first");
  // Without a session or an account client, no logout is sent to the server.
  if (!session || !app.account) return Task::batch({std::move(forget), std::move(focus)});
  return Task::batch({std::move(forget), std::move(focus),
                      Task::perform([client = *app.account, token = std::move(session->session_token)]() -> ui::Msg {
                        account::logout_task(client, token);
                        return Message(msg::Noop{});
                      })});
}

}  // namespace pilsar::app
