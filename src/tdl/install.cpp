#include "tdl/install.h"

#include <fcntl.h>
#include <glob.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/db/journal.h"
#include "support/gocompat.h"
#include "support/os.h"
#include "tdl/client.h"
#include "platform/folders.h"

// The embedded engine, generated at build time by embedgen (see CMakeLists.txt).
namespace ferry::tdl::embedded {
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  unsigned long size;
};
extern const EmbeddedFile kFiles[];
extern const unsigned long kFileCount;
}  // namespace ferry::tdl::embedded

namespace ferry::tdl {
using json = nlohmann::json;

namespace {

#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "amd64";
#endif

bool mkdirAll(const std::string& dir) {
  if (dir.empty()) return false;
  std::string cur;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    if (!cur.empty() && cur != ".") {
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    i = slash + 1;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularNonEmpty(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

std::string baseName(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Lexically cleaned path (Go's filepath.Clean for the forms used here).
std::string cleanPath(const std::string& p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  std::stringstream ss(p);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back("..");
      continue;
    }
    parts.push_back(part);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

void journal(const std::string& level, const std::string& key, const std::string& source,
             const json& args = json::object()) {
  ignoreErr(database::AppendLogI18n(level, key, args, source),
            "a journal entry that cannot be stored has nowhere else to go");
}

std::string selfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string_view embeddedStream() {
  for (unsigned long i = 0; i < embedded::kFileCount; ++i)
    if (embedded::kFiles[i].data && embedded::kFiles[i].size > 0)
      return {reinterpret_cast<const char*>(embedded::kFiles[i].data), embedded::kFiles[i].size};
  return {};
}

}  // namespace

std::string userTDLInstallDir() {
  std::string base = platform::appSupportDir();
  if (base.empty()) base = "./.local/share";
  return base + "/Ferry/bin";
}

InstallSource defaultInstallSource() { return {selfExecutable(), embeddedStream(), userTDLInstallDir()}; }

std::vector<std::string> userTDLCandidates(const std::string& dir) {
  struct Entry {
    std::string path;
    bool ok;
    int64_t mtime;
  };
  std::vector<Entry> es;
  for (auto& p : globPaths(dir + "/tdl-*")) {
    struct stat st {};
    bool ok = ::stat(p.c_str(), &st) == 0;
    es.push_back({p, ok, ok ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0});
  }
  std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) {
    if (a.ok && b.ok && a.mtime != b.mtime) return a.mtime > b.mtime;
    if (!a.ok || !b.ok || a.mtime == b.mtime) return a.path > b.path;
    return false;
  });
  std::vector<std::string> out;
  for (auto& e : es) out.push_back(e.path);
  out.push_back(dir + "/tdl");
  return out;
}

std::string appTDLInstallDir(const std::string& executable) {
  std::string exeDir = executable.substr(0, executable.rfind('/') == std::string::npos ? 0 : executable.rfind('/'));
  if (exeDir.empty()) exeDir = ".";
  return cleanPath(exeDir + "/../Resources");
}

std::vector<std::string> appTDLCandidates(const std::string& executable) {
  if (executable.empty()) return {};
  return {cleanPath(appTDLInstallDir(executable) + "/tdl")};
}

std::string embeddedTDLName(std::string_view embedded) {
  if (embedded.empty()) return "";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(embedded.data()), embedded.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out = "tdl-";
  for (int i = 0; i < 6; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

std::string currentBinaryFingerprint(const std::string& executable) {
  struct stat st {};
  if (executable.empty() || ::stat(executable.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::to_string(static_cast<int64_t>(st.st_size)) + "-" + std::to_string(ns);
}

Err copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return gocompat::errnoError("open " + src, errno);
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return gocompat::errnoError("open " + dst, e);
  }
  Err err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = gocompat::errnoError("read " + src, errno);
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = gocompat::errnoError("write " + dst, errno);
        break;
      }
      off += w;
    }
    if (err) break;
  }
  if (!err && ::fsync(out) != 0) err = gocompat::errnoError("sync " + dst, errno);
  ::close(in);
  ::close(out);
  return err;
}

void cleanupOldEmbeddedTDL(const std::string& dir, const std::string& keep) {
  for (const char* pat : {"/tdl-*", "/.tdl-install-*"}) {
    for (auto& p : globPaths(dir + pat)) {
      if (p == keep) continue;
      if (::unlink(p.c_str()) == 0) logTDL("info", "removed old embedded kernel: " + p);
    }
  }
}

std::string installEmbeddedTDL(const std::string& dir, std::string_view data) {
  std::string name = embeddedTDLName(data);
  if (data.empty() || name.empty()) return "";
  logTDL("info", "embedded kernel detected (gzip) size=" + std::to_string(data.size()) + " bytes");
  mkdirAll(dir);
  std::string target = dir + "/" + name;
  if (isRegularNonEmpty(target)) {
    cleanupOldEmbeddedTDL(dir, target);
    return target;
  }
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    logTDL("error", "open embedded kernel gzip failed: " + std::string(zs.msg ? zs.msg : "zlib init failed"));
    return "";
  }
  std::string tmp = dir + "/.tdl-install-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    logTDL("error", "create embedded kernel file failed: " + errText(gocompat::errnoError("open " + tmp, errno)));
    inflateEnd(&zs);
    return "";
  }
  auto fail = [&](const std::string& logLine) {
    if (!logLine.empty()) logTDL("error", logLine);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    inflateEnd(&zs);
    return std::string();
  };
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::vector<unsigned char> buf(1 << 16);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "gzip: invalid data");
      return fail(std::string("write embedded kernel failed: ") + (rc == Z_BUF_ERROR ? "unexpected EOF" : why));
    }
    size_t have = buf.size() - zs.avail_out;
    size_t off = 0;
    while (off < have) {
      ssize_t w = ::write(fd, buf.data() + off, have - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("write embedded kernel failed: " + errText(gocompat::errnoError("write " + tmp, errno)));
      off += static_cast<size_t>(w);
    }
    if (rc == Z_OK && zs.avail_in == 0 && have == 0) return fail("write embedded kernel failed: unexpected EOF");
  }
  if (::fsync(fd) != 0) return fail("");
  ::close(fd);
  fd = -1;
  ::chmod(tmp.c_str(), 0755);
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail("install embedded kernel failed: " + errText(gocompat::errnoError("rename " + tmp, errno)));
  inflateEnd(&zs);
  ::chmod(target.c_str(), 0755);
  cleanupOldEmbeddedTDL(dir, target);
  logTDL("info", "installed embedded kernel to " + target);
  return target;
}

