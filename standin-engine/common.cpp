/*
 * Implements the shared helpers: parsers that turn durations, speeds and RFC 3339 times into
 * numbers, a JSON line builder, buffered standard output and small file-system wrappers. JsonLine
 * assembles one object in a string by appending escaped keys and values, and its finished text
 * goes to Out. Out is a single buffered writer for standard output whose flushes go through
 * writeAll. A failed write there calls requestStop, so a vanished reader stops the command the
 * same way a signal does. errLine flushes Out before writing to standard error so the two streams
 * keep their order, and paths are cleaned by text alone without touching the disk.
 */
#include "common.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tdlsim {

// Reads number-unit pairs in sequence and sums each number times its unit's millisecond factor,
// rounding once at the end; e.g. "1m30.5s" gives 60000 + 30500 = 90500. One leading sign applies
// to the whole text. A bare number other than "0" fails because its unit is empty. The unit is
// every non-digit, non-dot character up to the next number, so "1 m" fails on the unit " m".
std::optional<int64_t> parseDurationMs(std::string_view t) {
  std::string s = trim(t);
  if (s.empty()) return std::nullopt;
  if (s == "0") return 0;
  double total = 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (start == i) return std::nullopt;
    std::string number = s.substr(start, i - start);
    size_t us = i;
    while (i < s.size() && !isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') i++;
    std::string unit = s.substr(us, i - us);
    char* end = nullptr;
    double v = strtod(number.c_str(), &end);
    // strtod must consume the whole digit-and-dot run, so "1.2.3s" fails here rather than being
    // read as 1.2.
    if (!end || *end) return std::nullopt;
    double factor;
    if (unit == "ns")
      factor = 1e-6;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      factor = 1e-3;
    else if (unit == "ms")
      factor = 1;
    else if (unit == "s")
      factor = 1000;
    else if (unit == "m")
      factor = 60000;
    else if (unit == "h")
      factor = 3600000;
    else
      return std::nullopt;
    total += v * factor;
  }
  // Rounds to the nearest millisecond, so "400us" becomes 0 and "600us" becomes 1.
  int64_t ms = static_cast<int64_t>(std::llround(total));
  return neg ? -ms : ms;
}

std::string humanRate(double bps) {
  if (!(bps > 0)) return "";
  static const char* units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  int u = 0;
  while (bps >= 1024 && u < 3) {
    bps /= 1024;
    u++;
  }
  char b[64];
  snprintf(b, sizeof b, "%.2f %s", bps, units[u]);
  return b;
}

// Lower-cases first, so units match in any case; an optional "/s" suffix is dropped and spaces
// between number and unit are trimmed; e.g. "1.5 MB/s" becomes "1.5 mb", giving 1.5 * 1048576 =
// 1572864.
std::optional<double> parseSpeed(std::string_view text) {
  std::string s = lower(trim(text));
  // Empty text gives 0, the same as "unlimited".
  if (s.empty() || s == "unlimited" || s == "0") return 0.0;
  if (endsWith(s, "/s")) s.resize(s.size() - 2);
  size_t i = 0;
  while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
  if (i == 0) return std::nullopt;
  double v = strtod(s.substr(0, i).c_str(), nullptr);
  std::string unit = trim(s.substr(i));
  double f;
  if (unit.empty() || unit == "b")
    f = 1;
  else if (unit == "kb" || unit == "kib" || unit == "k")
    f = 1024;
  else if (unit == "mb" || unit == "mib" || unit == "m")
    f = 1024.0 * 1024;
  else if (unit == "gb" || unit == "gib" || unit == "g")
    f = 1024.0 * 1024 * 1024;
  else
    return std::nullopt;
  return v * f;
}

// Caches the formatted seconds per thread and appends three millisecond digits by hand; e.g.
// tv_nsec 45678901 gives ms 45, written as ".045", so the fraction keeps its leading zeros.
std::string nowStamp() {
  // The second part is formatted once per second; events come far more often.
  static thread_local time_t lastSec = -1;
  static thread_local char secText[32];
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != lastSec) {
    struct tm tmv;
    gmtime_r(&ts.tv_sec, &tmv);
    strftime(secText, sizeof secText, "%Y-%m-%dT%H:%M:%S", &tmv);
    lastSec = ts.tv_sec;
  }
  std::string r(secText);
  long ms = static_cast<long>(ts.tv_nsec / 1000000);
  r += '.';
  r += static_cast<char>('0' + ms / 100);
  r += static_cast<char>('0' + ms / 10 % 10);
  r += static_cast<char>('0' + ms % 10);
  r += 'Z';
  return r;
}

