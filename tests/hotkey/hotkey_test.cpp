/*
 * Tests parsing of push-to-talk key text into modifiers, a canonical key name and an id, and the
 * detection of session environments where global hotkeys cannot work. Against a live X server,
 * they then check that HotkeyService reports one press and one release per hold, honours modifiers
 * and lock keys, and refuses keys another client has grabbed; a second X client generates input
 * through XTest. HotkeySubscription is tested separately on a bare queue, turning Pressed into
 * true and Released into false and ending when the sender closes. The X11 tests are skipped when
 * DISPLAY is unset.
 */
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) would break gtest's headers, so they come after.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "hotkey/forward.hpp"
#include "hotkey/keys.hpp"
#include "hotkey/service.hpp"

using namespace pilsar::hotkey;
using namespace std::chrono_literals;

TEST(ParsePttKey, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::uint8_t mods;
    const char* key;
  };
  // Aliases map to canonical names: "q" gives KeyQ, "7" gives Digit7, "num7" gives Numpad7, Option
  // gives Alt, CmdOrCtrl gives Control, and Super alone gives MetaLeft.
  const Case cases[] = {
      {"F9", true, 0, "F9"},
      {"f9", true, 0, "F9"},
      {"ctrl+shift+f9", true, kControl | kShift, "F9"},
      {"Ctrl+ F9", true, kControl, "F9"},
      {"Alt+Option+KeyQ", true, kAlt, "KeyQ"},
      {"CmdOrCtrl+Meta+q", true, kControl | kMeta, "KeyQ"},
      {"Super", true, 0, "MetaLeft"},
      {"Backquote", true, 0, "Backquote"},
      {"`", true, 0, "Backquote"},
      {"CapsLock", true, 0, "CapsLock"},
      {"ScrollLock", true, 0, "ScrollLock"},
      {"Pause", true, 0, "Pause"},
      {"Insert", true, 0, "Insert"},
      {"F35", true, 0, "F35"},
      {"esc", true, 0, "Escape"},
      {"Up", true, 0, "ArrowUp"},
      {"num7", true, 0, "Numpad7"},
      {"7", true, 0, "Digit7"},
      {"Shift+\xC2\xA0" "Digit1\xE2\x80\x83", true, kShift, "Digit1"},  // Unicode blanks trimmed
      {" F9", false, 0, ""},         // one piece is never trimmed
      {"F9+Ctrl", false, 0, ""},     // key not last
      {"Ctrl+Shift", false, 0, ""},  // no key
      {"Ctrl++F9", false, 0, ""},    // empty piece
      {"Ctrl+Super", false, 0, ""},  // Super is a modifier there
      {"F36", false, 0, ""},
      {"", false, 0, ""},
  };
  // Every case is checked for success, and the fields are compared only when parsing succeeded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = parse_ptt_key(c.text);
    ASSERT_EQ(k.has_value(), c.ok);
    if (!k) continue;
    EXPECT_EQ(k->modifiers, c.mods);
    EXPECT_EQ(k->key, c.key);
  }
  // Names of one key give equal values; modifiers change the identifier.
  EXPECT_EQ(parse_ptt_key("KeyQ"), parse_ptt_key("q"));
  // The key name alone does not determine the id; adding Ctrl changes it.
  EXPECT_NE(parse_ptt_key("F9")->id, parse_ptt_key("Ctrl+F9")->id);
}

TEST(SessionProblem, WaylandAndMissingDisplayAreRefused) {
  // A non-empty first argument or "wayland" in the second means Wayland, an empty first argument
  // counts as absent, and a null third argument means no DISPLAY.
  EXPECT_EQ(session_problem(nullptr, "x11", ":0"), std::nullopt);
  EXPECT_EQ(session_problem("", nullptr, ":0"), std::nullopt);
  EXPECT_EQ(session_problem("wayland-0", nullptr, ":0"), "global hotkeys are not supported on Wayland sessions");
  EXPECT_EQ(session_problem(nullptr, "wayland", ":0"), "global hotkeys are not supported on Wayland sessions");
  EXPECT_EQ(session_problem(nullptr, nullptr, nullptr), "global hotkeys need an X11 display, and DISPLAY is not set");
}