void ensureLatestTDL(const InstallSource& src) {
  const std::string& dir = src.dir;
  std::string name = embeddedTDLName(src.embedded);
  std::string expected = currentBinaryFingerprint(src.executable);
  if (!name.empty()) expected += ":" + name;
  std::string fpPath = dir + "/.client_fingerprint";
  if (!expected.empty()) {
    std::ifstream in(fpPath);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // A matching fingerprint counts only while the engine it describes is still there.
      if (gocompat::trimSpace(ss.str()) == expected && (name.empty() || isRegularNonEmpty(dir + "/" + name))) return;
    }
  }
  bool installed = false;
  if (!name.empty()) {
    std::string p = installEmbeddedTDL(dir, src.embedded);
    if (!p.empty()) {
      ::chmod(p.c_str(), 0755);
      installed = true;
    }
  } else {
    for (auto& cand : appTDLCandidates(src.executable)) {
      struct stat st {};
      if (::stat(cand.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      mkdirAll(dir);
      std::string dst = dir + "/" + baseName(cand);
      if (!copyFile(cand, dst)) {
        ::chmod(dst.c_str(), 0755);
        installed = true;
      }
    }
  }
  // The fingerprint records a successful install only, so that a failed one is retried.
  if (!expected.empty() && installed) {
    mkdirAll(dir);
    int fd = ::open(fpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t w = ::write(fd, expected.data(), expected.size());
      (void)w;
      ::close(fd);
    }
  }
}

std::string findTDLPath(const InstallSource& src) {
  journal("debug", "tdl_detection_start", "tdl", {{"os", "linux"}, {"arch", kArch}});
  for (auto& c : userTDLCandidates(src.dir)) {
    if (exists(c)) {
      ::chmod(c.c_str(), 0755);
      journal("debug", "tdl_detection_use_user", "tdl");
      return c;
    }
  }
  for (auto& cand : appTDLCandidates(src.executable)) {
    if (!exists(cand)) continue;
    mkdirAll(src.dir);
    std::string dst = src.dir + "/" + baseName(cand);
    if (!copyFile(cand, dst)) {
      ::chmod(dst.c_str(), 0755);
      journal("debug", "tdl_detection_relocated_user", "tdl");
      return dst;
    }
    journal("debug", "tdl_detection_use_app", "tdl");
    ::chmod(cand.c_str(), 0755);
    return cand;
  }
  journal("debug", "tdl_detection_not_found", "tdl");
  return "";
}

}  // namespace ferry::tdl
