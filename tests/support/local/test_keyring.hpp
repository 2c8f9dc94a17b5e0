#pragma once
// Locks and unlocks the test keyring daemon's default collection (run inside
// tests/support/secret-service.sh, whose keyring password is "pilsar-test").
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace pilsar::test {

// Calls a method of the keyring daemon; null (with the error on stderr) when it fails.
// One connection for the process: a session opened on it lives as long as it does.
inline GVariant* call_keyring_daemon(const char* path, const char* interface, const char* method, GVariant* args) {
  GError* err = nullptr;
  static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "session bus: %s\n", err ? err->message : "none");
    if (err) g_error_free(err);
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!reply) {
    std::fprintf(stderr, "%s: %s\n", method, err->message);
    g_error_free(err);
  }
  return reply;
}

// The default collection's object path; empty when the daemon does not say.
inline std::string default_keyring_collection() {
  GVariant* reply = call_keyring_daemon("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                        g_variant_new("(s)", "default"));
  if (!reply) return {};
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out{path};
  g_variant_unref(reply);
  return out;
}

// Locks the default collection, as the desktop does when the screen locks: reading a
// locked item makes the daemon ask a prompter.
inline bool lock_test_keyring() {
  const std::string collection = default_keyring_collection();
  if (collection.empty()) return false;
  const char* paths[] = {collection.c_str()};
  GVariant* reply = call_keyring_daemon("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                        g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Unlocks it with the test keyring's password (the daemon's own unlock call, which
// needs no prompt).
inline bool unlock_test_keyring() {
  const std::string collection = default_keyring_collection();
  if (collection.empty()) return false;
  GVariant* opened = call_keyring_daemon("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                         g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (!opened) return false;
  const gchar* session = nullptr;
  GVariant* ignored = nullptr;
  g_variant_get(opened, "(v&o)", &ignored, &session);
  static const char password[] = "pilsar-test";
  GVariant* master = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof password - 1, 1),
                                   "text/plain");
  GVariant* reply =
      call_keyring_daemon("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                          "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), master));
  g_variant_unref(ignored);
  g_variant_unref(opened);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace pilsar::test
