/*
 * Installs and locates the engine executable. An embedded gzip engine is named by a hash of its
 * compressed bytes. It is unpacked into a temporary file in the install folder while being hashed,
 * checked against the unpacked SHA-256 and renamed into place. An existing file is kept only when
 * engineIntact finds it to be a regular 0755 file of this user with that hash. ensureLatestTDL
 * does this at start-up, or copies the bundle's engine when none is embedded, and EngineGuard
 * compares one lstat stamp before each run and reinstalls when it differs.
 */
#include "tdl/install.h"

#include <fcntl.h>
#include <glob.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "core/db/journal.h"
#include "support/gocompat.h"
#include "support/os.h"
#include "tdl/client.h"
#include "platform/folders.h"

// The embedded engine, generated at build time by embedgen (see CMakeLists.txt).
namespace ferry::tdl::embedded {
// One entry of the build's table; embeddedIndex treats an entry with null data or zero size as
// absent.
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  unsigned long size;
};
extern const EmbeddedFile kFiles[];
extern const unsigned long kFileCount;
extern const char* const kUnpackedSha256[];  // of each file before compression, in the order of kFiles
}  // namespace ferry::tdl::embedded

namespace ferry::tdl {
using json = nlohmann::json;

namespace {

#if defined(__aarch64__)
// Used only in the detection journal entry.
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "amd64";
#endif

// Creates each prefix in turn, like mkdir -p: for "/a/b" it tries "/a", then "/a/b", skipping the
// empty prefix before the leading slash. EEXIST is accepted, so the final stat decides: true only
// when dir ends up a directory.
bool mkdirAll(const std::string& dir) {
  if (dir.empty()) return false;
  std::string cur;
  size_t i = 0;
  // The `<=` lets a last segment without a trailing slash be handled: for "a/b" the second round
  // finds no slash and uses the whole string.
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

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// No match or a glob error gives an empty list; globfree runs in both cases because glob may have
// filled g in part.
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
      // Pops the previous part unless that part is itself an unresolved "..".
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

// One byte of buf is left spare. A failed readlink gives "", which later leaves both the
// fingerprint and the bundle candidate empty.
std::string selfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The index of the embedded engine in kFiles; -1 when the build carries none.
long embeddedIndex() {
  // The first entry that carries data wins.
  for (unsigned long i = 0; i < embedded::kFileCount; ++i)
    if (embedded::kFiles[i].data && embedded::kFiles[i].size > 0) return static_cast<long>(i);
  return -1;
}

// Each byte becomes two lowercase hex digits, high nibble first: 0xA5 gives "a5".
std::string hexOf(const unsigned char* d, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// SHA-256 over bytes handed in piece by piece.
class Sha256 {
 public:
  // ok_ is false when the context cannot be allocated or initialised; update then does nothing and
  // hex returns "".
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  // Once a step fails, ok_ stays false and the short-circuit skips every later update.
  void update(const void* p, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), p, n); }
  // "" when the digest could not be made.
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || !EVP_DigestFinal_ex(ctx_.get(), d, &n)) return "";
    return hexOf(d, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool ok_ = false;
};

// Unpacks a gzip stream piece by piece into `sink`; the error text ("" on success) says what failed.
std::string inflateInto(std::string_view gz, const std::function<std::string(const unsigned char*, size_t)>& sink) {
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib expect a gzip header and trailer rather than a raw
  // zlib stream.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::string("open: ") + (zs.msg ? zs.msg : "zlib init failed");
  std::string why;
  // zlib's next_in is not const, but inflate only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::vector<unsigned char> buf(1 << 16);
  int rc = Z_OK;
  // Each round fills the 64 KiB buffer at most once and passes what was produced to sink; a
  // non-empty string from sink ends the loop.
  while (rc != Z_STREAM_END && why.empty()) {
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR means inflate could make no progress, which here means the input ran out
      // before the stream ended.
      why = rc == Z_BUF_ERROR ? "unexpected EOF" : (zs.msg ? zs.msg : "gzip: invalid data");
      break;
    }
    size_t have = buf.size() - zs.avail_out;
    if (have > 0) why = sink(buf.data(), have);
    // Z_OK with no input left and no output produced means the stream stopped before its trailer;
    // without this check the loop would never end.
    if (why.empty() && rc == Z_OK && zs.avail_in == 0 && have == 0) why = "unexpected EOF";
  }
  inflateEnd(&zs);
  return why;
}

// Example: 2 s and 5 ns give 2000000005.
int64_t nanosOf(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

FileStamp stampOf(const struct stat& st) {
  // Aggregate initialisation: the order must follow FileStamp's member order.
  return {st.st_dev, st.st_ino, st.st_size, nanosOf(st.st_mtim), nanosOf(st.st_ctim), st.st_mode, st.st_uid};
}

// Mode 0755 unless it already is (a chmod moves the change time the guard compares).
void makeExecutable(const std::string& p) {
  struct stat st {};
  // The 07777 mask includes the setuid, setgid and sticky bits, so a file at 04755 is still
  // changed. A failing chmod goes unreported.
  if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 07777) == 0755) return;
  ::chmod(p.c_str(), 0755);
}

