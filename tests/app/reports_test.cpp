// Reports of messages, photos and screens: to the channel's moderators over
// the channel's command queue, and to the local account service over HTTP.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "app_driver/app_driver.hpp"
#include "fake_account/fake_account.hpp"
#include "i18n/i18n.hpp"
#include "local_account/local_account.hpp"

namespace pilsar::test {
namespace {

namespace msg = app::msg;
using protocol::ClientMessage;
namespace cm = protocol::client_message;
using nlohmann::json;

// Bob's user id in the fixture. It is the author of each room-1 message and the member whose photo
// and screen are reported. The photo test compares the report's user_id with its string form.
const app::Uuid kReportedBob = *app::Uuid::parse("0a1b2c3d-0000-4000-8000-000000000002");

// A signed-in app against a real local account service, with one connected
// channel whose room 1 holds messages 10..17 by Bob.
struct ReportSetup {
  // Declared first, so it is built before the constructor body runs and its base_url and users are
  // ready when the driver is made.
  testing::LocalAccount service;
  // Held by pointer so it can be built in the constructor body, once the service's URL is known.
  std::unique_ptr<AppDriver> driver;
  // Receiving end of the channel's command queue. Tests drain it with try_recv to see exactly what
  // the app queued for the channel's server.
  notify::Receiver<ClientMessage> sent;

  // By default the channel lists the reports feature. An empty list models a server without it,
  // and then the dialog opens aimed at the service.
  explicit ReportSetup(testing::LocalAccountOptions o = {}, std::vector<std::string> features = {"reports"})
      : service(std::move(o)) {
    // Users are added before the sign-in steps below, which every test expects to leave a session.
    for (auto& user : testing::LocalAccount::test_users()) service.add_user(std::move(user));
    DriverOptions d;
    d.auth_url = service.base_url();
    driver = std::make_unique<AppDriver>(d);
    // The two field messages fill the sign-in form and SignIn submits it. The second call's true
    // flag goes with the secret.
    driver->send(msg::SignInFieldChanged{"alice@example.org", false});
    driver->send(msg::SignInFieldChanged{"alice-secret", true});
    driver->send(msg::SignIn{});
    // Added after sign-in. The receiver returned here sees every command the app queues to this
    // channel.
    sent = add_channel(app(), std::move(features));
  }
  app::App& app() { return driver->app(); }
  void send(app::Message m) { driver->send(std::move(m)); }
  // Opens the dialog on `message` aimed at the service with a reason and a note.
  void report_to_service(std::int64_t message, std::string note) {
    // A message id absent from the channel opens no dialog, as the moderator test checks with 999.
    send(msg::ReportMessage{message});
    // Target 1 is the service. Target 0, the moderators, is the default when the channel lists the
    // reports feature.
    send(msg::ReportTargetChanged{1});
    // Option 2 reaches the service as reason "threats", as the first test shows.
    send(msg::ReportOptionChanged{2});
    send(msg::ReportNoteChanged{std::move(note)});
    send(msg::SendReport{});
  }

