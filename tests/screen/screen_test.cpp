/*
 * Tests the screen helpers where capture_sources() is empty: the quality layers offered for a
 * share, and what the share and watch actions answer, in both UI languages. ScreenTexts sets the
 * global UI_LANGUAGE from its parameter before each test and puts it back to 0 afterwards, and
 * es() picks the Spanish or English expected text.
 */
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "screen/layers.hpp"
#include "screen/platform.hpp"

using namespace pilsar::screen;
using Labels = std::vector<std::string>;

TEST(ShareLayers, LabelsFollowModeHeightAndRate) {
  struct Case {
    bool text;
    std::uint32_t height;
    std::uint8_t fps;
    Labels labels;
  };
  // Game mode keeps 720p only from height 840 up and 480p only from 600 up. Text mode adds rate/2
  // and rate/3 in integer division: 15 gives 7 and 5; at 5 the third would be 1 and is absent, and
  // at 3 both would be 1.
  const Case cases[] = {
      {false, 1080, 30, {"1080p", "720p", "480p"}},
      {false, 840, 30, {"840p", "720p", "480p"}},
      {false, 839, 30, {"839p", "480p"}},
      {false, 600, 30, {"600p", "480p"}},
      {false, 599, 30, {"599p"}},
      {false, 0, 30, {"0p"}},
      {true, 1080, 15, {"15 fps", "7 fps", "5 fps"}},
      {true, 1080, 6, {"6 fps", "3 fps", "2 fps"}},
      {true, 1080, 5, {"5 fps", "2 fps"}},
      {true, 1080, 4, {"4 fps", "2 fps"}},
      {true, 1080, 3, {"3 fps"}},
  };
  for (const auto& c : cases) {
    // fps is cast to int so the trace prints a number rather than a character.
    SCOPED_TRACE(::testing::Message() << c.text << " " << c.height << " " << int(c.fps));
    EXPECT_EQ(share_layer_labels(c.text, c.height, c.fps), c.labels);
  }
  pilsar::protocol::ShareSpec spec;
  spec.mode = pilsar::protocol::ShareMode::Text;
  spec.height = 1080;
  spec.fps = 15;
  // A Text-mode spec gives the same labels as share_layer_labels(true, 1080, 15).
  EXPECT_EQ(plan_share_layers(spec), (Labels{"15 fps", "7 fps", "5 fps"}));
  // Game layers keep the rate; text layers keep the height.
  auto game = share_layers(false, 1080, 30);
  EXPECT_EQ(game[2].fps, 30);
  auto text = share_layers(true, 1440, 15);
  EXPECT_EQ(text[2].height, 1440u);
}

class ScreenTexts : public ::testing::TestWithParam<std::uint8_t> {
 protected:
  void SetUp() override { pilsar::UI_LANGUAGE = GetParam(); }
  // UI_LANGUAGE is global, so it is reset for whatever test runs next.
  void TearDown() override { pilsar::UI_LANGUAGE = 0; }
  bool es() const { return GetParam() == 1; }
};

TEST_P(ScreenTexts, ShareAnswers) {
  EXPECT_TRUE(capture_sources().empty());
  // The picker here has no source: Share only closes it.
  auto nothing = start_screen_share(SharePicker{}, true, true);
  EXPECT_FALSE(nothing.stop_own_share || nothing.error_cue || nothing.notice);

  // Were a source chosen, the capture would fail with this platform's reason.
  SharePicker chosen{{"Screen 1"}, 0};
  EXPECT_FALSE(start_screen_share(chosen, false, true).notice);  // not in voice
  // Without a connection the share is only stopped, with no notice and no error cue.
  auto disconnected = start_screen_share(chosen, true, false);
  EXPECT_TRUE(disconnected.stop_own_share);
  EXPECT_FALSE(disconnected.notice || disconnected.error_cue);
  auto failed = start_screen_share(chosen, true, true);
  EXPECT_TRUE(failed.stop_own_share && failed.error_cue);
  EXPECT_EQ(failed.notice, es() ? "No se pudo compartir la pantalla: Compartir pantalla por ahora solo funciona en Windows"
                                : "Couldn't share the screen: Screen sharing only works on Windows for now");
}

TEST_P(ScreenTexts, WatchAnswers) {
  WatchRequest req{true, false, true, "Ana", {}};
  const std::string notice = es() ? "No se pudo abrir la pantalla: Ver pantallas por ahora solo funciona en Windows"
                                  : "Couldn't open the screen: Watching screens only works on Windows for now";
  EXPECT_EQ(open_screen_window(req), notice);
  EXPECT_EQ(open_screen_window(req), notice);  // asking again shows it again

  // Each case flips one of the three flags of req, and any one of them is enough for no notice.
  for (auto bad : {WatchRequest{false, false, true}, WatchRequest{true, true, true}, WatchRequest{true, false, false}}) {
    EXPECT_EQ(open_screen_window(bad), std::nullopt);
  }
  EXPECT_EQ(watch_title("Ana"), es() ? "Pantalla de Ana · pilsar" : "Ana's screen · pilsar");
  // With no name the title shows "?".
  EXPECT_EQ(watch_title(std::nullopt), es() ? "Pantalla de ? · pilsar" : "?'s screen · pilsar");
  EXPECT_EQ(share_stopped_notice("x"), es() ? "Se dejó de compartir la pantalla: x" : "Screen sharing stopped: x");
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, ScreenTexts, ::testing::Values(0, 1));
