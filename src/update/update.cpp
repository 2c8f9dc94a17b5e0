/*
 * Implements the self-update steps: checking a signed manifest, comparing versions, verifying
 * downloaded bytes, storing them and swapping the running AppImage. check_for_update fetches the
 * manifest and its ".sig". evaluate_manifest then verifies an Ed25519 signature over the raw
 * manifest bytes before any JSON is parsed, and picks the package for the install kind. A package
 * is collected through DownloadBuffer, written by store_download and installed by apply_update,
 * which renames the new image over the old one and starts it. remove_update_leftovers clears the
 * download directory and the ".old" image at start-up.
 */
#include "update/update.hpp"

#include "json/strict.hpp"

#include <pilsar/protocol/helpers.hpp>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

extern char** environ;

#ifndef PILSAR_UPDATE_URL_DEFAULT
#define PILSAR_UPDATE_URL_DEFAULT "https://updates.pilsar.example/client/latest.json"
#endif
#ifndef PILSAR_RELEASE_PUBLIC_KEY
#define PILSAR_RELEASE_PUBLIC_KEY ""
#endif

namespace pilsar::update {

namespace fs = std::filesystem;

// Msi and AppImage map to keys under the manifest's "files"; Manual has none, so evaluate_manifest
// then offers no package.
const char* InstallKind::platform_key() const {
  if (std::holds_alternative<Msi>(value)) return "windows-msi";
  if (std::holds_alternative<AppImage>(value)) return "linux-appimage";
  return nullptr;
}

namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Strips only the five ASCII whitespace bytes above, from both ends; whitespace inside the text
// stays.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return pilsar::protocol::base64_decode(text);
}

std::string sys_error(int err) { return std::generic_category().message(err); }

std::string chain(std::string_view context, std::string_view cause) {
  return std::string(context) + ": " + std::string(cause);
}

// Each of url, sha256 and size must appear exactly once. The strict document reports keys repeated
// in the source text, which the parsed json object alone would have merged.
std::expected<Package, std::string> read_package(const pilsar::json::StrictDocument& doc, const std::string& pointer,
                                                 const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: expected a package object at " + pointer);
  for (const char* k : {"url", "sha256", "size"}) {
    if (doc.repeated_in(v, k)) return std::unexpected(std::string("duplicate field `") + k + "`");
    if (!v.contains(k)) return std::unexpected(std::string("missing field `") + k + "`");
  }
  Package p;
  if (!v["url"].is_string()) return std::unexpected("invalid type: `url` must be a string");
  if (!v["sha256"].is_string()) return std::unexpected("invalid type: `sha256` must be a string");
  // Accepts a number stored either unsigned or as a non-negative signed integer, so the
  // get<std::uint64_t> below never receives a negative or fractional value.
  if (!v["size"].is_number_unsigned() && !(v["size"].is_number_integer() && v["size"].get<std::int64_t>() >= 0))
    return std::unexpected("invalid type: `size` must be an unsigned integer");
  p.url = v["url"].get<std::string>();
  p.sha256 = v["sha256"].get<std::string>();
  p.size = v["size"].get<std::uint64_t>();
  return p;
}

}  // namespace

// The key is decoded once, on the first call. Anything that is not base64 of exactly 32 bytes
// yields no key, and check_for_update then refuses every manifest.
std::optional<PublicKey> release_key() {
  static const std::optional<PublicKey> key = []() -> std::optional<PublicKey> {
    auto bytes = base64_decode(trim_ascii(PILSAR_RELEASE_PUBLIC_KEY));
    if (!bytes || bytes->size() != 32) return std::nullopt;
    PublicKey k{};
    std::copy(bytes->begin(), bytes->end(), k.begin());
    return k;
  }();
  return key;
}

// Checks well-formed UTF-8: sequences of 1–4 bytes, continuation bytes of the form 10xxxxxx, no
// overlong forms (min_for), nothing above U+10FFFF and no surrogates. Example: C0 80 decodes to 0,
// which is below 0x80, so it is refused.
static bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the string is invalid.
      if (i + k >= s.size()) return false;
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string manifest_url() {
  // An unset or non-UTF-8 variable falls back to the built-in address.
  if (const char* v = std::getenv("PILSAR_UPDATE_URL"); v != nullptr && valid_utf8(v)) return v;
  return PILSAR_UPDATE_URL_DEFAULT;
}

