/*
 * Runs fetch_link_preview against a real HTTPS server on loopback. The server's certificate is
 * signed by a test CA, and the client settings pin both test host names to 127.0.0.1. Each test
 * fills Site::routes with canned replies, fetches a URL, and checks the card and, where it
 * matters, the requests the server recorded. The cases cover the square thumbnail, accepted
 * content types and schemes, the redirect hop limit, size limits on images, pages and redirect
 * bodies, and trust taken from SSL_CERT_FILE.
 */
#include "preview/fetch.hpp"

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "fake_account/test_http_server.hpp"
#include "support/local/scoped_env.hpp"
#include "support/local/temp_dir.hpp"

using namespace pilsar;
using pilsar::testing::RecordedRequest;
using pilsar::testing::Reply;

namespace {

// Encodes a w by h PNG whose RGBA bytes are all 200 into a string, through stb's write callback,
// which appends each chunk as it comes.
std::string png(int w, int h) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 200);
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, w, h, 4, rgba.data(), w * 4);
  return out;
}

Reply html(std::string body) {
  Reply r;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return r;
}

// An HTTPS site on loopback answering for a few names under test.example.
struct Site {
  std::filesystem::path dir;
  pilsar::testing::TestCa ca;
  std::map<std::string, Reply> routes;  // by path
  std::unique_ptr<pilsar::testing::TestHttpServer> server;

  pilsar::test::TempDir temp;
  Site() {
    dir = temp.path;
    ca = pilsar::testing::make_test_ca(dir, {"news.test.example", "img.test.example"});
    server = std::make_unique<pilsar::testing::TestHttpServer>(
        [this](const RecordedRequest& req) {
          auto it = routes.find(req.path());
          if (it == routes.end()) return Reply::empty(404);
          Reply r = it->second;
          for (auto& [k, v] : r.headers)
            if (k == "Location" && v.starts_with("/")) v = "https://news.test.example:" + std::to_string(server->port()) + v;
          return r;
        },
        ca.server);
  }
  // Members are destroyed in reverse order, so temp would go first; resetting server here stops it
  // before the directory and routes it relies on are destroyed.
  ~Site() { server.reset(); }
  std::string url(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(server->port()) + std::string(path);
  }
  // Without its own CA file the client trusts what SSL_CERT_FILE names.
  http::Client client(bool allow_loopback = true, bool own_ca = true) const {
    preview::PreviewClientSettings s;
    // When this is off, the loopback peer is refused where the connection is made, as the last
    // check in RefusalsGiveNothing shows.
    s.testing_allow_loopback = allow_loopback;
    if (own_ca) s.ca_file = ca.ca_file;
    const std::string port = std::to_string(server->port());
    s.resolve = {"news.test.example:" + port + ":127.0.0.1", "img.test.example:" + port + ":127.0.0.1"};
    return *preview::make_preview_http_client(s);
  }
};

Reply redirect(std::string to) {
  Reply r = Reply::empty(302);
  r.headers = {{"Location", std::move(to)}};
  return r;
}

}  // namespace

TEST(PreviewFetch, FullCardWithSquareThumbnail) {
  Site site;
  site.routes["/a"] = html(R"(<html><head><meta property="og:title" content="Title"><meta property="og:description" content="Desc">)"
                           R"(<meta property="og:site_name" content="Site"><meta property="og:image" content="/img/card.png"></head><body>)");
  Reply image;
  image.body = png(300, 200);
  image.headers = {{"Content-Type", "image/png"}};
  site.routes["/img/card.png"] = image;

  auto card = preview::fetch_link_preview(site.url("news.test.example", "/a"), site.client());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "Title");
  EXPECT_EQ(card->description, "Desc");
  EXPECT_EQ(card->site_name, "Site");
  ASSERT_TRUE(card->image);
  // The 300 by 200 image comes back as a 144 by 144 square.
  EXPECT_EQ(card->image->width, 144u);
  EXPECT_EQ(card->image->height, 144u);
  auto reqs = site.server->requests();
  // Exactly two requests are made: the page, sent with Accept text/html, then the image, sent
  // without an Accept header.
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_NE(reqs[0].header("Accept"), nullptr);
  EXPECT_EQ(*reqs[0].header("Accept"), "text/html");
  EXPECT_EQ(*reqs[0].header("User-Agent"), "pilsar-client/0.3.10 (link preview)");
  EXPECT_EQ(reqs[1].header("Accept"), nullptr);
}

TEST(PreviewFetch, SmallImageIsNotEnlargedAndRelativeToFinalAddress) {
  Site site;
  // The redirect moves the base to /news/story, so pic.png resolves to /news/pic.png; this image
  // reply has no Content-Type and is still used.
  site.routes["/start"] = redirect("/news/story");
  site.routes["/news/story"] = html(R"(<title>Story</title><meta property="og:image" content="pic.png">)");
  Reply image;
  image.body = png(100, 60);
  site.routes["/news/pic.png"] = image;
  auto card = preview::fetch_link_preview(site.url("news.test.example", "/start"), site.client());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "Story");
  ASSERT_TRUE(card->image);
  // A 100 by 60 image gives a 60 by 60 square: the shorter side sets the size, and the image is
  // not scaled up to 144.
  EXPECT_EQ(card->image->width, 60u);
  EXPECT_EQ(card->image->height, 60u);
}