TEST(HotkeyService, WithoutDisplayRegistrationFailsWithItsText) {
  // Starting with an empty display name makes registration fail with the same text session_problem
  // gives for a missing DISPLAY.
  auto svc = HotkeyService::start(std::string());
  auto r = svc->register_hotkey(*parse_ptt_key("F9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "global hotkeys need an X11 display, and DISPLAY is not set");
  auto events = svc->events();
  // Receivers taken from the service end once it is destroyed, so recv returns nullopt instead of
  // blocking.
  svc.reset();
  EXPECT_EQ(events.recv(), std::nullopt);  // the queue closes with the service
}

namespace {

// A second X client: presses keys through XTest and can grab keys itself.
Display* open_display() {
  // If the first attempt fails, it retries up to 40 times at 50 ms, about 2 s, and returns null if
  // none succeeds.
  Display* d = XOpenDisplay(nullptr);
  for (int i = 0; d == nullptr && i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    d = XOpenDisplay(nullptr);
  }
  return d;
}

struct OtherClient {
  Display* dpy = open_display();
  ~OtherClient() {
    if (dpy) XCloseDisplay(dpy);
  }
  void key(KeySym sym, bool press) {
    // XSync makes sure the server has processed the fake event before this returns, so events are
    // ordered across calls.
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), press ? True : False, 0);
    XSync(dpy, False);
  }
};

std::optional<HotkeyEvent> next_event(pilsar::notify::Receiver<HotkeyEvent>& rx) {
  std::optional<HotkeyEvent> ev;
  // Waits up to 5 s; on timeout the optional stays empty.
  rx.recv_until(std::chrono::steady_clock::now() + 5s, ev);
  return ev;
}

class X11Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // With DISPLAY set, the service opens the default display.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    svc = HotkeyService::start();
    rx = svc->events();
    ASSERT_NE(other.dpy, nullptr);
  }
  OtherClient other;
  std::unique_ptr<HotkeyService> svc;
  pilsar::notify::Receiver<HotkeyEvent> rx;
};

}  // namespace

TEST_F(X11Hotkeys, ReportsPressAndReleaseOnceEachDespiteRepeats) {
  auto f9 = *parse_ptt_key("F9");
  ASSERT_TRUE(svc->register_hotkey(f9));
  other.key(XK_F9, true);
  // The second press without a release stands for auto-repeat; only one Pressed is expected.
  other.key(XK_F9, true);  // held key repeating
  other.key(XK_F9, false);
  auto a = next_event(rx);
  auto b = next_event(rx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, f9.id);
  EXPECT_EQ(a->state, HotkeyState::Pressed);
  EXPECT_EQ(b->state, HotkeyState::Released);

  // With NumLock and CapsLock on the key still works.
  other.key(XK_Num_Lock, true);
  other.key(XK_Num_Lock, false);
  other.key(XK_Caps_Lock, true);
  other.key(XK_Caps_Lock, false);
  other.key(XK_F9, true);
  other.key(XK_F9, false);
  auto c = next_event(rx);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, HotkeyState::Pressed);
  EXPECT_EQ(next_event(rx)->state, HotkeyState::Released);
}

