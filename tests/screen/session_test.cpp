// Share and watch state: hub layer masks, ends in order, per-tick polling.
#include <gtest/gtest.h>

#include "screen/session.hpp"

using namespace pilsar::screen;

// Layer 255 stands for nobody asking, and the mask then falls back to bit 1, the full layer.
TEST(ScreenHub, LayerMaskFollowsTheServerAndTheDirectViewer) {
  ScreenHub hub;
  auto own = std::make_shared<ScreenState>();
  hub.direct_viewer_request(5);  // no own share: layer 0 granted, nothing to set
  EXPECT_EQ(hub.direct_layer, 0);

  hub.own_share = std::pair{own, std::uint8_t{3}};
  // With an own share in place, the wanted layers become its mask directly: 6 stays 6.
  hub.update_wanted_layers(6);
  EXPECT_EQ(own->layer_mask.load(), 6);
  // Without a direct connection the viewer's layer is not stored and adds no bit.
  hub.direct_viewer_request(2);
  EXPECT_EQ(hub.direct_layer, 0);
  EXPECT_EQ(own->layer_mask.load(), 6);
  // The request still asks the share for a keyframe, even though the layer was not stored.
  EXPECT_TRUE(own->keyframe_requested.load());
  hub.update_wanted_layers(255);  // none asked: the full layer
  EXPECT_EQ(own->layer_mask.load(), 1);

  own->keyframe_requested = false;
  // A request without a layer asks for a keyframe too.
  hub.direct_viewer_request(std::nullopt);
  EXPECT_TRUE(own->keyframe_requested.load());
}

// The inner block ends the ScreenShare before the checks, so they see what its destruction did to
// the hub and the state.
TEST(ScreenShare, DropClearsTheHubAndStopsTheCapture) {
  auto hub = std::make_shared<ScreenHub>();
  auto state = std::make_shared<ScreenState>();
  hub->own_share = std::pair{state, std::uint8_t{2}};
  hub->wanted_layers = 3;
  {
    auto share = std::make_unique<ScreenShare>();
    share->hub = hub;
    share->state = state;
  }
  EXPECT_TRUE(state->stop.load());
  EXPECT_FALSE(hub->own_share);
  // 255 is the value for no layers wanted.
  EXPECT_EQ(hub->wanted_layers, 255);
}

// Three watches share one hub, and each is registered under its own id.
TEST(PollScreenWatches, DropsFinishedWatchesInOrderAndStopsAShareThatEndedWithAReason) {
  auto hub = std::make_shared<ScreenHub>();
  std::vector<std::unique_ptr<ScreenWatch>> watches;
  std::vector<std::shared_ptr<ScreenState>> states;
  for (std::uint32_t id : {1u, 2u, 3u}) {
    auto [tx, rx] = pilsar::notify::bounded_queue<std::vector<std::uint8_t>>(4);
    hub->watchers[id] = std::move(tx);
    auto w = std::make_unique<ScreenWatch>();
    w->hub = hub;
    w->hub_key = id;
    w->share_id = id;
    w->state = std::make_shared<ScreenState>();
    states.push_back(w->state);
    watches.push_back(std::move(w));
  }
  ScreenShare own;
  own.state = std::make_shared<ScreenState>();
  own.state->ended = true;  // ended without a reason: it stays

  // The callback decides per watch whether it stays: false for share 2 drops it, stops its state
  // and removes it from the hub's watchers, while 1 and 3 keep their order.
  auto out = poll_screen_watches(watches, &own, [](ScreenWatch& w) { return w.share_id != 2; });
  ASSERT_EQ(watches.size(), 2u);
  EXPECT_EQ(watches[0]->share_id, 1u);
  EXPECT_EQ(watches[1]->share_id, 3u);
  EXPECT_TRUE(states[1]->stop.load());
  EXPECT_FALSE(hub->watchers.contains(2));
  EXPECT_FALSE(out.stop_own_share || out.notice);

  own.state->error = "capture lost";
  // Now that the ended share has an error, it is stopped and the error text becomes the notice.
  out = poll_screen_watches(watches, &own, [](ScreenWatch&) { return true; });
  EXPECT_TRUE(out.stop_own_share);
  EXPECT_EQ(out.notice, "Screen sharing stopped: capture lost");
  EXPECT_FALSE(own.state->error);  // taken out
}
