/*
 * Makes a unique directory from a mkdtemp template under the system temporary directory and
 * removes it recursively when the object ends, ignoring errors; helpers write and read whole files
 * in binary. FakeBin makes such a directory the only PATH entry and restores the saved PATH
 * afterwards; program() writes a /bin/sh script there, executable by its owner.
 */
#pragma once
// A fresh directory under the system's temporary directory, removed afterwards.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pilsar::test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pilsar-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory of stand-in shell programs that is the whole PATH while it lives.
struct FakeBin {
  TempDir dir;
  // An unset PATH is saved as the empty string, so afterwards PATH is set to empty rather than
  // unset.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  FakeBin() { ::setenv("PATH", dir.path.c_str(), 1); }
  ~FakeBin() { ::setenv("PATH", old_path.c_str(), 1); }
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;
  void program(const std::string& name, const std::string& body) {
    write_text(dir.path / name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(dir.path / name, std::filesystem::perms::owner_all);
  }
};

}  // namespace pilsar::test
