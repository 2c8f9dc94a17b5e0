// Attaching images to the composer: preparing, uploading and sending.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "local/temp_dir.hpp"
#include "log/log.hpp"
#include "media/prepare.hpp"
#include "room_fixture.hpp"

using namespace pilsar;
using namespace pilsar::test;
namespace cm = protocol::client_message;
using PA = app::PendingAttachment;

namespace {

std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h) {
  media::DecodedImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 200)};
  return *media::encode_png(image);
}

struct Attaching : RoomFixture {
  explicit Attaching(DriverOptions options = {}) : RoomFixture({"attachments"}, std::move(options)) {
    conn().max_upload_bytes = 3 << 20;
    conn().permissions = protocol::Permissions::ATTACH_FILES;
  }
  std::filesystem::path file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = d.home() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

// Runs the recorded blocking work and feeds each result back, until none is left.
void run_recorded(AppDriver& d) {
  for (int round = 0; round < 8; ++round) {
    bool any = false;
    for (auto& a : d.take_effects())
      if (a.type == ui::Task::Type::Perform) {
        any = true;
        d.send(std::any_cast<app::Message>(a.work()));
      }
    if (!any) return;
  }
}

}  // namespace

TEST(Attach, FourImagesAtMostEachPreparedThenUploadedOrFailed) {
  Attaching f;
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(f.file("p" + std::to_string(i) + ".png", png(40, 30)));
  paths.insert(paths.begin() + 1, f.file("note.png", {'h', 'i'}));
  f.d.send(msg::FilesChosen{paths});
  // No connection slot here: the good ones prepare, then fail to upload.
  const auto& list = f.entry().attachments;
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(f.app().notice.text, "Up to 4 images per message");
  EXPECT_EQ(list[0].name, "p0.png");
  EXPECT_EQ(list[1].name, "note.png");
  EXPECT_EQ(std::get<PA::UploadFailed>(list[1].state).error, "Only PNG, JPEG, GIF and WebP images");
  EXPECT_EQ(list[1].preview, nullptr);
  for (std::size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(std::get<PA::UploadFailed>(list[i].state).error, "Not connected");
    ASSERT_NE(list[i].preview, nullptr);
    EXPECT_EQ(list[i].preview->width, 30u);  // the centre square, never enlarged
  }
  EXPECT_EQ(f.entry().next_attachment_id, 5u);
}

TEST(Attach, ThePendingSendGoesOutWhenTheLastUploadLands) {
  Attaching f({.run_performs = false});
  f.d.run_performs = false;
  f.d.send(msg::ClipboardRead{app::ClipboardContent{{}, std::make_shared<const std::vector<std::uint8_t>>(png(8, 8))}});
  ASSERT_EQ(f.entry().attachments.size(), 1u);
  EXPECT_EQ(f.entry().attachments[0].name, "Pasted image");
  run_recorded(f.d);  // prepared; the upload fails without a connection
  ASSERT_TRUE(std::holds_alternative<PA::UploadFailed>(f.entry().attachments[0].state));

  // Again, this time the upload is answered by hand.
  f.entry().attachments.clear();
  f.d.send(msg::ClipboardRead{app::ClipboardContent{{}, std::make_shared<const std::vector<std::uint8_t>>(png(8, 8))}});
  const std::uint64_t id = f.entry().attachments[0].id;
  for (auto& a : f.d.take_effects())
    if (a.type == ui::Task::Type::Perform) f.d.send(std::any_cast<app::Message>(a.work()));
  ASSERT_TRUE(std::holds_alternative<PA::Uploading>(f.entry().attachments[0].state));
  (void)f.d.take_effects();  // the upload itself is not run
  f.entry().composer = "look";
  f.d.send(msg::SendMessage{});
  EXPECT_TRUE(f.sent().empty());  // waits for the upload
  EXPECT_TRUE(f.entry().flags.send_when_uploaded);

  // A late result for another generation of the channel is dropped.
  protocol::Attachment stored{std::string(64, 'b'), protocol::ImageKind::Png, 8, 8, 90};
  f.d.send(msg::UploadFinished{stored, kChannel, id, f.entry().generation + 1});
  EXPECT_TRUE(f.sent().empty());
  f.d.send(msg::UploadFinished{stored, kChannel, id, f.entry().generation});
  const std::vector<CM> expected{cm::SendMessage{kGeneral, "look", 1, {stored.id}}};
  EXPECT_EQ(f.sent(), expected);
  EXPECT_TRUE(f.entry().attachments.empty());
}

TEST(Attach, AFailedUploadStopsTheWaitingSend) {
  Attaching f;
  f.entry().attachments.push_back(PA{.id = 9, .name = "x.png", .state = PA::Uploading{}});
  f.entry().composer = "hi";
  f.d.send(msg::SendMessage{});
  ASSERT_TRUE(f.entry().flags.send_when_uploaded);
  f.d.send(msg::UploadFinished{std::unexpected(std::string("Transfer failed: no answer from the server")), kChannel, 9,
                               f.entry().generation});
  EXPECT_FALSE(f.entry().flags.send_when_uploaded);
  EXPECT_EQ(std::get<PA::UploadFailed>(f.entry().attachments[0].state).error,
            "Transfer failed: no answer from the server");
  EXPECT_TRUE(f.sent().empty());
}

