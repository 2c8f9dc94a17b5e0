#pragma once
// Whether a recording of an output carries what was played there, and nothing else.
// A device may starve on a busy machine: an underrun plays a gap of silence, an
// overrun drops recorded frames. So the recording is matched to what was played
// piece by piece, each piece where it landed, and whatever the pieces leave of the
// recording counts against it as much as what they miss.
#include <cstddef>
#include <vector>

namespace pilsar::sounds::testing {

struct RecordingMatch {
  double energy = 0;   // of what was played
  double missing = 0;  // of the played sound, what the recording does not hold
  double extra = 0;    // of the recording, what no played sample accounts for
  int moves = 0;       // times the sound went on elsewhere: a gap or a loss

  // Both together under a tenth of the played energy. Gaps of silence between
  // whole pieces are a starved device's, however many.
  bool carried() const;
};

// Matches the recording to the played samples (both mono, at `rate`) sample by
// sample. Where the played sound is not where the last sample was, it is looked for
// within a second around, and what lies between counts as missing.
RecordingMatch match_recording(const std::vector<float>& recorded, const std::vector<float>& played,
                               std::size_t rate);

}  // namespace pilsar::sounds::testing
