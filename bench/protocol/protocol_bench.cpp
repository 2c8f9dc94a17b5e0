// Decoding and encoding of typical control-stream frames (a MessageCreated, a
// Welcome with 500 members, a History of 100 messages) in the compact record
// encoding, against the same records as JSON. Prints the speed-up per case
// and the History decoding throughput.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "pilsar/protocol/messages.hpp"

namespace pilsar::protocol {

// ---------------------------------------------------------------- JSON forms

void to_json(nlohmann::json& j, const Uuid& u) { j = u.to_string(); }
// A string that does not parse becomes a default Uuid instead of failing the read; a value that is
// not a JSON string makes get_ref throw.
void from_json(const nlohmann::json& j, Uuid& u) { u = Uuid::parse(j.get_ref<const std::string&>()).value_or(Uuid{}); }

void to_json(nlohmann::json& j, const Attachment& a) {
  // The enum goes out as its integer, and from_json turns that integer back with static_cast, so
  // both sides must keep to the underlying values.
  j = {{"id", a.id}, {"kind", static_cast<int>(a.kind)}, {"width", a.width}, {"height", a.height}, {"size", a.size}};
}
void from_json(const nlohmann::json& j, Attachment& a) {
  j.at("id").get_to(a.id);
  a.kind = static_cast<ImageKind>(j.at("kind").get<int>());
  j.at("width").get_to(a.width);
  j.at("height").get_to(a.height);
  j.at("size").get_to(a.size);
}

void to_json(nlohmann::json& j, const Message& m) {
  j = {{"id", m.id}, {"room_id", m.room_id}, {"author_id", m.author_id}, {"body", m.body},
       {"created_at", m.created_at}, {"edited_at", nullptr}, {"attachments", m.attachments}};
  // The key is always written, as null when there is no edit time, because from_json reads it with
  // at(), which throws if the key is missing.
  if (m.edited_at) j["edited_at"] = *m.edited_at;
}
void from_json(const nlohmann::json& j, Message& m) {
  j.at("id").get_to(m.id);
  j.at("room_id").get_to(m.room_id);
  j.at("author_id").get_to(m.author_id);
  j.at("body").get_to(m.body);
  j.at("created_at").get_to(m.created_at);
  const auto& e = j.at("edited_at");
  // Null maps back to an empty optional, so a message with no edit compares equal after the round
  // trip.
  m.edited_at = e.is_null() ? std::nullopt : std::optional<std::int64_t>(e.get<std::int64_t>());
  j.at("attachments").get_to(m.attachments);
}

void to_json(nlohmann::json& j, const Member& m) {
  j = {{"user_id", m.user_id}, {"username", m.username}, {"display_name", m.display_name},
       {"role", static_cast<int>(m.role)}, {"online", m.online}, {"avatar", nullptr}};
  // As with edited_at, the avatar key is always present and holds null when no avatar is set.
  if (m.avatar) j["avatar"] = *m.avatar;
}
void from_json(const nlohmann::json& j, Member& m) {
  j.at("user_id").get_to(m.user_id);
  j.at("username").get_to(m.username);
  j.at("display_name").get_to(m.display_name);
  m.role = static_cast<Role>(j.at("role").get<int>());
  j.at("online").get_to(m.online);
  const auto& a = j.at("avatar");
  m.avatar = a.is_null() ? std::nullopt : std::optional<std::string>(a.get<std::string>());
}

void to_json(nlohmann::json& j, const Room& r) {
  j = {{"id", r.id}, {"kind", static_cast<int>(r.kind)}, {"name", r.name}, {"position", r.position}};
}
void from_json(const nlohmann::json& j, Room& r) {
  j.at("id").get_to(r.id);
  r.kind = static_cast<RoomKind>(j.at("kind").get<int>());
  j.at("name").get_to(r.name);
  j.at("position").get_to(r.position);
}

void to_json(nlohmann::json& j, const VoiceState& v) {
  j = {{"user_id", v.user_id}, {"room_id", nullptr}, {"ssrc", v.ssrc}, {"muted", v.muted}, {"deafened", v.deafened}};
  // room_id is null when the user is in no room, and from_json maps that null back to an empty
  // optional.
  if (v.room_id) j["room_id"] = *v.room_id;
}
void from_json(const nlohmann::json& j, VoiceState& v) {
  j.at("user_id").get_to(v.user_id);
  const auto& r = j.at("room_id");
  v.room_id = r.is_null() ? std::nullopt : std::optional<std::int64_t>(r.get<std::int64_t>());
  j.at("ssrc").get_to(v.ssrc);
  j.at("muted").get_to(v.muted);
  j.at("deafened").get_to(v.deafened);
}

void to_json(nlohmann::json& j, const Welcome& w) {
  j = {{"server_name", w.server_name}, {"you", w.you}, {"your_ssrc", w.your_ssrc},
       {"join_policy", static_cast<int>(w.join_policy)}, {"rooms", w.rooms}, {"members", w.members},
       {"voice", w.voice}, {"your_permissions", w.your_permissions.bits}, {"max_upload_bytes", w.max_upload_bytes}};
}
void from_json(const nlohmann::json& j, Welcome& w) {
  j.at("server_name").get_to(w.server_name);
  j.at("you").get_to(w.you);
  j.at("your_ssrc").get_to(w.your_ssrc);
  w.join_policy = static_cast<JoinPolicy>(j.at("join_policy").get<int>());
  j.at("rooms").get_to(w.rooms);
  j.at("members").get_to(w.members);
  j.at("voice").get_to(w.voice);
  j.at("your_permissions").get_to(w.your_permissions.bits);
  j.at("max_upload_bytes").get_to(w.max_upload_bytes);
}

namespace {

// ---------------------------------------------------------------- sample data

Uuid user(int i) {
  Uuid u;
  // The id bytes depend only on i, so the same index always gives the same user; the uint8 cast
  // keeps each byte mod 256. For i = 1, k = 2: 31 + 14 = 45.
  for (std::size_t k = 0; k < 16; ++k) u.bytes[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
  return u;
}

Message message(int i) {
  Message m;
  // Ids and timestamps grow with i, with messages 61 s apart in milliseconds. Authors cycle
  // through 12 users. Every 5th message is edited 30 s later, and every 4th carries one PNG
  // attachment, so message 0 has both.
  m.id = 1'000'000 + i;
  m.room_id = 3;
  m.author_id = user(i % 12);
  m.body = "Hey, did anyone try the new build yet? The voice room felt much smoother tonight — "
           "especially with noise suppression on. Message number " + std::to_string(i) + ".";
  m.created_at = 1'700'000'000'000 + i * 61'000;
  if (i % 5 == 0) m.edited_at = m.created_at + 30'000;
  if (i % 4 == 0)
    m.attachments.push_back(Attachment{"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                                       ImageKind::Png, 1280, 720, 245'118});
  return m;
}

Member member(int i) {
  // Owner is tested first, so index 0 is the Owner even though 0 % 50 == 0. Other multiples of 50
  // are Admin. Every third member is online, and even indices get an avatar below.
  Member m{user(i), "user" + std::to_string(i), "Display Name " + std::to_string(i),
           i == 0 ? Role::Owner : (i % 50 == 0 ? Role::Admin : Role::Member), i % 3 == 0, std::nullopt};
  if (i % 2 == 0) m.avatar = "0123456789abcdef0123456789abcdef.png";
  return m;
}

Welcome welcome() {
  Welcome w;
  w.server_name = "Friday night games";
  w.you = member(7);
  w.your_ssrc = 42;
  w.join_policy = JoinPolicy::InviteOnly;
  for (int i = 0; i < 12; ++i)
    w.rooms.push_back(Room{i, i < 8 ? RoomKind::Text : RoomKind::Voice, "room-" + std::to_string(i), i});
  for (int i = 0; i < 500; ++i) w.members.push_back(member(i));
  // All 20 voice states are in room 9, with ssrc 100 to 119 and every 4th user muted.
  for (int i = 0; i < 20; ++i) w.voice.push_back(VoiceState{user(i), 9, static_cast<std::uint32_t>(100 + i), i % 4 == 0, false});
  w.your_permissions = Permissions::SEND_MESSAGES | Permissions::SPEAK | Permissions::ATTACH_FILES;
  // 8 << 20 = 8,388,608 bytes (8 MiB).
  w.max_upload_bytes = 8 << 20;
  return w;
}

ServerMessage history() {
  // The fields are room 3, an empty message list filled below, and has_more set to true.
  ServerMessage::History h{3, {}, true};
  for (int i = 0; i < 100; ++i) h.messages.push_back(message(i));
  return h;
}

// Both encodings are built once before timing, so the decode benchmarks measure decoding alone.
struct Case {
  ServerMessage msg;
  Bytes binary;
  std::string json;
};

// The JSON form is an object with one key naming the variant. Anything that is neither
// MessageCreated nor Welcome is treated as a History, which the three samples satisfy.
nlohmann::json as_json(const ServerMessage& m) {
  if (auto* c = m.get_if<ServerMessage::MessageCreated>())
    return {{"MessageCreated", {{"message", c->message}, {"nonce", c->nonce ? nlohmann::json(*c->nonce) : nullptr}}}};
  if (auto* w = m.get_if<ServerMessage::Welcome>()) return {{"Welcome", w->value}};
  const auto& h = *m.get_if<ServerMessage::History>();
  return {{"History", {{"room_id", h.room_id}, {"messages", h.messages}, {"has_more", h.has_more}}}};
}

ServerMessage from_json_text(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  // The tags are tried in the same order as in as_json. If none of the three is present,
  // at("History") throws.
  if (auto it = j.find("MessageCreated"); it != j.end()) {
    ServerMessage::MessageCreated c;
    it->at("message").get_to(c.message);
    const auto& n = it->at("nonce");
    if (!n.is_null()) c.nonce = n.get<std::uint64_t>();
    return c;
  }
  if (auto it = j.find("Welcome"); it != j.end()) return ServerMessage::Welcome{it->get<Welcome>()};
  const auto& h = j.at("History");
  return ServerMessage::History{h.at("room_id").get<std::int64_t>(), h.at("messages").get<std::vector<Message>>(),
                                h.at("has_more").get<bool>()};
}

Case make_case(ServerMessage msg) {
  Case c{std::move(msg), {}, {}};
  encode_server_message(c.msg, c.binary);
  c.json = as_json(c.msg).dump();
  // Both forms must decode back to the original message, or the program aborts, so no benchmark
  // times an encoding that loses data.
  if (*decode_server_message(c.binary) != c.msg || from_json_text(c.json) != c.msg) {
    std::fprintf(stderr, "sample does not round-trip\n");
    std::abort();
  }
  return c;
}

const std::map<std::string, Case>& cases() {
  // The function-local static is built on the first call from a benchmark body, not at
  // registration. std::map keeps keys sorted, so Finalize prints History100, MessageCreated, then
  // Welcome500.
  static const std::map<std::string, Case> all = {
      {"MessageCreated", make_case(ServerMessage::MessageCreated{message(1), 77})},
      {"Welcome500", make_case(ServerMessage::Welcome{welcome()})},
      {"History100", make_case(history())},
  };
  return all;
}

// Runs one operation per iteration; throughput counts the bytes of its form.
template <class F>
void measure(benchmark::State& state, std::size_t bytes, F&& op) {
  for (auto _ : state) op();
  // Bytes processed is iterations times the size of the form being measured, so binary and JSON
  // throughput each count their own bytes. For example, 1000 iterations of a 5000-byte frame
  // report 5,000,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void DecodeBinary(benchmark::State& state, const std::string& name) {
  const Case& c = cases().at(name);
  measure(state, c.binary.size(), [&] {
    auto m = decode_server_message(c.binary);
    benchmark::DoNotOptimize(m);
  });
}

void DecodeJson(benchmark::State& state, const std::string& name) {
  const Case& c = cases().at(name);
  measure(state, c.json.size(), [&] {
    auto m = from_json_text(c.json);
    benchmark::DoNotOptimize(m);
  });
}

void EncodeBinary(benchmark::State& state, const std::string& name) {
  const Case& c = cases().at(name);
  // The buffer is reused across iterations and cleared before each encode, so every iteration
  // starts empty.
  Bytes out;
  measure(state, c.binary.size(), [&] {
    out.clear();
    encode_server_message(c.msg, out);
    benchmark::DoNotOptimize(out.data());
  });
}

void EncodeJson(benchmark::State& state, const std::string& name) {
  const Case& c = cases().at(name);
  measure(state, c.json.size(), [&] {
    // JSON encoding is timed from building the nlohmann tree through dump(), the same path
    // make_case used.
    auto text = as_json(c.msg).dump();
    benchmark::DoNotOptimize(text.data());
  });
}

// Keeps each run's CPU time per iteration (steadier than wall time on a
// busy machine) so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Only plain iteration runs are kept. Aggregates such as mean or median, and runs with no
      // iterations, are skipped.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // The value is CPU time per iteration converted to nanoseconds, keyed by the full name such
      // as "DecodeBinary/History100".
      ns_[r.benchmark_name()] = r.GetAdjustedCPUTime() * ns_factor(r.time_unit);
    }
    // After recording, the runs go on to the console reporter, so the usual table is still
    // printed.
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nspeed-up of the compact encoding over JSON (goal: at least 20x)\n");
    for (const auto& [name, c] : cases()) {
      for (const char* op : {"Decode", "Encode"}) {
        // operator[] yields 0 for a name that never ran, for example one excluded by a filter. The
        // > 0 check below then drops that line.
        const double bin = ns_[std::string(op) + "Binary/" + name];
        const double json = ns_[std::string(op) + "Json/" + name];
        if (bin > 0 && json > 0)
          std::printf("  %-6s %-15s %10.0f ns vs %10.0f ns  %6.1fx\n", op, name.c_str(), bin, json, json / bin);
      }
    }
    const double hist = ns_["DecodeBinary/History100"];
    if (hist > 0)
      std::printf("History decoding: %.2f GB/s (goal: at least 1 GB/s); frame of %zu bytes, JSON %zu bytes\n",
                  static_cast<double>(cases().at("History100").binary.size()) / hist,
                  cases().at("History100").binary.size(), cases().at("History100").json.size());
  }

 private:
  // Converts the reporter's time unit to nanoseconds; the default branch covers nanoseconds, which
  // need no scaling.
  static double ns_factor(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  std::map<std::string, double> ns_;
};

}  // namespace
}  // namespace pilsar::protocol

int main(int argc, char** argv) {
  using namespace pilsar::protocol;
  // These names must match the keys of cases() and the names Finalize looks up, or the lookups
  // fail or find nothing.
  for (const char* name : {"MessageCreated", "Welcome500", "History100"}) {
    benchmark::RegisterBenchmark((std::string("DecodeBinary/") + name).c_str(), DecodeBinary, std::string(name));
    benchmark::RegisterBenchmark((std::string("DecodeJson/") + name).c_str(), DecodeJson, std::string(name));
    benchmark::RegisterBenchmark((std::string("EncodeBinary/") + name).c_str(), EncodeBinary, std::string(name));
    benchmark::RegisterBenchmark((std::string("EncodeJson/") + name).c_str(), EncodeJson, std::string(name));
  }
  // Registration comes before Initialize so that command-line filters such as --benchmark_filter
  // apply to these benchmarks.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Passing the reporter here routes every run through RatioReporter, so Finalize prints the
  // ratios once all benchmarks have run.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