// No desktop portal, and a chooser program that is missing or fails: a warning
// line and a notice. A chooser the user cancels says nothing.
TEST(Attach, AFileChooserThatCannotBeShownSaysSo) {
  struct Case {
    std::optional<std::string> zenity;  // none: no chooser program at all
    std::optional<std::string> warning;
    std::uint8_t language = 0;
  };
  const Case cases[] = {
      {std::nullopt, "cannot show the file chooser: no file chooser (zenity or kdialog) is installed"},
      {"exit 5", "cannot show the file chooser: zenity failed with exit status 5", 1},
      {"kill -9 $$", "cannot show the file chooser: zenity was ended by a signal"},
      {"exit 1", std::nullopt},
  };
  log::install(std::nullopt, "1");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string old_runtime = runtime ? runtime : "";
  ::unsetenv("XDG_RUNTIME_DIR");  // the driver already keeps the session bus away
  for (const Case& k : cases) {
    Attaching f;
    UI_LANGUAGE = k.language;
    std::string out;
    {
      FakeBin bin;
      if (k.zenity) bin.program("zenity", *k.zenity);
      testing::internal::CaptureStdout();
      f.d.send(msg::PickImages{});
      out = testing::internal::GetCapturedStdout();
    }
    UI_LANGUAGE = 0;
    EXPECT_TRUE(f.entry().attachments.empty());
    if (!k.warning) {
      EXPECT_EQ(out.find("file chooser"), std::string::npos) << out;
      EXPECT_FALSE(f.app().notice.text);
      continue;
    }
    EXPECT_NE(out.find("WARN pilsar_client::app: " + *k.warning), std::string::npos) << out;
    EXPECT_EQ(f.app().notice.text,
              k.language ? "No se pudo abrir el selector de archivos. Arrastra o pega las imágenes."
                         : "Couldn't open the file chooser. Drop or paste the images instead.");
  }
  if (runtime) ::setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
}

TEST(Attach, RefusedWhereTheChannelTakesNoImages) {
  struct Case { const char* what; std::function<void(Attaching&)> change; };
  const Case cases[] = {
      {"no feature", [](Attaching& f) { f.conn().features.clear(); }},
      {"no limit", [](Attaching& f) { f.conn().max_upload_bytes = 0; }},
      {"no permission", [](Attaching& f) { f.conn().permissions = protocol::Permissions{}; }},
      {"no room", [](Attaching& f) { f.entry().selected_room.reset(); }},
      {"not connected", [](Attaching& f) { f.entry().connection.reset(); }},
  };
  for (const auto& c : cases) {
    Attaching f;
    c.change(f);
    f.d.send(msg::ClipboardRead{app::ClipboardContent{{}, std::make_shared<const std::vector<std::uint8_t>>(png(4, 4))}});
    EXPECT_TRUE(f.entry().attachments.empty()) << c.what;
  }
}

namespace {

// A second channel that takes images, made by hand like the first.
void add_other_channel(Attaching& f) {
  app::ChannelEntry other;
  other.server.id = 8;
  other.status.value = app::ChannelStatus::Connected{};
  other.connection = f.conn();
  other.selected_room = kGeneral;
  f.app().channels.push_back(std::move(other));
}

std::size_t attached(Attaching& f, std::uint64_t channel) {
  const app::ChannelEntry* e = f.app().entry(channel);
  return e ? e->attachments.size() : 0;
}

}  // namespace

// The chooser stays open, and the clipboard may take a moment, while the user
// goes elsewhere: the pictures are for the composer they were asked from, and
// go nowhere once its channel, its entry or its room is gone. They used to
// land in whatever channel was shown when they came.
TEST(Attach, PicturesGoToTheComposerTheyWereAskedFrom) {
  struct Case {
    const char* meanwhile;
    std::function<void(Attaching&)> change;
    std::size_t here, there;  // pictures in the asking channel and in the other one
  };
  const Case cases[] = {
      {"another channel shown", [](Attaching& f) { f.d.send(msg::SelectChannel{8}); }, 1, 0},
      {"another room shown", [](Attaching& f) { f.d.send(msg::OpenRoom{kRandom}); }, 1, 0},
      {"the channel removed", [](Attaching& f) { f.d.send(msg::RemoveChannel{kChannel}); }, 0, 0},
      {"the room deleted", [](Attaching& f) { f.server(SM::RoomDeleted{kGeneral}); }, 0, 0},
      {"the entry replaced", [](Attaching& f) { ++f.entry().generation; }, 0, 0},
  };
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string old_runtime = runtime ? runtime : "";
  ::unsetenv("XDG_RUNTIME_DIR");  // no desktop portal: the stand-in chooser answers
  for (const bool paste : {false, true})
    for (const Case& c : cases) {
      Attaching f({.run_performs = false});
      f.d.run_performs = false;
      add_other_channel(f);
      const auto picture = f.file("p.png", png(8, 8));
      std::vector<app::Message> answers;
      {
        FakeBin bin;
        bin.program("zenity", "echo '" + picture.string() + "'");
        f.d.take_effects();
        f.d.send(paste ? app::Message(msg::PasteRequested{}) : app::Message(msg::PickImages{}));
        answers = test::answers(f.d.take_effects());
      }
      ASSERT_EQ(answers.size(), 1u);
      if (const auto* read = answers[0].as<msg::ClipboardRead>())  // no clipboard here: a copied picture stands in
        answers[0] = msg::ClipboardRead{{{}, std::make_shared<const std::vector<std::uint8_t>>(png(8, 8))}, read->target};
      c.change(f);
      f.d.send(std::move(answers[0]));
      EXPECT_EQ(attached(f, kChannel), c.here) << c.meanwhile << (paste ? ", pasted" : ", chosen");
      EXPECT_EQ(attached(f, 8), c.there) << c.meanwhile << (paste ? ", pasted" : ", chosen");
    }
  if (runtime) ::setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
}