// Reads the date, then an optional time after T, t or a space (fraction digits are skipped), then
// an optional Z or signed hh:mm offset, and requires the text to end there. The offset is
// subtracted because local time minus offset is UTC: "10:00:00+02:00" gives 08:00 UTC. A date
// alone means midnight UTC.
std::optional<int64_t> parseRFC3339(std::string_view t) {
  std::string s = trim(t);
  int Y, M, D, h = 0, m = 0, sec = 0;
  int n = 0;
  if (sscanf(s.c_str(), "%4d-%2d-%2d%n", &Y, &M, &D, &n) != 3) return std::nullopt;
  size_t i = static_cast<size_t>(n);
  if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
    int k = 0;
    if (sscanf(s.c_str() + i + 1, "%2d:%2d:%2d%n", &h, &m, &sec, &k) != 3) return std::nullopt;
    i += 1 + static_cast<size_t>(k);
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) i++;
    }
  }
  int64_t offset = 0;
  if (i < s.size()) {
    if (s[i] == 'Z' || s[i] == 'z') {
      i++;
    } else if (s[i] == '+' || s[i] == '-') {
      int oh, om;
      if (sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
      offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
      // Steps over the sign and the five characters of hh:mm.
      i += 6;
    } else {
      return std::nullopt;
    }
  }
  if (i != s.size() || M < 1 || M > 12 || D < 1 || D > 31) return std::nullopt;
  struct tm tmv {};
  tmv.tm_year = Y - 1900;
  tmv.tm_mon = M - 1;
  tmv.tm_mday = D;
  tmv.tm_hour = h;
  tmv.tm_min = m;
  tmv.tm_sec = sec;
  return static_cast<int64_t>(timegm(&tmv)) - offset;
}

// Steady clock, unaffected by wall-clock changes; Out measures its 50 ms flush spacing with it.
int64_t monoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Zero or negative durations return at once; e.g. 1500 ms becomes 1 s plus 500000000 ns.
void sleepMs(int64_t ms) {
  if (ms <= 0) return;
  struct timespec ts {
    static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)
  };
  nanosleep(&ts, nullptr);  // a signal ends it early; callers look at their flags
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return std::string(s.substr(a, b - a));
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return r;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Keeps empty fields: "a,,b" gives three parts and "" gives one empty string, because reaching the
// end of the text closes a field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> r;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      r.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return r;
}

// Every character after an optional sign must be a digit before strtoll runs, so " 12", a bare "-"
// and "12x" fail; ERANGE turns values beyond int64 into nullopt instead of clamped limits.
std::optional<int64_t> parseInt(std::string_view t) {
  std::string s(t);
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i >= s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); k++)
    if (!isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  errno = 0;
  long long v = strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::string digitsOnly(std::string_view s) {
  std::string r;
  for (char c : s)
    if (isdigit(static_cast<unsigned char>(c))) r += c;
  return r;
}

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
static size_t utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // The lead byte fixes the sequence length and its payload bits; each continuation byte must
  // match 10xxxxxx and adds six more bits.
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms (a code point that would fit in fewer bytes), values above U+10FFFF and
  // UTF-16 surrogates; e.g. C0 80 decodes to 0 in two bytes and is rejected as overlong.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Bytes copied unchanged: printable ASCII except the quote and the backslash.
static inline bool plainJsonByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && plainJsonByte(static_cast<unsigned char>(s[run]))) run++;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
      i++;
    } else {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    }
  }
  out += '"';
}

