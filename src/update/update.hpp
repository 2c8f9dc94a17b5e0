#pragma once
// Self-update: the signed manifest check, the verified download and the
// replacement of the running AppImage.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pilsar::update {

inline constexpr std::string_view CURRENT_VERSION = "0.3.10";

struct InstallKind {
  struct Msi {};
  struct AppImage {
    std::string path;
  };
  struct Manual {};
  std::variant<Msi, AppImage, Manual> value = Manual{};

  const char* platform_key() const;  // nullptr for Manual
  bool operator==(const InstallKind&) const = default;
};
inline bool operator==(const InstallKind::Msi&, const InstallKind::Msi&) { return true; }
inline bool operator==(const InstallKind::Manual&, const InstallKind::Manual&) { return true; }
inline bool operator==(const InstallKind::AppImage& a, const InstallKind::AppImage& b) { return a.path == b.path; }

struct Package {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const Package&) const = default;
};

struct Manifest {
  std::string version;
  std::map<std::string, Package> files;
};

struct AvailableUpdate {
  std::string version;
  std::optional<Package> package;
};

struct DownloadedUpdate {
  std::string version;
  std::filesystem::path path;
  Package package;
};

// What one check found: no update, an update, or a failure text.
struct NoUpdate {};
using CheckOutcome = std::variant<NoUpdate, AvailableUpdate, std::string>;

using PublicKey = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
// Fetches a whole body or answers the failure's description.
using FetchBytes = std::function<std::expected<Bytes, std::string>(const std::string& url)>;

// The release key built into the program; absent when the build named none.
std::optional<PublicKey> release_key();
// The manifest address: PILSAR_UPDATE_URL when set (even empty), else the built-in one.
std::string manifest_url();

std::vector<std::uint64_t> parse_version(std::string_view text);
// Whether `version` is strictly newer than this program.
bool is_newer(std::string_view version);

std::expected<Manifest, std::string> read_manifest(std::span<const std::uint8_t> bytes);
// Steps after both files were fetched: decode and check the signature, then read
// the manifest and pick the package for `kind`.
CheckOutcome evaluate_manifest(std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> signature,
                               const InstallKind& kind, const PublicKey& key);
// The whole check with a caller-provided fetcher.
CheckOutcome check_for_update(const FetchBytes& fetch, const std::string& url, const InstallKind& kind,
                              const std::optional<PublicKey>& key);

InstallKind detect_install_kind();

// File name of a package inside the download directory.
std::string download_file_name(std::string_view url);
// The image path with its extension replaced by `ext` ("new" or "old").
std::filesystem::path side_path(const std::filesystem::path& image, std::string_view ext);

// Collects a package body piece by piece against its announced size and digest.
class DownloadBuffer {
 public:
  explicit DownloadBuffer(const Package& package);
  // Fails with "the update is bigger than announced" once more bytes than announced arrived.
  std::expected<void, std::string> append(std::span<const std::uint8_t> piece);
  // Fails with "the downloaded update doesn't match its signed checksum".
  std::expected<Bytes, std::string> finish() &&;

 private:
  Package package_;
  Bytes bytes_;
};

// Writes verified bytes through "{}.part" into `dir` and returns the final path.
std::expected<std::filesystem::path, std::string> store_download(const std::filesystem::path& dir,
                                                                 std::string_view url,
                                                                 std::span<const std::uint8_t> bytes);

std::expected<void, std::string> apply_update(const std::filesystem::path& downloaded, const InstallKind& kind);

// Start-up clean-up: the download directory and, for an AppImage, its ".old" image.
void remove_update_leftovers(const std::filesystem::path& cache_dir, const InstallKind& kind);

}  // namespace pilsar::update

namespace pilsar::http {
class Client;
}

namespace pilsar::update {

inline constexpr const char* UPDATE_USER_AGENT = "pilsar/0.3.10";

// The one HTTP client of the update path, made on first use and shared.
// Tests may hand in their own before the first use.
const http::Client& update_http_client();
void set_update_http_client_for_tests(const http::Client& client);

// The most a manifest or its signature may hold: both are read into memory
// before anything vouches for them.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

// One GET; a 400..599 reply is an error carrying its status, and so is a body
// longer than MAX_MANIFEST_BYTES.
std::expected<Bytes, std::string> fetch_bytes(const std::string& url);

// The update check: PILSAR_UPDATE_URL or the built-in address, its ".sig",
// the built-in release key.
CheckOutcome check_for_update_task(const InstallKind& kind);

// Downloads the package into "updates" under the cache directory and checks it.
std::expected<DownloadedUpdate, std::string> download_update_task(const std::string& version, const Package& package,
                                                                 const std::filesystem::path& cache_dir);

}  // namespace pilsar::update