// Drops everything from the first '-', splits on '.', and turns each piece into a number. One
// leading '+' is allowed. A piece that is empty, not numeric or would overflow 64 bits becomes 0.
// Example: "1.2.3-rc1" gives {1, 2, 3}, and "1.x" gives {1, 0}.
std::vector<std::uint64_t> parse_version(std::string_view text) {
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) text = text.substr(0, dash);
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t value = 0;
    std::string_view digits = piece;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // value * 10 + d fits in 64 bits only when value ≤ (UINT64_MAX − d) / 10.
      if (value > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + d;
    }
    out.push_back(ok ? value : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool is_newer(std::string_view version) {
  return parse_version(version) > parse_version(CURRENT_VERSION);
}

// Needs an object with exactly one string "version" and one object "files". Each member of files
// is read as a package, and the first invalid one fails the whole manifest; other top-level fields
// are not looked at.
std::expected<Manifest, std::string> read_manifest(std::span<const std::uint8_t> bytes) {
  pilsar::json::StrictDocument doc;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!pilsar::json::parse_strict(text, doc, error)) return std::unexpected(error);
  const nlohmann::json& root = doc.root();
  if (!root.is_object()) return std::unexpected("invalid type: expected a manifest object");
  for (const char* k : {"version", "files"}) {
    if (doc.repeated_in(root, k)) return std::unexpected(std::string("duplicate field `") + k + "`");
    if (!root.contains(k)) return std::unexpected(std::string("missing field `") + k + "`");
  }
  if (!root["version"].is_string()) return std::unexpected("invalid type: `version` must be a string");
  if (!root["files"].is_object()) return std::unexpected("invalid type: `files` must be an object");
  Manifest m;
  m.version = root["version"].get<std::string>();
  // A platform key given twice keeps its last value: the document already holds that one.
  for (const auto& [key, value] : root["files"].items()) {
    // The entry's JSON pointer, with the key escaped as a pointer token, is only used in error
    // texts.
    auto package = read_package(doc, "/files/" + pilsar::json::pointer_token(key), value);
    if (!package) return std::unexpected(package.error());
    m.files[key] = std::move(*package);
  }
  return m;
}

// Verification runs over the exact fetched bytes, before parsing, so nothing from an unsigned
// document is read. An older or equal version gives NoUpdate. A newer one is reported even when
// the manifest has no file for this platform, with package left empty.
CheckOutcome evaluate_manifest(std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> signature,
                               const InstallKind& kind, const PublicKey& key) {
  const std::string_view sig_text(reinterpret_cast<const char*>(signature.data()), signature.size());
  auto sig = base64_decode(trim_ascii(sig_text));
  if (!sig) return chain("signature encoding", "invalid base64 text");
  if (sig->size() != crypto_sign_BYTES)
    return chain("signature length", "expected 64 bytes, got " + std::to_string(sig->size()));
  if (crypto_sign_verify_detached(sig->data(), manifest.data(), manifest.size(), key.data()) != 0)
    return std::string("the update manifest's signature doesn't match");
  auto m = read_manifest(manifest);
  if (!m) return chain("manifest", m.error());
  if (!is_newer(m->version)) return NoUpdate{};
  AvailableUpdate available{m->version, std::nullopt};
  if (const char* platform = kind.platform_key()) {
    if (auto it = m->files.find(platform); it != m->files.end()) available.package = it->second;
  }
  return available;
}

CheckOutcome check_for_update(const FetchBytes& fetch, const std::string& url, const InstallKind& kind,
                              const std::optional<PublicKey>& key) {
  // Both files are fetched before the key is looked at, so fetch failures are reported even by a
  // build without a key.
  auto manifest = fetch(url);
  if (!manifest) return chain("manifest", manifest.error());
  auto signature = fetch(url + ".sig");
  if (!signature) return chain("signature", signature.error());
  // A build without a release key trusts no manifest.
  if (!key) return std::string("the update manifest's signature doesn't match");
  return evaluate_manifest(*manifest, *signature, kind, *key);
}

// Returns Manual when the running executable's path cannot be read. Otherwise it returns an
// AppImage when APPIMAGE names a non-empty path, and Manual in every other case.
InstallKind detect_install_kind() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return InstallKind{InstallKind::Manual{}};
  const char* image = std::getenv("APPIMAGE");
  // An empty value names no file: treating it as an image would make the
  // start-up clean-up remove "./.old".
  if (image != nullptr && image[0] != '\0') return InstallKind{InstallKind::AppImage{image}};
  return InstallKind{InstallKind::Manual{}};
}

// Takes the text after the last '/': ".../client/pilsar.AppImage" gives "pilsar.AppImage", and an
// address ending in '/' gives "update".
std::string download_file_name(std::string_view url) {
  const auto slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.empty()) return "update";
  return std::string(name);
}