// Decimal digits of v (v >= 0) appended.
static void appendUnsigned(std::string& out, uint64_t v) {
  char b[24];
  int n = 0;
  // Digits go into b least significant first and are then appended in reverse; the do-while writes
  // "0" for zero, and 24 bytes hold the 20 digits of the largest uint64_t.
  do {
    b[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += b[--n];
}

// Every line opens with the type and ts members, so keyOf can put a comma before each later key.
JsonLine::JsonLine(std::string_view type) {
  s_.reserve(256);
  s_ = "{\"type\":";
  appendJsonString(s_, type);
  s_ += ",\"ts\":\"";
  s_ += nowStamp();
  s_ += '"';
}
void JsonLine::keyOf(std::string_view key) {
  s_ += ',';
  appendJsonString(s_, key);
  s_ += ':';
}
JsonLine& JsonLine::str(std::string_view key, std::string_view value) {
  keyOf(key);
  appendJsonString(s_, value);
  return *this;
}
JsonLine& JsonLine::num(std::string_view key, int64_t value) {
  keyOf(key);
  if (value < 0) {
    s_ += '-';
    // Negating in unsigned arithmetic gives INT64_MIN its true magnitude, where a signed negation
    // would overflow.
    appendUnsigned(s_, static_cast<uint64_t>(0) - static_cast<uint64_t>(value));
  } else {
    appendUnsigned(s_, static_cast<uint64_t>(value));
  }
  return *this;
}
JsonLine& JsonLine::real(std::string_view key, double value) {
  keyOf(key);
  // Non-finite values and magnitudes of 1e15 or more become 0, which also keeps value * 100 within
  // int64 for llround.
  if (!std::isfinite(value) || std::fabs(value) >= 1e15) value = 0;
  // Two decimals, as "%.2f" writes them.
  int64_t cents = std::llround(value * 100.0);
  // e.g. -1.5 gives cents -150: the sign is written, then "1", ".", "5" and "0", so the result is
  // "-1.50".
  if (cents < 0) {
    s_ += '-';
    cents = -cents;
  }
  appendUnsigned(s_, static_cast<uint64_t>(cents / 100));
  s_ += '.';
  s_ += static_cast<char>('0' + (cents % 100) / 10);
  s_ += static_cast<char>('0' + cents % 10);
  return *this;
}
// The value is inserted without escaping, so json must already be valid JSON text.
JsonLine& JsonLine::raw(std::string_view key, std::string_view json) {
  keyOf(key);
  s_ += json;
  return *this;
}
// Appends the closing brace on every call, so it belongs once at the end of a line.
const std::string& JsonLine::done() {
  s_ += '}';
  return s_;
}

// Loops because write may take fewer bytes than asked, and retries when a signal interrupts it.
static void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The reader is gone (EPIPE: the program that started the engine ended): the command stops
      // as it does on SIGTERM.
      requestStop();
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// One process-wide instance, created on first use.
Out& Out::get() {
  static Out out;
  return out;
}
// Lines go out at once in eager mode (the default) or once 64 KiB have built up; otherwise
// maybeFlush or an explicit flush sends them.
void Out::line(std::string_view text) {
  buf_.append(text);
  buf_ += '\n';
  if (eager_ || buf_.size() >= 64 * 1024) flush();
}
// Flushes even when not eager, so text without a newline is visible at once.
void Out::text(std::string_view text) {
  buf_.append(text);
  flush();
}
// beforeFlush_ runs and lastFlush_ is reset even when the buffer is empty; maybeFlush measures its
// interval from that time.
void Out::flush() {
  if (beforeFlush_) beforeFlush_();
  if (!buf_.empty()) writeAll(1, buf_.data(), buf_.size());
  buf_.clear();
  lastFlush_ = monoMs();
}
// e.g. last flush at 1000: a call at 1049 waits, while one at 1050 writes.
void Out::maybeFlush(int64_t nowMs) {
  if (!buf_.empty() && nowMs - lastFlush_ >= 50) flush();
}

void errLine(std::string_view text) {
  Out::get().flush();
  std::string s(text);
  s += '\n';
  writeAll(2, s.data(), s.size());
}

// Each byte depends only on chat, msg and its absolute position base + i, so any span of a file
// can be regenerated alone and comes out the same every time; the top eight bits of each product
// become the byte.
void fillContent(int64_t chat, int64_t msg, uint64_t offset, unsigned char* buf, size_t n) {
  const uint64_t k = static_cast<uint64_t>(chat) * 1000003ULL + static_cast<uint64_t>(msg);
  uint64_t base = k + offset;
  for (size_t i = 0; i < n; i++) buf[i] = static_cast<unsigned char>(((base + i) * 0x9E3779B97F4A7C15ULL) >> 56);
}

// HOME wins when set and non-empty, then the password database entry, then ".".
std::string homeDir() {
  const char* h = getenv("HOME");
  if (h && *h) return h;
  struct passwd* pw = getpwuid(getuid());
  if (pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// Calls mkdir on each prefix that ends before a slash and on the full path, ignoring EEXIST; a
// leading slash gives an empty first prefix, which is skipped. The closing dirExists check returns
// false when the full path exists but is not a directory.
bool mkdirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string cur;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      cur = path.substr(0, i);
      if (!cur.empty() && mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
  }
  return dirExists(path);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
bool dirExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
int64_t fileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// *ok reflects only whether open succeeded; reading stops at end of file or at the first read that
// fails with anything but EINTR.
std::string readFile(const std::string& path, bool* ok) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (ok) *ok = false;
    return out;
  }
  char b[65536];
  for (;;) {
    ssize_t r = read(fd, b, sizeof b);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(b, static_cast<size_t>(r));
  }
  close(fd);
  if (ok) *ok = true;
  return out;
}

// Writes a sibling temporary file named with the process id, syncs it, then renames it over path,
// so readers see either the old file or the complete new one. On failure the temporary is
// unlinked; 0600 applies to the newly created file.
bool writeFileAtomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  writeAll(fd, data.data(), data.size());
  bool ok = fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// An absolute b replaces a, and a slash is added only when a lacks one: ("x/", "y") and ("x", "y")
// both give "x/y".
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (!b.empty() && b[0] == '/') return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// Works on text only: drops empty and "." segments and lets ".." cancel the previous name. A
// leading ".." is kept in relative paths and dropped at the root; e.g. "a/../../b" gives "../b",
// "/../x" gives "/x", and a relative path that cancels out gives ".".
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (auto& seg : split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
      continue;
    }
    parts.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) r += '/';
    r += parts[i];
  }
  return r.empty() ? "." : r;
}

// Relative paths are joined to the working directory, or to "." when getcwd fails.
std::string absPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  char b[4096];
  std::string cwd = getcwd(b, sizeof b) ? b : ".";
  return cleanPath(joinPath(cwd, p));
}

// Only "~" alone or a leading "~/" expands; "~name" forms are returned unchanged.
std::string expandHome(const std::string& p) {
  if (p == "~") return homeDir();
  if (startsWith(p, "~/")) return joinPath(homeDir(), p.substr(2));
  return p;
}

std::string tempDir() {
  const char* t = getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

// Folds each byte into h by xor, then a multiply, starting from the given seed.
uint64_t fnv1a(std::string_view s, uint64_t h) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace tdlsim
