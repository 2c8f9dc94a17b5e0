#pragma once
// The sound thread "pilsar-sounds": decodes the built-in clips once, then plays each
// queued request, opening an audio output only while cues play (it closes after 4 s
// of silence) and mixing overlapping cues into it.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "notify/queue.hpp"
#include "sounds/cue.hpp"

namespace pilsar::audio {
class DeviceHost;
}

namespace pilsar::sounds {

using SoundSender = notify::Sender<SoundRequest>;
using SoundReceiver = notify::Receiver<SoundRequest>;

// Body of "pilsar-sounds" on the ALSA host; returns when every sender is gone.
void sounds_thread_main(SoundReceiver requests);

// Starts "pilsar-sounds" detached and returns the sending end. When the thread cannot
// start, "sounds disabled: {}" is logged and the returned sender drops every request.
SoundSender start_sounds_thread();

// The same loop on any device host, with adjustable wake-up and idle times.
struct SoundTiming {
  std::chrono::milliseconds wake{250};
  std::chrono::milliseconds idle{4000};
};
void run_sounds(SoundReceiver requests, std::shared_ptr<audio::DeviceHost> host, SoundTiming timing);

}  // namespace pilsar::sounds