// Short writes continue from where they stopped and EINTR is retried; any other error returns
// false with errno left for the caller to report.
bool writeAll(int fd, const unsigned char* p, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, p + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

void writeFingerprint(const std::string& dir, const std::string& text) {
  std::string path = dir + "/.client_fingerprint";
  // O_NOFOLLOW refuses a symbolic link at this name. A file that cannot be opened is skipped
  // silently, because the fingerprint only records an install.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  if (!writeAll(fd, reinterpret_cast<const unsigned char*>(text.data()), text.size()))
    logTDL("warning", "write " + path + " failed: " + std::strerror(errno));
  ::close(fd);
}

}  // namespace

std::string userTDLInstallDir() { return platform::engineInstallDir(); }

InstallSource defaultInstallSource() {
  InstallSource src{selfExecutable(), {}, userTDLInstallDir(), ""};
  long i = embeddedIndex();
  if (i < 0) return src;
  src.embedded = {reinterpret_cast<const char*>(embedded::kFiles[i].data), embedded::kFiles[i].size};
  // Without a listed hash contentSha256 stays "", and the installer then hashes the stream itself.
  if (embedded::kUnpackedSha256[i]) src.contentSha256 = embedded::kUnpackedSha256[i];
  return src;
}

// Lists tdl-* files newest first by modification time. When either file could not be examined, or
// both have the same time, the path decides in descending order. The plain "tdl" is always
// appended last even if it is missing, and findTDLPath tests each path for existence.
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
  // Example: "/opt/ferry/bin/ferry" gives "/opt/ferry/Resources". A bare name without a slash uses
  // ".", which cleans to "../Resources".
  std::string exeDir = executable.substr(0, executable.rfind('/') == std::string::npos ? 0 : executable.rfind('/'));
  if (exeDir.empty()) exeDir = ".";
  return cleanPath(exeDir + "/../Resources");
}

std::vector<std::string> appTDLCandidates(const std::string& executable) {
  // Without a known executable there is no bundle candidate.
  if (executable.empty()) return {};
  return {cleanPath(appTDLInstallDir(executable) + "/tdl")};
}

std::string embeddedTDLName(std::string_view embedded) {
  if (embedded.empty()) return "";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(embedded.data()), embedded.size(), d);
  // Only the first 6 digest bytes are kept, giving 12 hex digits. Because the name depends on the
  // compressed bytes, another build gets another name, and cleanup then removes the previous file.
  return "tdl-" + hexOf(d, 6);
}

std::string currentBinaryFingerprint(const std::string& executable) {
  struct stat st {};
  if (executable.empty() || ::stat(executable.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  // Example: 1048576 bytes modified at 1.5 s after the epoch give "1048576-1500000000".
  return std::to_string(static_cast<int64_t>(st.st_size)) + "-" + std::to_string(nanosOf(st.st_mtim));
}

std::string unpackedSha256(std::string_view embedded) {
  if (embedded.empty()) return "";
  Sha256 sha;
  // The sink never fails, so "" comes only from a stream that does not unpack or a digest that
  // cannot be made.
  std::string why = inflateInto(embedded, [&](const unsigned char* p, size_t n) {
    sha.update(p, n);
    return std::string();
  });
  return why.empty() ? sha.hex() : "";
}

bool fileStamp(const std::string& path, FileStamp* out) {
  struct stat st {};
  // lstat: a symbolic link at the engine's name is stamped itself, so it never matches the stamp
  // of the installed regular file.
  if (::lstat(path.c_str(), &st) != 0) return false;
  *out = stampOf(st);
  return true;
}

bool engineIntact(const std::string& path, const std::string& sha256Hex, FileStamp* stamp) {
  // Without an expected hash nothing can be confirmed, so the file counts as not intact and is
  // installed again.
  if (sha256Hex.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // Every test uses fstat on the open descriptor, so the file tested is the file that is then
  // hashed. O_NOFOLLOW already failed the open for a link.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0755;
  Sha256 sha;
  // The 1 MiB buffer is allocated only when the file passed the tests.
  std::vector<unsigned char> buf(ok ? 1 << 20 : 0);
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file and ends reading as success; any other error fails the check.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    sha.update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok || sha.hex() != sha256Hex) return false;
  // The stamp comes from the fstat taken before reading, so it describes the file that was hashed.
  if (stamp) *stamp = stampOf(st);
  return true;
}

// Success is a null Err, which is why callers test `!copyFile(...)`. dst is created with 0666
// (less the umask) and truncated, and the first error is returned.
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
    if (!writeAll(out, reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(n))) {
      err = gocompat::errnoError("write " + dst, errno);
      break;
    }
  }
  // fsync runs only after a full copy, so the data is on disk before the caller uses it.
  if (!err && ::fsync(out) != 0) err = gocompat::errnoError("sync " + dst, errno);
  ::close(in);
  ::close(out);
  return err;
}