  // The channel, shown: its command queue's receiving end comes back.
  static notify::Receiver<ClientMessage> add_channel(app::App& app, std::vector<std::string> features) {
    // Unbounded, so the app's sends never wait on the test. The sender goes into the entry and the
    // receiver back to the caller.
    auto [tx, rx] = notify::unbounded_queue<ClientMessage>();
    app::ChannelEntry e;
    // Id 5 is also the viewed channel below and the id the moderator-answer test looks up with
    // entry(5).
    e.server.id = 5;
    // A default fingerprint in display form. The first test only checks that the service receives
    // 43 characters, and resetting it leaves a service report with nothing to send.
    e.server.fingerprint = protocol::Fingerprint{}.fmt_display();
    // Connected with a live connection, so moderator reports can be queued. Resetting commands
    // later turns a send into the not-connected error.
    e.status.value = app::ChannelStatus::Connected{};
    e.connection.emplace();
    e.connection->features = std::move(features);
    protocol::Member bob;
    bob.user_id = kReportedBob;
    bob.display_name = "Bob";
    // The avatar key a photo report must carry, compared verbatim by the photo test.
    bob.avatar = "0123456789abcdef0123456789abcdef.png";
    e.connection->members.upsert(bob);
    // Ids 10..17 in room 1. Reporting 16 sends 16 and then 11..15, and reporting 10 sends it alone
    // because nothing older exists in its room.
    for (std::int64_t id = 10; id <= 17; ++id) {
      protocol::Message m;
      m.id = id;
      m.room_id = 1;
      m.author_id = kReportedBob;
      m.body = "message " + std::to_string(id);
      e.connection->messages[1].put(m);
    }
    protocol::Message elsewhere;  // another room's message with an id in range
    elsewhere.id = 13;
    elsewhere.room_id = 2;
    e.connection->messages[2].put(elsewhere);
    // The entry owns the sending end. Resetting it models a channel whose session ended.
    e.commands = std::move(tx);
    app.channels.push_back(std::move(e));
    // Makes channel 5 the one on screen.
    app.view_channel = 5;
    return std::move(rx);
  }
};

TEST(Reports, MessageReportReachesTheServiceTrimmedWithTheFiveEarlierMessages) {
  ReportSetup s;
  ASSERT_TRUE(s.app().session);
  // Unicode spaces at both ends (no-break, em space, ideographic) go too.
  s.report_to_service(16, "\u00a0\u2003 rude words \u3000\n");
  EXPECT_FALSE(s.app().report_dialog) << "closed once the service recorded it";
  EXPECT_EQ(s.app().notice.text, "Report sent to pilsar. Thank you.");
  const auto reports = s.service.reports();
  ASSERT_EQ(reports.size(), 1u);
  // Each stored report is the raw JSON body the service got. The submitted content sits under
  // "document".
  const json doc = json::parse(reports[0])["document"];
  EXPECT_EQ(doc["note"], "rude words");
  EXPECT_EQ(doc["reason"], "threats");
  // The reported message plus at most five before it.
  ASSERT_EQ(doc["messages"].size(), 6u);
  EXPECT_EQ(doc["messages"][0]["id"], 16) << "the reported message first";
  // Worked through: i=1 expects 11 and i=5 expects 15, so the context is oldest first.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(doc["messages"][i]["id"], 10 + i) << "then 11..15, oldest first";
  // Only the length is checked, never the fingerprint's content.
  EXPECT_EQ(doc["server_fingerprint"].get<std::string>().size(), 43u);

  // The same message again: the service knew it already.
  s.report_to_service(16, "");
  // A repeat is told apart from a failure. The service keeps one report and the notice names the
  // duplicate.
  EXPECT_EQ(s.app().notice.text, "You had already reported this message");
  EXPECT_EQ(s.service.reports().size(), 1u);

  // The first message of its room goes alone.
  s.report_to_service(10, "");
  ASSERT_EQ(s.service.reports().size(), 2u);
  // Message 10 is its room's first, so the context is empty and one message goes.
  EXPECT_EQ(json::parse(s.service.reports()[1])["document"]["messages"].size(), 1u);
}

TEST(Reports, DailyLimitShowsInTheDialogAndUnauthorizedSignsOut) {
  testing::LocalAccountOptions o;
  // Zero reports per day makes the service refuse the very first one.
  o.reports_per_day = 0;
  ReportSetup s(o);
  ASSERT_TRUE(s.app().session);
  s.report_to_service(12, "x");
  ASSERT_TRUE(s.app().report_dialog) << "a refusal keeps the dialog open";
  EXPECT_FALSE(s.app().report_dialog->busy);
  EXPECT_EQ(s.app().report_dialog->error, "You've reached today's limit of reports");
  EXPECT_EQ(s.app().report_dialog->note, "x") << "the user's note stays for another try";

  // The session ends on the service (signed out elsewhere): the next report gets 401.
  account::logout_task(*s.app().account, s.app().session->session_token);
  // The dialog kept its state from the refused attempt, so SendReport alone retries it.
  s.send(msg::SendReport{});
  // A 401 on a report drops the session and the dialog, and the sign-in screen shows the expiry
  // line.
  EXPECT_FALSE(s.app().session);
  EXPECT_FALSE(s.app().report_dialog);
  EXPECT_EQ(s.app().sign_in.error, "Your session expired, sign in again");
}

// A failed report says what happened: a service that answered a success it
// could not read was reached, and may have the report; one that never
// answered was not reached.
TEST(Reports, AFailedReportSaysWhetherTheServiceAnswered) {
  // A reply that closes the connection instead of answering.
  testing::Reply hang_up;
  hang_up.hang_up = true;
  struct Case {
    const char* name;
    testing::Reply reply;
    std::string en, es;
    bool whole;  // else the start of the line
  };
  // The two unreadable successes are compared whole. The hang-up's line ends with transport text
  // that can vary, so only its start is compared.
  const Case cases[] = {
      {"a success that is not JSON", testing::Reply::json(200, "not json"),
       "The identity server answered with something unreadable (error decoding response body); the report may "
       "have arrived",
       "El servidor de identidad respondió con algo ilegible (error decoding response body); puede que el reporte "
       "haya llegado",
       true},
      {"a success without its status", testing::Reply::json(200, "{}"),
       "The identity server answered with something unreadable (error decoding response body); the report may "
       "have arrived",
       "El servidor de identidad respondió con algo ilegible (error decoding response body); puede que el reporte "
       "haya llegado",
       true},
      {"no answer", hang_up, "Couldn't send the report: couldn't reach the identity server (",
       "No se pudo enviar el reporte: no se pudo contactar al servidor de identidad (", false},
  };
  // Each case in each language gets a fresh service and driver, so nothing carries between runs.
  for (const bool spanish : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (spanish ? ", Spanish" : ", English"));
      testing::FakeAccount service;
      service.set_password("pw");
      DriverOptions o;
      o.auth_url = service.base_url();
      o.settings.language = spanish ? store::Language::Spanish : store::Language::English;
      AppDriver d(o);
      d.send(msg::SignInFieldChanged{"ana@example.org", false});
      d.send(msg::SignInFieldChanged{"pw", true});
      d.send(msg::SignIn{});
      ASSERT_TRUE(d.app().session) << d.app().sign_in.error.value_or("");
      auto sent = ReportSetup::add_channel(d.app(), {"reports"});
      // Set after sign-in, so only the report request gets the canned reply.
      service.set_reply("POST", "/v1/reports", c.reply);
      d.send(msg::ReportMessage{12});
      d.send(msg::ReportTargetChanged{1});
      d.send(msg::SendReport{});
      // The request was made, so the error line comes from the reply and not from a send that
      // never started.
      ASSERT_FALSE(service.requests("POST", "/v1/reports").empty());
      ASSERT_TRUE(d.app().report_dialog);
      EXPECT_FALSE(d.app().report_dialog->busy);
      ASSERT_TRUE(d.app().report_dialog->error);
      const std::string& want = spanish ? c.es : c.en;
      if (c.whole) EXPECT_EQ(*d.app().report_dialog->error, want);
      else EXPECT_TRUE(d.app().report_dialog->error->starts_with(want)) << *d.app().report_dialog->error;
    }
  // Puts the global language index back to 0 for later tests, since the Spanish runs may have
  // changed it.
  UI_LANGUAGE = 0;
}

TEST(Reports, ToTheModeratorsGoesOverTheChannelAndNeverLooksSentWhenDropped) {
  ReportSetup s;
  s.send(msg::ReportMessage{999});
  EXPECT_FALSE(s.app().report_dialog) << "an unknown message opens nothing";
  s.send(msg::ReportMessage{14});
  ASSERT_TRUE(s.app().report_dialog);
  // Target 0 is the default because the channel lists the reports feature.
  EXPECT_EQ(s.app().report_dialog->target, 0) << "the server takes reports";
  // Reason 1 goes to the channel as Harassment.
  s.send(msg::ReportReasonChanged{1});
  s.send(msg::ReportNoteChanged{"\u2003spam again\u00a0"});
  s.send(msg::SendReport{});
  ASSERT_TRUE(s.app().report_dialog) << "open until the server answers";
  EXPECT_TRUE(s.app().report_dialog->busy);
  auto ping = s.sent.try_recv();
  // The Ping is queued before the report. Its value marks the point after which errors belong to
  // the report; an error before the matching Pong is an earlier request's, as a later case shows.
  ASSERT_TRUE(ping && ping->is<cm::Ping>()) << "a Ping marks where the report's answer starts";
  auto out = s.sent.try_recv();
  ASSERT_TRUE(out);
  const auto& report = std::get<cm::ReportMessage>(out->value);
  EXPECT_EQ(report.message_id, 14);
  EXPECT_EQ(report.reason, protocol::ChannelReportReason::Harassment);
  EXPECT_EQ(report.note, "spam again");
  // A moderator report never reaches the service.
  EXPECT_TRUE(s.service.reports().empty());

  s.send(msg::ReportMessage{14});
  // Dropping the sender means the next SendReport finds no queue and reports the failure in the
  // dialog.
  s.app().channels[0].commands.reset();  // the session ended meanwhile
  s.send(msg::SendReport{});
  ASSERT_TRUE(s.app().report_dialog);
  EXPECT_EQ(s.app().report_dialog->error, "This channel is not connected right now");
}

// An absent file makes the stream fail, so it reads as the empty string the unfiled cases expect.
std::string unsent_file(ReportSetup& s) {
  std::ifstream in(s.driver->data_dir() / "unsent-messages.txt");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A report to the moderators used to close its dialog as it left: a refusal
// then came as a notice, and the note the user had typed was gone.
TEST(Reports, TheModeratorsAnswerComesToTheDialogAndANoteIsNeverLost) {
  using SM = protocol::ServerMessage;
  // Hands a server message to the app's handler for channel 5 and runs the effects it returns.
  const auto server = [](ReportSetup& s, SM m) {
    s.driver->run(app::handle_server_message(s.app(), *s.app().entry(5), std::move(m)));
  };
  // An InvalidInput error that the app words as the own-message refusal.
  const auto own = [&](ReportSetup& s) { server(s, SM::Error{protocol::ErrorCode::InvalidInput, "that's your own message"}); };
  struct Case {
    const char* what;
    // Receives the value of the Ping sent with the report, so the case can answer with the
    // matching Pong.
    std::function<void(ReportSetup&, std::uint64_t ping)> answer;
    bool open;           // the dialog it was sent from is still open, with the note
    const char* error;   // its line
    const char* notice;  // how the notice starts; empty: none
    bool filed;          // the note is in the unsent file
  };
  const Case cases[] = {
      {"refused", [&](ReportSetup& s, std::uint64_t p) { server(s, SM::Pong{p}); own(s); }, true,
       "You can't report your own messages", "", false},
      {"over the daily limit",
       [&](ReportSetup& s, std::uint64_t p) {
         server(s, SM::Pong{p});
         server(s, SM::Error{protocol::ErrorCode::RateLimited, "too many reports today"});
       },
       true, "You've reached today's limit of reports", "", false},
      {"taken",
       [&](ReportSetup& s, std::uint64_t p) {
         server(s, SM::Pong{p});
         server(s, SM::ReportSent{14});
       },
       false, "", "Report sent to the channel's moderators", false},
      {"an earlier request refused first, then taken",
       [&](ReportSetup& s, std::uint64_t p) {
         // This error arrives before the report's Pong, so it belongs to an earlier request. The
         // dialog must stay busy and without an error line.
         server(s, SM::Error{protocol::ErrorCode::NotFound, "member not found"});
         ASSERT_TRUE(s.app().report_dialog);
         EXPECT_TRUE(s.app().report_dialog->busy) << "not the report's answer";
         EXPECT_FALSE(s.app().report_dialog->error);
         server(s, SM::Pong{p});
         server(s, SM::ReportSent{14});
       },
       false, "", "Report sent to the channel's moderators", false},
      {"refused once the dialog was closed",
       [&](ReportSetup& s, std::uint64_t p) {
         // Closing the dialog before the answer: a refusal then becomes a notice, and the note
         // goes to the unsent file.
         s.send(msg::ReportMessage{std::nullopt});
         server(s, SM::Pong{p});
         own(s);
       },
       false, "", "You can't report your own messages. Your report wasn't sent. Its note is saved in ", true},
      {"refused while another dialog is open",
       [&](ReportSetup& s, std::uint64_t p) {
         // Opening another message replaces the busy dialog, and the refusal must leave the new
         // one untouched.
         s.send(msg::ReportMessage{15});
         server(s, SM::Pong{p});
         own(s);
         ASSERT_TRUE(s.app().report_dialog);
         EXPECT_EQ(s.app().report_dialog->message.id, 15);
         EXPECT_FALSE(s.app().report_dialog->error) << "the other dialog is left alone";
         s.send(msg::ReportMessage{std::nullopt});
       },
       false, "", "You can't report your own messages. Your report wasn't sent. Its note is saved in ", true},
      {"the connection dropped",
       [&](ReportSetup& s, std::uint64_t) {
         // A retry before any Pong leaves the report's fate unknown. The Ping value is unused
         // here.
         s.send(msg::ChannelEvent{5, net::NetEvent{net::NetEvent::Retrying{std::chrono::seconds(1)}}, 0});
       },
       true, "The connection dropped before the channel answered; the report may not have arrived", "", false},
      {"the connection dropped once the dialog was closed",
       [&](ReportSetup& s, std::uint64_t) {
         s.send(msg::ReportMessage{std::nullopt});
         s.send(msg::ChannelEvent{5, net::NetEvent{net::NetEvent::Retrying{std::chrono::seconds(1)}}, 0});
       },
       false, "",
       "The connection dropped before the channel answered; the report may not have arrived. Its note is saved in ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh setup per case, so queues, dialogs and the unsent file start empty.
    ReportSetup s;
    s.send(msg::ReportMessage{14});
    s.send(msg::ReportReasonChanged{2});
    s.send(msg::ReportNoteChanged{"see the rules"});
    s.send(msg::SendReport{});
    ASSERT_TRUE(s.app().report_dialog);
    EXPECT_TRUE(s.app().report_dialog->busy);
    s.send(msg::SendReport{});  // pressed again while it goes: nothing more
    std::vector<ClientMessage> out;
    while (auto m = s.sent.try_recv()) out.push_back(std::move(*m));
    // Exactly the Ping and the report: the second press queued nothing.
    ASSERT_EQ(out.size(), 2u);
    ASSERT_TRUE(out[0].is<cm::Ping>());
    ASSERT_TRUE(out[1].is<cm::ReportMessage>());
    c.answer(s, std::get<cm::Ping>(out[0].value).value);
    if (c.open) {
      ASSERT_TRUE(s.app().report_dialog);
      const app::ReportDialog& d = *s.app().report_dialog;
      EXPECT_FALSE(d.busy);
      EXPECT_EQ(d.error, c.error);
      EXPECT_EQ(d.message.id, 14);
      EXPECT_EQ(d.reason, 2);
      EXPECT_EQ(d.note, "see the rules");
    } else {
      EXPECT_FALSE(s.app().report_dialog);
    }
    const std::string notice = s.app().notice.text.value_or("");
    // An empty expected notice means no notice may be shown at all.
    if (*c.notice) {
      EXPECT_TRUE(notice.starts_with(c.notice)) << notice;
    } else {
      EXPECT_FALSE(s.app().notice.text) << notice;
    }
    const std::string saved = unsent_file(s);
    if (c.filed) {
      // The note stands on its own line in the file.
      EXPECT_NE(saved.find("\nsee the rules\n"), std::string::npos) << saved;
    } else {
      EXPECT_EQ(saved, "");
    }
  }

  // In Spanish.
  ReportSetup es;
  es.send(msg::ReportMessage{14});
  es.send(msg::ReportNoteChanged{"mira las reglas"});
  es.send(msg::SendReport{});
  es.send(msg::ReportMessage{std::nullopt});
  // Switched only around the drop, so the notice built then is in Spanish.
  UI_LANGUAGE = 1;
  es.send(msg::ChannelEvent{5, net::NetEvent{net::NetEvent::Retrying{std::chrono::seconds(1)}}, 0});
  UI_LANGUAGE = 0;
  EXPECT_TRUE(es.app().notice.text.value_or("").starts_with(
      "Se cortó la conexión antes de que el canal respondiera; puede que el reporte no haya llegado. Su nota está "
      "guardada en "))
      << es.app().notice.text.value_or("");
}

TEST(Reports, OlderServerOpensOnTheServiceAndANoFingerprintChannelSendsNothing) {
  // No features: a server without moderator reports, so the dialog aims at the service.
  ReportSetup s({}, {});
  s.send(msg::ReportMessage{14});
  ASSERT_TRUE(s.app().report_dialog);
  EXPECT_EQ(s.app().report_dialog->target, 1);
  // With no fingerprint, a service report cannot name the channel, so sending leaves the dialog
  // idle and sends nothing.
  s.app().channels[0].server.fingerprint.reset();
  s.send(msg::SendReport{});
  ASSERT_TRUE(s.app().report_dialog);
  EXPECT_FALSE(s.app().report_dialog->busy) << "nothing to send it with: unchanged";
  EXPECT_TRUE(s.service.reports().empty());
}

TEST(Reports, PhotoReportCarriesTheAvatarKeyOfTheMoment) {
  ReportSetup s;
  // Index 0 reports the profile photo. Index 1, used below, reports a screen share.
  s.send(msg::ReportMedia{std::pair{kReportedBob, std::uint8_t(0)}});
  ASSERT_TRUE(s.app().media_report);
  // Reason 3 reaches the service as "terms".
  s.send(msg::MediaReportReasonChanged{3});
  s.send(msg::MediaReportNoteChanged{" \u00a0not ok "});
  s.send(msg::SendMediaReport{});
  EXPECT_FALSE(s.app().media_report);
  EXPECT_EQ(s.app().notice.text, "Report sent to pilsar. Thank you.");
  ASSERT_EQ(s.service.reports().size(), 1u);
  const json doc = json::parse(s.service.reports()[0])["document"];
  EXPECT_EQ(doc["kind"], "avatar");
  EXPECT_EQ(doc["avatar_key"], "0123456789abcdef0123456789abcdef.png");
  EXPECT_EQ(doc["reason"], "terms");
  EXPECT_EQ(doc["note"], "not ok");
  EXPECT_EQ(doc["user_id"], kReportedBob.to_string());

  s.send(msg::ReportMedia{std::pair{kReportedBob, std::uint8_t(1)}});
  s.send(msg::SendMediaReport{});
  ASSERT_EQ(s.service.reports().size(), 2u);
  const json screen = json::parse(s.service.reports()[1])["document"];
  EXPECT_EQ(screen["kind"], "screen");
  // A screen report carries no avatar key.
  EXPECT_FALSE(screen.contains("avatar_key"));
}

// A report's answer used to land on whatever dialog was open when it came,
// and a 401 for a report sent before a sign-out signed out the next session.
TEST(Reports, AnAnswerCountsOnlyForTheDialogAndSessionItWasSentFrom) {
  ReportSetup s;
  ASSERT_TRUE(s.app().session);
  // Effects are collected instead of performed, so the test decides when each answer arrives.
  s.driver->run_performs = false;
  s.report_to_service(12, "first");  // A leaves ...
  std::vector<app::Message> first = answers(s.driver->take_effects());
  ASSERT_EQ(first.size(), 1u);
  s.send(msg::ReportMessage{std::nullopt});  // ... is cancelled while it goes
  s.send(msg::ReportMessage{13});            // and B opens
  // A's answer arrives while B is open. It belongs to A, so B stays and no notice appears.
  s.send(first[0]);
  ASSERT_TRUE(s.app().report_dialog) << "A's answer does not close B, which never went out";
  EXPECT_EQ(s.app().report_dialog->message.id, 13);
  EXPECT_FALSE(s.app().notice.text);

  s.send(msg::ReportTargetChanged{1});
  s.send(msg::SendReport{});  // B goes too
  std::vector<app::Message> second = answers(s.driver->take_effects());
  ASSERT_EQ(second.size(), 1u);
  // A's answer again, now while B waits. B stays busy until its own answer comes.
  s.send(first[0]);
  ASSERT_TRUE(s.app().report_dialog);
  EXPECT_TRUE(s.app().report_dialog->busy) << "B waits for its own answer";
  s.send(second[0]);
  EXPECT_FALSE(s.app().report_dialog);
  EXPECT_EQ(s.app().notice.text, "Report sent to pilsar. Thank you.");
  EXPECT_EQ(s.service.reports().size(), 2u);

  // Sent, then signed out; the answer (now a 401) reaches the next session.
  s.send(msg::ReportMedia{std::pair{kReportedBob, std::uint8_t(0)}});
  s.send(msg::SendMediaReport{});
  // The media report's request is held back. Run later, it meets a service that has already ended
  // the old session.
  const auto held = s.driver->take_effects();
  const std::string old_token = s.app().session->session_token;
  s.send(msg::SignOut{});
  // Ends the old token on the service so the held request comes back 401.
  account::logout_task(*s.app().account, old_token);
  // Performs run again so the new sign-in completes.
  s.driver->run_performs = true;
  s.send(msg::SignInFieldChanged{"alice@example.org", false});
  s.send(msg::SignInFieldChanged{"alice-secret", true});
  s.send(msg::SignIn{});
  ASSERT_TRUE(s.app().session);
  s.app().media_report.emplace().busy = true;  // a dialog of the new session, still waiting
  // The late answers carry the old session's stamp, so their 401 leaves the new session and dialog
  // alone.
  for (const app::Message& late : answers(held)) s.send(late);
  EXPECT_TRUE(s.app().session) << "a 401 for the old session keeps the new one";
  ASSERT_TRUE(s.app().media_report);
  EXPECT_TRUE(s.app().media_report->busy);
  EXPECT_FALSE(s.app().media_report->error);
}

TEST(Reports, MediaReportRefusalsBecomeDialogLines) {
  AppDriver d;
  // A bare session is enough here. The answers are fed directly, with no HTTP.
  d.app().session.emplace();
  struct Case {
    account::AccountError error;
    std::string want;
  };
  const Case cases[] = {
      {account::AccountError::server({"rate_limited", "too many"}), "You've reached today's limit of reports"},
      {account::AccountError::server({"bad_request", "photo_changed"}),
       "Their photo just changed. Look at the new one before reporting it."},
      {account::AccountError::network("connection refused"), "Couldn't send the report: "},
  };
  // Each answer carries the current session's stamp so that it counts.
  const std::uint64_t session = d.app().session_stamp;
  for (const auto& c : cases) {
    auto& dialog = d.app().media_report.emplace();
    dialog.busy = true;
    // Serial 3 matches the answer's, so each answer is taken as this dialog's own.
    dialog.serial = 3;
    d.send(msg::MediaReportSent{std::unexpected(c.error), session, 3});
    ASSERT_TRUE(d.app().media_report);
    EXPECT_FALSE(d.app().media_report->busy);
    EXPECT_TRUE(d.app().media_report->error->starts_with(c.want)) << *d.app().media_report->error;
  }
  // A success of false means the report was accepted but already known. The dialog closes with the
  // already-reported notice.
  d.send(msg::MediaReportSent{false, session, 3});
  EXPECT_FALSE(d.app().media_report);
  EXPECT_EQ(d.app().notice.text, "You had already reported this");
}

}  // namespace
}  // namespace pilsar::test