TEST_F(X11Hotkeys, ModifiersMustBeHeldAndReleaseMatchesTheKeyAlone) {
  auto key = *parse_ptt_key("ctrl+shift+f8");
  auto f7 = *parse_ptt_key("F7");
  ASSERT_TRUE(svc->register_hotkey(key));
  ASSERT_TRUE(svc->register_hotkey(f7));
  // Plain F8 is not reported: the first event received is the combination's press.
  other.key(XK_F8, true);  // without modifiers: not ours
  other.key(XK_F8, false);
  other.key(XK_Control_L, true);
  other.key(XK_Shift_L, true);
  other.key(XK_F8, true);
  // The release is still reported for the combination even though the modifiers were released
  // first.
  other.key(XK_Shift_L, false);  // modifiers go first
  other.key(XK_Control_L, false);
  other.key(XK_F8, false);
  auto a = next_event(rx);
  auto b = next_event(rx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, key.id);
  EXPECT_EQ(a->state, HotkeyState::Pressed);
  EXPECT_EQ(b->id, key.id);
  EXPECT_EQ(b->state, HotkeyState::Released);

  // After unregistering, F8 reaches nobody: the next event is F7's.
  ASSERT_TRUE(svc->unregister_hotkey(key));
  // Unregistering succeeds once; a second attempt reports false.
  EXPECT_FALSE(svc->unregister_hotkey(key));
  other.key(XK_Control_L, true);
  other.key(XK_Shift_L, true);
  other.key(XK_F8, true);
  other.key(XK_F8, false);
  other.key(XK_Shift_L, false);
  other.key(XK_Control_L, false);
  // F7's press is the next event, which shows the F8 combination was no longer reported.
  other.key(XK_F7, true);
  auto c = next_event(rx);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, f7.id);
}

TEST_F(X11Hotkeys, KeyGrabbedByAnotherClientIsRefused) {
  Window root = DefaultRootWindow(other.dpy);
  // The other client grabs F10 with no modifiers on the root window and syncs, so the grab exists
  // before the service tries.
  XGrabKey(other.dpy, XKeysymToKeycode(other.dpy, XK_F10), 0, root, True, GrabModeAsync, GrabModeAsync);
  XSync(other.dpy, False);
  auto r = svc->register_hotkey(*parse_ptt_key("F10"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the key F10 is already grabbed by another program");
  // The service goes on working, and the same key twice is refused.
  ASSERT_TRUE(svc->register_hotkey(*parse_ptt_key("F11")));
  EXPECT_EQ(svc->register_hotkey(*parse_ptt_key("F11")).error(), "the hotkey is already registered");
}

TEST(HotkeyForwarding, PressReleasePressArriveInOrderAndCloseEndsTheStream) {
  // Events are sent on a bare queue, with no service involved.
  auto [etx, erx] = pilsar::notify::unbounded_queue<HotkeyEvent>();
  HotkeySubscription sub(std::move(erx));
  // Events of any id are forwarded.
  etx.send({1, HotkeyState::Pressed});
  etx.send({2, HotkeyState::Released});
  etx.send({3, HotkeyState::Pressed});
  EXPECT_EQ(sub.next(), true);
  EXPECT_EQ(sub.next(), false);
  EXPECT_EQ(sub.next(), true);
  // Dropping the sender ends the stream, so next gives nullopt and poll reports Ended.
  etx.reset();
  EXPECT_EQ(sub.next(), std::nullopt);
  EXPECT_EQ(sub.poll({}).status, HotkeySubscription::Poll::Ended);
}

TEST(HotkeyForwarding, DroppedStreamIsNoticedAtTheNextEvent) {
  auto [etx, erx] = pilsar::notify::unbounded_queue<HotkeyEvent>();
  {
    HotkeySubscription sub(std::move(erx));
    // The first poll starts a thread that blocks on the queue; the subscription is destroyed while
    // it waits.
    EXPECT_EQ(sub.poll({}).status, HotkeySubscription::Poll::Pending);  // starts the thread
  }
  std::this_thread::sleep_for(20ms);
  // The blocked thread still holds the receiving end, so the sender does not see it closed.
  EXPECT_FALSE(etx.closed());  // still blocked on the service's queue
  // Sending wakes the thread, which then exits and drops its end; the loop waits up to 5 s for the
  // sender to see it closed.
  etx.send({1, HotkeyState::Pressed});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!etx.closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(etx.closed());  // the thread left and dropped its end
}