TEST(PreviewFetch, RefusalsGiveNothing) {
  Site site;
  Reply json;
  json.body = R"({"title":"x"})";
  json.headers = {{"Content-Type", "application/json"}};
  site.routes["/json"] = json;
  Reply no_type;
  no_type.body = "<title>x</title>";
  site.routes["/untyped"] = no_type;
  site.routes["/ok"] = html("<title>fine</title>");

  auto client = site.client();
  EXPECT_FALSE(preview::fetch_link_preview(site.url("news.test.example", "/missing"), client));  // 404
  EXPECT_FALSE(preview::fetch_link_preview(site.url("news.test.example", "/json"), client));
  // A reply with no Content-Type at all does not count as HTML.
  EXPECT_FALSE(preview::fetch_link_preview(site.url("news.test.example", "/untyped"), client));
  // Plain http is refused even though the host would resolve.
  EXPECT_FALSE(preview::fetch_link_preview("http://news.test.example/ok", client));
  // The host is an address literal, which is refused even though the same server answers /ok by
  // name just below.
  EXPECT_FALSE(preview::fetch_link_preview(site.url("127.0.0.1", "/ok"), client));
  EXPECT_TRUE(preview::fetch_link_preview(site.url("news.test.example", "/ok"), client));
  // A name that resolves to loopback is refused where the connection is made.
  EXPECT_FALSE(preview::fetch_link_preview(site.url("news.test.example", "/ok"), site.client(false)));
}

TEST(PreviewFetch, RedirectLimitAndRefusedRedirects) {
  Site site;
  // Routes /r0 to /r5 each redirect to the next one; /r4 then becomes a page, so /r0 reaches it
  // after four redirects.
  for (int i = 0; i < 6; ++i) site.routes["/r" + std::to_string(i)] = redirect("/r" + std::to_string(i + 1));
  site.routes["/r4"] = html("<title>after four</title>");
  auto card = preview::fetch_link_preview(site.url("news.test.example", "/r0"), site.client());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "after four");

  // A fifth redirect is not followed: its reply is read as the page.
  site.routes["/r4"] = redirect("/r5");
  site.routes["/r5"] = html("<title>too far</title>");
  // That reply is an empty 302 with no Content-Type, so no card comes back.
  EXPECT_FALSE(preview::fetch_link_preview(site.url("news.test.example", "/r0"), site.client()));

  Reply to_plain = redirect("");
  // The headers are replaced wholesale, leaving a 302 to a plain http address with an HTML body;
  // since that redirect is refused, the body is read as the page.
  to_plain.headers = {{"Location", "http://elsewhere.example/"}, {"Content-Type", "text/html"}};
  to_plain.body = "<title>moved</title>";
  site.routes["/plain"] = to_plain;
  auto stopped = preview::fetch_link_preview(site.url("news.test.example", "/plain"), site.client());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->title, "moved");
}

TEST(PreviewFetch, ImageLimitsAndPlainHttpImages) {
  Site site;
  site.routes["/big"] = html(R"(<title>Big</title><meta property="og:image" content="/huge.png">)");
  Reply huge;
  // These are 3 MiB of non-image bytes: the card still comes back, only without an image.
  huge.body = std::string(3 * 1024 * 1024, 'x');
  site.routes["/huge.png"] = huge;
  site.routes["/http"] = html(R"(<title>Http</title><meta property="og:image" content="http://img.test.example/a.png">)");

  auto big = preview::fetch_link_preview(site.url("news.test.example", "/big"), site.client());
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->image);
  auto plain = preview::fetch_link_preview(site.url("news.test.example", "/http"), site.client());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->image);
  // The http image address is never requested at all.
  for (const auto& r : site.server->requests()) EXPECT_NE(r.path(), "/a.png");
}

TEST(PreviewFetch, PageWithoutHeadEndIsReadToTheLimit) {
  Site site;
  // The description sits behind 400 KiB of spaces with no </head>, so reading stops at the page
  // limit before reaching it.
  site.routes["/long"] = html("<title>Long</title>" + std::string(400 * 1024, ' ') + "<meta name=\"description\" content=\"late\">");
  auto card = preview::fetch_link_preview(site.url("news.test.example", "/long"), site.client());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "Long");
  EXPECT_FALSE(card->description);  // beyond the first 256 KiB
}

TEST(PreviewFetch, AnEndlessRedirectBodyIsCutShort) {
  Site site;
  site.routes["/page"] = html("<title>Page</title>");
  Reply moved = redirect("/page");
  moved.endless = true;
  moved.body = std::string(64 * 1024, 'r');
  site.routes["/moved"] = moved;
  auto card = preview::fetch_link_preview(site.url("news.test.example", "/moved"), site.client());
  // No card comes back from this redirect, although /page on its own would give one.
  EXPECT_FALSE(card);
  // Whatever the kernel buffers on the way, nowhere near 8 seconds of reading.
  EXPECT_LE(site.server->body_bytes_sent(), preview::REDIRECT_BODY_LIMIT + (16u << 20));
}

TEST(PreviewFetch, TrustsTheRootsSslCertFileNames) {
  Site site;
  site.routes["/a"] = html("<title>Rooted</title>");
  for (bool trusted : {true, false}) {
    // Each pass first sets SSL_CERT_FILE to the test CA, then passes nullptr for it. The client is
    // built without its own CA file, so only the first pass can verify the server.
    pilsar::test::ScopedEnv env("SSL_CERT_FILE", trusted ? site.ca.ca_file.c_str() : nullptr);
    auto card = preview::fetch_link_preview(site.url("news.test.example", "/a"), site.client(true, false));
    EXPECT_EQ(card.has_value(), trusted);
  }
}
