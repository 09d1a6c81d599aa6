/*
 * Reads and writes Go-style durations and RFC 3339 instants. Durations are parsed as a run of
 * number-and-unit pairs summed in unsigned nanoseconds with 2^63 as the ceiling, and are written
 * backwards into a buffer that is then reversed. Instants convert between Unix seconds and
 * calendar fields with era-based day arithmetic. The formatter caches each second's local clock
 * text and offset in slots, so localtime_r runs once per distinct second per slot.
 */
#include "support/times.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace ferry::gocompat {
namespace {

// ---- durations ---------------------------------------------------------------------------------

constexpr uint64_t kMaxNeg = uint64_t(1) << 63;  // Go's 1<<63

// Consumes the leading digits into x and fails once the value would pass 2^63, so only the
// negative extreme still fits.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kMaxNeg / 10) return false;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > kMaxNeg) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads fraction digits into f and sets scale to 10^(digits kept); digits past the overflow point
// are consumed but ignored, so precision is lost rather than the parse failing.
void leadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  f = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (f > (kMaxNeg - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f * 10 + uint64_t(s[i] - '0');
    if (y > kMaxNeg) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  // Microseconds accept "us" and two further multi-byte spellings; an unknown unit yields 0, which
  // the caller rejects.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

// Writes the fraction of v / 10^prec in front of `out` (built backwards), dropping trailing zeros.
uint64_t fmtFrac(std::string& rev, uint64_t v, int prec) {
  // Example: v=1500000 with prec 6 emits nothing for the five low zeros, then "5" and "."; it
  // returns 1, which fmtInt appends, giving "1.5ms" once reversed.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(char('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void fmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(char('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::optional<Nanos> parseDuration(std::string_view s) {
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanos(0);
  if (s.empty()) return std::nullopt;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    size_t pl = s.size();
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!leadingInt(s, v)) return std::nullopt;
    // pre and post record whether digits stood before or after the point, so ".5s" and "5.s" pass
    // but ".s" is rejected at the check below.
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fl = s.size();
      leadingFraction(s, f, scale);
      post = fl != s.size();
    }
    if (!pre && !post) return std::nullopt;
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    // The unit runs up to the next digit or point; a number with no unit, such as "5", fails.
    if (i == 0) return std::nullopt;
    uint64_t unit = unitOf(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == 0) return std::nullopt;
    if (v > kMaxNeg / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // The fraction is scaled by unit/scale: "1.5h" gives v=1, f=5 and scale=10, so the value is
      // 3600e9 + 5*360e9 = 5400e9 ns.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMaxNeg) return std::nullopt;
    }
    d += v;
    if (d > kMaxNeg) return std::nullopt;
  }
  // The sum may reach 2^63 only for a negative result, where 0-d wraps to the int64 minimum.
  if (neg) return Nanos(static_cast<int64_t>(0 - d));
  if (d > kMaxNeg - 1) return std::nullopt;
  return Nanos(static_cast<int64_t>(d));
}

std::string formatDuration(Nanos dur) {
  int64_t d = dur.count();
  bool neg = d < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string rev;  // built from the end
  // Below one second a single unit (ns, µs or ms) is chosen, and prec digits become its fraction.
  if (u < 1000000000ULL) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1000) {
      rev.push_back('n');
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    // One second or more is written as h, m and s: 5400e9 ns has a zero fraction and gives "0s",
    // then 90 minutes give "30m" and "1h", so the result is "1h30m0s".
    rev.push_back('s');
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

// ---- instants ----------------------------------------------------------------------------------

Time::Time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  *this = unix(0, duration_cast<nanoseconds>(t.time_since_epoch()).count());
}

Time Time::now() { return std::chrono::system_clock::now(); }

namespace {
// Days since 1970-01-01 of a date, and back (proleptic Gregorian calendar, any year).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so that the leap day ends a year: 1970-01-01 gives y=1969, era 4,
  // yoe 369, doy 306 and doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
// Division that rounds toward minus infinity: floorDiv(-1, 86400) is -1, so the second before the
// epoch falls on day -1 with rest 86399.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
}  // namespace

