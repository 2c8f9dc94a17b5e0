#pragma once
// The Welcome of a busy channel, for the benches that set a channel up the way
// a server does: the given members (the first is the user), text rooms then
// voice rooms, the members at the given places in the first voice room, every
// right and a 1 MiB upload limit.
#include <cstddef>
#include <string>
#include <vector>

#include <pilsar/protocol/records.hpp>

namespace bench {

inline pilsar::protocol::Welcome busy_welcome(std::string name, std::vector<pilsar::protocol::Member> members,
                                              int text_rooms, int voice_rooms, const std::vector<std::size_t>& in_voice) {
  using namespace pilsar::protocol;
  Welcome w;
  w.server_name = std::move(name);
  w.members = std::move(members);
  w.you = w.members.front();
  for (int i = 1; i <= text_rooms + voice_rooms; ++i)
    w.rooms.push_back(Room{i, i <= text_rooms ? RoomKind::Text : RoomKind::Voice, "room-" + std::to_string(i), i});
  for (std::size_t at : in_voice) {
    VoiceState v;
    v.user_id = w.members.at(at).user_id;
    v.room_id = text_rooms + 1;
    v.ssrc = 100 + static_cast<std::uint32_t>(at);
    w.voice.push_back(v);
  }
  w.your_permissions = Permissions::from_bits(~0ull);
  w.max_upload_bytes = 1 << 20;
  w.your_ssrc = 99;
  return w;
}

}  // namespace bench
