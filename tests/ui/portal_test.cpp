// The file chooser through the desktop portal, against a stand-in portal on a
// private session bus (the test runs under dbus-run-session).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ui/platform.hpp"

namespace pilsar::ui {
namespace {

// Introspection data for a FileChooser interface with a single OpenFile method: two strings and an
// options dictionary in, an object path out.
const char* XML =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

// Serves the portal on the session bus from its own thread. It records what each OpenFile request
// asked for and answers with a Response signal carrying code and a fixed list of URIs.
struct FakePortal {
  // serve sets ready only after it has asked for the portal name, and the constructor waits for
  // that so pick_files never calls before the service is up. stop ends the serving loop.
  std::atomic<bool> ready{false}, stop{false};
  std::string title, filters;
  bool multiple = false;
  // The response code sent back. 0 is success, and the cancel test sets 1.
  std::uint32_t code = 0;
  std::thread thread;

  FakePortal() {
    thread = std::thread([this] { serve(); });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakePortal() {
    stop = true;
    thread.join();
  }

  static void call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar*,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const gchar *parent = nullptr, *title = nullptr;
    GVariant* opts = nullptr;
    // &s borrows the strings from params, while @a{sv} hands back a new reference to the options,
    // released at the end of the handler.
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &opts);
    self->title = title;
    // If the caller sends no handle_token, the request path ends in "t".
    const gchar* token = "t";
    g_variant_lookup(opts, "handle_token", "&s", &token);
    gboolean multiple = FALSE;
    g_variant_lookup(opts, "multiple", "b", &multiple);
    self->multiple = multiple;
    if (GVariant* f = g_variant_lookup_value(opts, "filters", nullptr)) {
      // The filters are kept in GVariant's printed text form, so the test compares them as one
      // string.
      gchar* printed = g_variant_print(f, FALSE);
      self->filters = printed;
      g_free(printed);
      g_variant_unref(f);
    }
    // The request path is built from the sender's unique name without its leading colon and with
    // dots made underscores, so ":1.42" becomes "1_42".
    std::string s = sender + 1;
    for (char& c : s)
      if (c == '.') c = '_';
    std::string path = "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
    // The method returns the request path first. The Response is then emitted on that path and
    // sent only to the caller.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // The last URI is not a file URI; the test expects it to be dropped.
    const gchar* uris[] = {"file:///tmp/a%20b.png", "file:///tmp/c.jpg", "https://example.org/x.png", nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    g_dbus_connection_emit_signal(conn, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", self->code, &results), nullptr);
    g_variant_unref(opts);
  }

  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The connection is made on this thread while ctx is its default context, so its messages are
    // dispatched by the loop below.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML, nullptr);
    GDBusInterfaceVTable vtable{call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // Asks to own the portal's well-known name with no flags. The reply is not checked.
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
    ready = true;
    while (!stop) {
      // Dispatches everything pending without blocking, then sleeps 2 ms, so a set stop flag is
      // seen promptly.
      while (g_main_context_iteration(ctx, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g_dbus_node_info_unref(info);
    g_object_unref(conn);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }
};

TEST(Portal, ChosenFilesComeBackAsLocalPaths) {
  FakePortal portal;
  FileDialog d;
  d.title = "Attach images";
  d.filter_name = "Images";
  d.patterns = {"*.png", "*.jpg"};
  auto files = pick_files(d);
  ASSERT_TRUE(files) << files.error();
  // the web address is not a local file and is dropped
  EXPECT_EQ(*files, (std::vector<std::string>{"/tmp/a b.png", "/tmp/c.jpg"}));
  EXPECT_EQ(portal.title, "Attach images");
  EXPECT_TRUE(portal.multiple);
  EXPECT_EQ(portal.filters, "[('Images', [(0, '*.png'), (0, '*.jpg')])]");
}

TEST(Portal, CancelGivesNoFiles) {
  FakePortal portal;
  // Set after the service is up but before the request, so the handler reads 1 when it answers.
  portal.code = 1;
  auto files = pick_files({});
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

}  // namespace
}  // namespace pilsar::ui