// The inverse of daysFromCivil: it splits the seconds into days and time of day, shifts the days
// to count from 0000-03-01, then recovers the era, the year of era and the March-based day of
// year.
Civil civil(int64_t secs) {
  int64_t days = floorDiv(secs, 86400);
  int64_t rest = secs - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = int(doy - (153 * mp + 2) / 5 + 1);
  c.month = int(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = int(rest / 3600);
  c.minute = int(rest / 60 % 60);
  c.second = int(rest % 60);
  return c;
}

std::string formatRFC3339(Time t) { return RFC3339Formatter().format(t); }

std::string RFC3339Formatter::format(Time t) {
  std::string out;
  append(t, out);
  return out;
}

void RFC3339Formatter::append(Time t, std::string& text) {
  const int64_t secs = t.unixSeconds();
  int64_t frac = t.nanosecond();
  // Written digit by digit into buffers; other years than 0 to 9999 through snprintf.
  auto digits = [](char* p, long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = char('0' + v % 10);
    return p + width;
  };
  // The cache slot is chosen by the seconds modulo 16; a slot keeps one second's text until
  // another second maps there.
  Second& s = seen_[static_cast<uint64_t>(secs) % seen_.size()];
  if (s.clockLen == 0 || s.secs != secs) {
    // The zone's offset at that instant; the calendar fields come from the shifted seconds, so a
    // year outside what struct tm holds is still written.
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    // If localtime_r fails, the offset is 0 and the time is written as UTC with "Z".
    long gmtoff = localtime_r(&tt, &tm) ? tm.tm_gmtoff : 0;
    Civil c = civil(secs + gmtoff);
    char* p = s.clock;
    // Years 0 to 9999 are written directly as four digits; other years go through snprintf, padded
    // to four characters.
    if (c.year >= 0 && c.year <= 9999)
      p = digits(p, long(c.year), 4);
    else
      p += std::snprintf(p, 24, "%04lld", static_cast<long long>(c.year));
    *p++ = '-', p = digits(p, c.month, 2), *p++ = '-', p = digits(p, c.day, 2);
    *p++ = 'T', p = digits(p, c.hour, 2), *p++ = ':', p = digits(p, c.minute, 2), *p++ = ':';
    p = digits(p, c.second, 2);
    s.clockLen = static_cast<uint8_t>(p - s.clock);
    // The offset is kept in minutes: a gmtoff of 19800 gives 330, written "+05:30".
    long off = gmtoff / 60;
    p = s.zone;
    if (off == 0) {
      *p++ = 'Z';
    } else {
      long a = off < 0 ? -off : off;
      *p++ = off < 0 ? '-' : '+';
      p = digits(p, a / 60, 2), *p++ = ':', p = digits(p, a % 60, 2);
    }
    s.zoneLen = static_cast<uint8_t>(p - s.zone);
    s.secs = secs;
  }
  char out[64];
  char* p = std::copy_n(s.clock, s.clockLen, out);
  // Trailing zeros of the nanoseconds are dropped: 500000000 becomes 5 with width 1, giving ".5".
  if (frac != 0) {
    int width = 9;
    while (frac % 10 == 0) frac /= 10, --width;
    *p++ = '.';
    p = digits(p, long(frac), width);
  }
  p = std::copy_n(s.zone, s.zoneLen, p);
  text.append(out, p);
}

std::optional<Time> parseRFC3339(std::string_view s) {
  // Two digits at i (the text reaches that far), read as a number.
  auto two = [&](size_t i, int& out) {
    // Unsigned subtraction makes any non-digit wrap above 9, so one comparison checks each byte.
    unsigned a = static_cast<unsigned char>(s[i]) - unsigned('0'),
             b = static_cast<unsigned char>(s[i + 1]) - unsigned('0');
    out = int(a * 10 + b);
    return a <= 9 && b <= 9;
  };
  int Y, Y2, M, D, h, m, sec;
  // The first 19 bytes must follow the fixed layout YYYY-MM-DDThh:mm:ss; a lower-case 't' is also
  // accepted.
  if (s.size() < 19 || !two(0, Y) || !two(2, Y2) || s[4] != '-' || !two(5, M) || s[7] != '-' || !two(8, D) ||
      (s[10] != 'T' && s[10] != 't') || !two(11, h) || s[13] != ':' || !two(14, m) || s[16] != ':' || !two(17, sec))
    return std::nullopt;
  Y = Y * 100 + Y2;
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month table allows 29 February; the leap-year test below rejects it in other years.
  if (M < 1 || M > 12 || D < 1 || D > mdays[M - 1] || h > 23 || m > 59 || sec > 59) return std::nullopt;
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M == 2 && D == 29 && !leap) return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[i] - '0');  // nanoseconds: digits past the ninth are dropped
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales the kept digits to nanoseconds: "123" gives 123 * 1000000 = 123000000.
    static constexpr int64_t kScale[] = {1, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    frac *= kScale[std::min<size_t>(digits, 9)];
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // An offset needs the full "+hh:mm" form; it is subtracted below to reach UTC.
    if (i + 6 > s.size() || !two(i + 1, oh) || s[i + 3] != ':' || !two(i + 4, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(Y, M, D) * 86400 + h * 3600 + m * 60 + sec - offset;
  return Time::unix(secs, frac);
}

}  // namespace ferry::gocompat
