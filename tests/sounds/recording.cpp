#include "sounds/recording.hpp"

#include <cmath>
#include <optional>

namespace pilsar::sounds::testing {

bool RecordingMatch::carried() const { return energy > 0 && missing + extra < 0.1 * energy; }

RecordingMatch match_recording(const std::vector<float>& rec, const std::vector<float>& played, std::size_t rate) {
  RecordingMatch m;
  // What lies under this level before and after the sound is too quiet to place.
  constexpr float kAudible = 0.01F;
  // The path is digital: a sample arrives as it was played, give or take the
  // rounding of a 16-bit format. A tone shifted by its period is not that close.
  constexpr float kSame = 1e-3F;
  // A stretch this long, found whole, tells where the sound goes on.
  constexpr std::size_t kWindow = 64;
  std::size_t first = 0, last = played.size();
  while (first < last && std::fabs(played[first]) < kAudible) ++first;
  while (last > first && std::fabs(played[last - 1]) < kAudible) --last;
  for (std::size_t i = first; i < last; ++i) m.energy += double(played[i]) * played[i];
  // A recorded sample stands for one played sample at most: once matched, it is
  // silence to the rest, so one stretch of sound is not matched twice.
  std::vector<char> matched(rec.size(), 0);
  auto heard = [&](long r) { return r >= 0 && r < static_cast<long>(rec.size()) && !matched[r] ? rec[r] : 0.0F; };
  auto same = [&](std::size_t i, long lag) { return std::fabs(heard(static_cast<long>(i) + lag) - played[i]) <= kSame; };
  auto fits = [&](std::size_t i, long lag) {
    for (std::size_t k = i; k < std::min(i + kWindow, last); ++k)
      if (!same(k, lag)) return false;
    return true;
  };
  auto audible = [&](std::size_t i) {
    double e = 0;
    for (std::size_t k = i; k < std::min(i + kWindow, last); ++k) e += double(played[k]) * played[k];
    return e > 1e-4 * kWindow;
  };
  struct Found {
    std::size_t at;
    long lag;
  };
  // Where the sound goes on from played sample i: the first audible stretch within
  // the next 50 ms found whole in the recording within `span` of `around`, the
  // nearest first.
  auto find = [&](std::size_t i, long around, long span) -> std::optional<Found> {
    for (std::size_t j = i; j < last && j < i + rate / 20; j += kWindow / 4) {
      if (!audible(j)) continue;
      if (fits(j, around)) return Found{j, around};
      for (long d = 1; d <= span; ++d) {
        if (fits(j, around + d)) return Found{j, around + d};
        if (fits(j, around - d)) return Found{j, around - d};
      }
    }
    return std::nullopt;
  };

  std::size_t rec_onset = 0;
  while (rec_onset < rec.size() && std::fabs(rec[rec_onset]) < kAudible) ++rec_onset;
  const long span = static_cast<long>(rate);
  std::optional<Found> start;
  if (first < last && rec_onset < rec.size())
    start = find(first, static_cast<long>(rec_onset) - static_cast<long>(first), span);
  long lag = start ? start->lag : 0;
  // Searches are bounded, so a recording of other sound is judged quickly.
  int searches = 0;
  std::size_t i = start ? first : last;
  if (!start) m.missing = m.energy;
  while (i < last) {
    if (same(i, lag)) {
      if (const long r = static_cast<long>(i) + lag; r >= 0 && r < static_cast<long>(rec.size())) matched[r] = 1;
      ++i;
      continue;
    }
    // Not where it was: a gap, a loss, or other sound.
    std::optional<Found> found;
    if (searches < 200) ++searches, found = find(i, lag, span);
    std::size_t to = found ? found->at : std::min(last, i + rate / 20);
    // The piece may begin before the stretch that found it.
    while (found && to > i && same(to - 1, found->lag)) --to;
    for (; i < to; ++i) m.missing += double(played[i]) * played[i];
    if (found && found->lag != lag) lag = found->lag, ++m.moves;
  }
  for (std::size_t r = 0; r < rec.size(); ++r)
    if (!matched[r]) m.extra += double(rec[r]) * rec[r];
  return m;
}

}  // namespace pilsar::sounds::testing
