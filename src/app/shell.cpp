// Timers, the notice, keyboard shortcuts, clipboard, links, images and quitting.
#include <chrono>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "markup/markup.hpp"
#include "net/media_connection.hpp"
#include "net/media_slot.hpp"

namespace pilsar::app {
namespace {

using namespace std::chrono_literals;

Task on(App& app, msg::TypingTick) {
  ++app.typing_tick;
  const auto now = app.services.now();
  for (auto& entry : app.channels) {
    for (auto room = entry.typing.begin(); room != entry.typing.end();) {
      std::erase_if(room->second, [&](const auto& who) { return now - who.second >= 6s; });
      room = room->second.empty() ? entry.typing.erase(room) : std::next(room);
    }
  }
  return Task::none();
}

Task on(App& app, msg::NoticeTick) {
  auto& n = app.notice;
  if (!n.text) {
    n.timed.reset();
  } else if (n.timed != n.text) {
    n.timed = n.text;
    n.since = app.services.now();
  } else if (n.weight != NoticeWeight::Carried && app.services.now() - n.since >= notice_duration(*n.text)) {
    clear_notice(app);  // the next waiting one, if any, starts its time at the next tick
  }
  return Task::none();
}

Task on(App& app, msg::AnimationTick m) {
  app.animation_time = std::chrono::duration<float>(m.at - app.animation_start).count();
  return Task::none();
}

Task on(App& app, msg::SignInWindowFocused m) {
  app.sign_in_focused = m.focused;
  return Task::none();
}

Task on(App& app, msg::LinkPreviewFetched m) {
  app.link_previews[m.url] = std::move(m.preview);
  return Task::none();
}

Task on(App& app, msg::CopyToClipboard m) {
  const std::string copied = tr("Copied to clipboard", "Copiado al portapapeles");
  set_notice(app, copied);
  if (app.notice.text == copied) app.notice.timed.reset();  // a second copy restarts the display time
  return Task::write_clipboard(std::move(m.text));
}

Task on(App& app, msg::DismissNotice) {
  clear_notice(app);
  return Task::none();
}

Task on(App& app, msg::Quit) {
  // What was typed and not sent goes to the unsent file before anything closes.
  keep_unsent_at_quit(app);
  save_read_marks(app);
  // Voice settings changed on the settings screen are written when it closes;
  // quitting with it open must not lose them, nor changes a failed write held.
  if (app.settings_screen.open || app.unsaved.settings) save_settings(app);
  app.screen_session.reset();
  app.direct_sessions.clear();
  for (auto& entry : app.channels) {
    if (!entry.slots.media) continue;
    if (auto conn = entry.slots.media->get(); conn && *conn && (*conn)->connection)
      (*conn)->connection->close(0, "bye");
  }
  // Time for the close frames to leave before the process ends.
  return Task::after(150ms, Task::exit());
}

// Escape closes the first open thing of a fixed list, and only that one.
Task escape(App& app) {
  ChannelEntry* current = app.current_entry();
  if (current && current->editing) return app.update(msg::CancelEdit{});
  if (current && current->delete_prompt) return app.update(msg::DeleteMessagePrompt{std::nullopt});
  if (app.share_picker) {
    app.share_picker.reset();
    return Task::none();
  }
  if (app.add_channel) return app.update(msg::CloseAddChannel{});
  if (app.gallery && app.gallery->viewer)
    return app.update(msg::Gallery{gallery::GalleryMessage{gallery::GalleryMessage::CloseViewer{}}});
  if (current && current->room_editor) return app.update(msg::CloseRoomEditor{});
  if (app.settings_screen.open) {
    if (app.settings_screen.sign_out_prompt) return app.update(msg::SignOutPrompt{false});
    return app.update(msg::CloseSettings{});
  }
  if (app.report_dialog) {
    app.report_dialog.reset();
    return Task::none();
  }
  if (app.member_menu) {
    app.member_menu.reset();
    return Task::none();
  }
  if (app.profile_card.open()) {
    app.profile_card.state = ProfileCard::Closed{};
    return Task::none();
  }
  if (app.channel_settings) {
    app.channel_settings.reset();
    return Task::none();
  }
  clear_notice(app);
  return Task::none();
}

Task on(App& app, msg::KeyPressed m) {
  const ui::KeyEvent& key = m.event;
  switch (key.key) {
    case ui::Key::Character: {
      if (!key.modifiers.ctrl || !key.modifiers.shift || key.character.size() != 1) return Task::none();
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(key.character[0])));
      if (c == 'd') return app.update(msg::ToggleDeafen{});
      if (c == 'm') return app.update(msg::ToggleMute{});
      return Task::none();
    }
    case ui::Key::Tab: {
      if (key.modifiers.shift) return Task::focus_previous();
      if (ChannelEntry* entry = composer_target(app))
        if (auto name = first_mention_suggestion(app, *entry)) return app.update(msg::MentionChosen{std::move(*name)});
      return Task::focus_next();
    }
    case ui::Key::Escape: return escape(app);
    default: return Task::none();
  }
}

Task on(App& app, msg::Gallery m) {
  if (!app.gallery) return Task::none();
  return gallery_task(app.gallery->update(std::move(m.message)));
}

// Links come from other people's messages: only plain web addresses reach the
// browser, never other schemes or addresses disguised by direction controls.
Task on(App& app, msg::OpenLink m) {
  if (!markup::is_openable_link(m.url)) {
    log::warn(kTarget, "refused to open a link that is not a plain web address");
    return Task::none();
  }
  return open_in_browser(app, m.url);
}

Task on(App& app, msg::BrowserFailed m) {
  browser_failed(app, m.error);
  return Task::none();
}

Task on(App&, msg::Noop) { return Task::none(); }

}  // namespace

Task update_shell(App& app, ShellMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

Task gallery_task(std::optional<gallery::GalleryTask> task) {
  if (!task) return Task::none();
  if (task->work) return perform([work = std::move(task->work)]() -> Message { return msg::Gallery{work()}; });
  if (!task->start) return Task::none();
  // A download waits on the network runtime, holding no thread; its rest comes
  // back as a message and runs on the blocking pool.
  return Task::run([start = std::move(task->start)](ui::Emitter out) {
    start([out](gallery::GalleryTask next) {
      out.emit(Message(msg::Gallery{
          gallery::GalleryMessage{gallery::GalleryMessage::Continue{std::make_shared<gallery::GalleryTask>(std::move(next))}}}));
    });
  });
}

}  // namespace pilsar::app