void cleanupOldEmbeddedTDL(const std::string& dir, const std::string& keep) {
  // Removes every tdl-* file and every leftover .tdl-install-* file except keep; a file that
  // cannot be unlinked is passed over without a message.
  for (const char* pat : {"/tdl-*", "/.tdl-install-*"}) {
    for (auto& p : globPaths(dir + pat)) {
      if (p == keep) continue;
      if (::unlink(p.c_str()) == 0) logTDL("info", "removed old embedded kernel: " + p);
    }
  }
}

namespace {

// Unpacks the engine into a fresh temporary file of U and moves it to target in one rename. The
// content is hashed on the way and must match sha256Hex (when known). "" on success, else the
// console line that says why.
std::string unpackEngine(const std::string& dir, std::string_view data, const std::string& sha256Hex,
                         const std::string& target) {
  // mkostemp replaces XXXXXX in place with a unique suffix and creates the file with mode 0600.
  // The leading dot keeps it out of the tdl-* pattern, while cleanup's second pattern still finds
  // leftovers.
  std::string tmp = dir + "/.tdl-install-XXXXXX";
  // Close-on-exec: an engine started meanwhile must not hold the file open for writing, or the
  // next exec of it would fail as "text file busy".
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return "create embedded kernel file failed: " + errText(gocompat::errnoError("open " + tmp, errno));
  Sha256 sha;
  std::string why = inflateInto(data, [&](const unsigned char* p, size_t n) {
    sha.update(p, n);
    return writeAll(fd, p, n) ? std::string() : errText(gocompat::errnoError("write " + tmp, errno));
  });
  std::string line;
  // The checks run in order: stream errors, then the checksum, then fsync and fchmod. Mode 0755 is
  // set only on confirmed content, so engineIntact's mode test passes only for a finished file.
  if (!why.empty()) {
    line = "write embedded kernel failed: " + why;
  } else if (!sha256Hex.empty() && sha.hex() != sha256Hex) {
    line = "write embedded kernel failed: the unpacked engine does not match its checksum";
  } else if (::fsync(fd) != 0 || ::fchmod(fd, 0755) != 0) {
    line = "write embedded kernel failed: " + errText(gocompat::errnoError("sync " + tmp, errno));
  }
  ::close(fd);
  // A rename within one folder replaces target in a single step, so a reader sees either the old
  // file or the complete new one.
  if (line.empty() && ::rename(tmp.c_str(), target.c_str()) != 0)
    line = "install embedded kernel failed: " + errText(gocompat::errnoError("rename " + tmp, errno));
  // After any failure the temporary file is removed, and nothing half-written remains.
  if (!line.empty()) ::unlink(tmp.c_str());
  return line;
}

}  // namespace