// Replaces the text after the last dot, so "pilsar.AppImage" with "new" gives "pilsar.new". A name
// with no dot, or whose last dot is its first character (".pilsar"), keeps its whole name and
// gains ".new".
fs::path side_path(const fs::path& image, std::string_view ext) {
  const std::string name = image.filename().string();
  const auto dot = name.rfind('.');
  std::string replaced;
  if (dot == std::string::npos || dot == 0) replaced = name + "." + std::string(ext);
  else replaced = name.substr(0, dot + 1) + std::string(ext);
  return image.parent_path() / replaced;
}

DownloadBuffer::DownloadBuffer(const Package& package) : package_(package) {
  // The announced size is trusted for the final check only: start small and
  // grow with what really arrives.
  bytes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(package.size, 1u << 20)));
}

// Bytes are appended before the check, so the error comes after an oversized piece is already
// held; the caller stops reading on it.
std::expected<void, std::string> DownloadBuffer::append(std::span<const std::uint8_t> piece) {
  bytes_.insert(bytes_.end(), piece.begin(), piece.end());
  if (bytes_.size() > package_.size) return std::unexpected("the update is bigger than announced");
  return {};
}

// Hashes the collected bytes, hex-encodes the digest and compares it with the manifest's sha256
// without regard to case. The length must also equal the announced size exactly, because append
// catches only too many bytes, not too few. On success the bytes are moved out, which is why
// finish needs an rvalue.
std::expected<Bytes, std::string> DownloadBuffer::finish() && {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes_.data(), bytes_.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest.data(), digest.size());
  const std::string_view got(hex, crypto_hash_sha256_BYTES * 2);
  const std::string& want = package_.sha256;
  const bool same = want.size() == got.size() &&
                    std::equal(got.begin(), got.end(), want.begin(), [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
  if (bytes_.size() != package_.size || !same)
    return std::unexpected("the downloaded update doesn't match its signed checksum");
  return std::move(bytes_);
}

namespace {

// Loops until every byte is written, retrying writes interrupted by a signal, then fsyncs so the
// data is on disk before the caller renames the file.
std::expected<void, std::string> write_file(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sys_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(sys_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(sys_error(errno));
  return {};
}

std::expected<void, std::string> copy_file_with_mode(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

// Writes to "<name>.part" and then renames it, so the final name only ever refers to a complete
// file; write_file truncates any earlier leftover ".part".
std::expected<fs::path, std::string> store_download(const fs::path& dir, std::string_view url,
                                                    std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string name = download_file_name(url);
  const fs::path final_path = dir / name;
  const fs::path part = dir / (name + ".part");
  if (auto w = write_file(part, bytes, 0644); !w) return std::unexpected(w.error());
  fs::rename(part, final_path, ec);
  if (ec) return std::unexpected(ec.message());
  return final_path;
}

// Only an AppImage install is replaced. The download is copied to the ".new" side path and made
// executable, and the current image is kept as ".old". The new file is then renamed over the image
// path and started with this process's environment; this function does not stop the current
// process.
std::expected<void, std::string> apply_update(const fs::path& downloaded, const InstallKind& kind) {
  if (std::holds_alternative<InstallKind::Msi>(kind.value)) return std::unexpected("MSI updates only exist on Windows");
  if (std::holds_alternative<InstallKind::Manual>(kind.value))
    return std::unexpected("this copy of pilsar is updated by hand");
  const fs::path image = std::get<InstallKind::AppImage>(kind.value).path;
  const fs::path next = side_path(image, "new");
  const fs::path old = side_path(image, "old");
  std::error_code ec;

  if (auto c = copy_file_with_mode(downloaded, next); !c) return std::unexpected(chain("couldn't write next to the AppImage", c.error()));
  fs::permissions(next, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return std::unexpected(ec.message());

  // Keep the previous image as ".old" while it is still in place, then swap the
  // new one in with a single rename, so the program never goes missing.
  fs::remove(old, ec);
  ec.clear();
  // A hard link keeps the old image without copying its bytes. If the link fails (for example
  // across file systems), a full copy is made instead.
  fs::create_hard_link(image, old, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(image, old, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // If this rename fails, the original image is still in place and ".old" also holds it.
  fs::rename(next, image, ec);
  if (ec) return std::unexpected(ec.message());

  pid_t pid = 0;
  const std::string program = image.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // The new image is started with only its own path as argument.
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(chain("couldn't start the new version", sys_error(rc)));
  return {};
}

// Errors are ignored, so paths that are already gone cause no failure.
void remove_update_leftovers(const fs::path& cache_dir, const InstallKind& kind) {
  std::error_code ec;
  fs::remove_all(cache_dir / "updates", ec);
  if (const auto* image = std::get_if<InstallKind::AppImage>(&kind.value)) fs::remove(side_path(image->path, "old"), ec);
}

}  // namespace pilsar::update