// Returns the target path, or "" when there is no data or the install failed.
std::string installEmbeddedTDL(const std::string& dir, std::string_view data, const std::string& sha256In,
                               InstalledEngine* installed) {
  std::string name = embeddedTDLName(data);
  if (data.empty() || name.empty()) return "";
  logTDL("info", "embedded kernel detected (gzip) size=" + std::to_string(data.size()) + " bytes");
  // The result is not checked; a missing folder surfaces as a failing mkostemp.
  mkdirAll(dir);
  // Without a given hash the whole stream is unpacked once just to hash it.
  std::string sha = sha256In.empty() ? unpackedSha256(data) : sha256In;
  std::string target = dir + "/" + name;
  InstalledEngine result{target, {}};
  if (engineIntact(target, sha, &result.stamp)) {
    cleanupOldEmbeddedTDL(dir, target);
    if (installed) *installed = result;
    return target;
  }
  // A damaged engine never runs: it goes before the new one is unpacked, which may fail.
  FileStamp there;
  // lstat also finds a dangling link or a folder, and both are removed before unpacking.
  if (fileStamp(target, &there)) {
    logTDL("warning",
           "installed engine is damaged, missing its rights or not this user's; installing it again: " + target);
    // Whatever stands under the engine's name goes, a folder too (U is this user's alone).
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    if (ec) logTDL("error", "remove damaged kernel failed: remove " + target + ": " + ec.message());
  }
  if (std::string line = unpackEngine(dir, data, sha, target); !line.empty()) {
    logTDL("error", line);
    return "";
  }
  // Takes the stamp of the file just renamed into place; if it cannot be read, the install reports
  // "" as though it had failed.
  if (!fileStamp(target, &result.stamp)) return "";
  cleanupOldEmbeddedTDL(dir, target);
  logTDL("info", "installed embedded kernel to " + target);
  if (installed) *installed = result;
  return target;
}

InstalledEngine ensureLatestTDL(const InstallSource& src) {
  const std::string& dir = src.dir;
  std::string name = embeddedTDLName(src.embedded);
  std::string expected = currentBinaryFingerprint(src.executable);
  // Example: "1048576-1500000000:tdl-" followed by the name's 12 hex digits.
  if (!name.empty()) expected += ":" + name;
  InstalledEngine out;
  bool installed = false;
  if (!name.empty()) {
    // out is filled only on this path; with the bundle copy its path stays "".
    installed = !installEmbeddedTDL(dir, src.embedded, src.contentSha256, &out).empty();
  } else {
    // appTDLCandidates yields at most one path.
    for (auto& cand : appTDLCandidates(src.executable)) {
      struct stat st {};
      if (::stat(cand.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      mkdirAll(dir);
      std::string dst = dir + "/" + baseName(cand);
      if (!copyFile(cand, dst)) {
        makeExecutable(dst);
        installed = true;
      }
    }
  }
  // A record of what stands installed; the content check above decides, not this file.
  if (!expected.empty() && installed) writeFingerprint(dir, expected);
  return out;
}

EngineGuard::EngineGuard(InstallSource src, InstalledEngine installed)
    : src_(std::move(src)), installed_(std::move(installed)) {
  // Hashed once here, so beforeRun never needs to unpack the stream just to get the hash.
  if (src_.contentSha256.empty()) src_.contentSha256 = unpackedSha256(src_.embedded);
}

// The mutex makes concurrent callers wait for the first caller's repair; afterwards their lstat
// matches the refreshed stamp. If the repair fails, the old stamp stays and the next run checks
// again. installEmbeddedTDL keeps a file whose content is still intact, so a change such as a new
// modification time only refreshes the stamp.
void EngineGuard::beforeRun() {
  std::lock_guard<std::mutex> lock(mu_);
  FileStamp now;
  if (fileStamp(installed_.path, &now) && now == installed_.stamp) return;
  logTDL("warning", "the installed engine changed since it was checked: " + installed_.path);
  InstalledEngine again;
  if (!installEmbeddedTDL(src_.dir, src_.embedded, src_.contentSha256, &again).empty()) installed_.stamp = again.stamp;
}

// The first existing user candidate wins. Otherwise the bundle's engine is copied into the install
// folder and the copy is used, or, if the copy fails, the bundle file itself is used. Returns ""
// when neither exists.
std::string findTDLPath(const InstallSource& src) {
  journal("debug", "tdl_detection_start", "tdl", {{"os", "linux"}, {"arch", kArch}});
  for (auto& c : userTDLCandidates(src.dir)) {
    // exists uses stat, so a link to an existing file also counts.
    if (exists(c)) {
      makeExecutable(c);
      journal("debug", "tdl_detection_use_user", "tdl");
      return c;
    }
  }
  for (auto& cand : appTDLCandidates(src.executable)) {
    if (!exists(cand)) continue;
    mkdirAll(src.dir);
    std::string dst = src.dir + "/" + baseName(cand);
    if (!copyFile(cand, dst)) {
      makeExecutable(dst);
      journal("debug", "tdl_detection_relocated_user", "tdl");
      return dst;
    }
    journal("debug", "tdl_detection_use_app", "tdl");
    makeExecutable(cand);
    return cand;
  }
  journal("debug", "tdl_detection_not_found", "tdl");
  return "";
}

}  // namespace ferry::tdl
