// Durations and times as Go writes and reads them: time.ParseDuration and Duration.String, an
// instant with Go's range (seconds and nanoseconds apart, the zero value being Go's zero time
// 0001-01-01T00:00:00Z), its UTC calendar fields, and RFC 3339 with nanoseconds.
#pragma once
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferry::gocompat {

using Nanos = std::chrono::nanoseconds;

// Go's time.ParseDuration ("45s", "1m30s", "500ms", "-1.5h"); nullopt on a malformed text.
std::optional<Nanos> parseDuration(std::string_view text);
// Go's Duration.String ("1m30s", "500ms", "0s").
std::string formatDuration(Nanos d);

// An instant: whole seconds since the Unix epoch and the nanoseconds within that second, kept
// apart, so every instant from the year 1 to 9999 (and far beyond) is exact. A value-initialised
// Time is Go's zero time, 0001-01-01T00:00:00Z, which the stored formats use for "no time".
class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;
  // A clock reading is always an instant (its nanoseconds cover the years 1677 to 2262).
  Time(std::chrono::system_clock::time_point t);  // NOLINT: implicit on purpose
  // The instant `sec` seconds and `nsec` nanoseconds after the epoch; nsec may lie outside one
  // second (it is carried into the seconds).
  static constexpr Time unix(int64_t sec, int64_t nsec = 0) {
    Time t;
    t.sec_ = sec + nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) nsec += 1000000000, --t.sec_;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }
  static Time now();

  constexpr int64_t unixSeconds() const { return sec_; }
  constexpr int32_t nanosecond() const { return nsec_; }  // 0 to 999999999
  constexpr bool isZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  friend constexpr bool operator==(const Time&, const Time&) = default;
  friend constexpr auto operator<=>(const Time&, const Time&) = default;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// The calendar fields of an instant at a fixed offset from UTC (proleptic Gregorian calendar).
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};
Civil civil(int64_t unixSeconds);

// RFC 3339 with the local zone offset and fractional seconds only when non-zero
// (trailing zeros dropped), as Go's time.RFC3339Nano.
std::string formatRFC3339(Time t);
// The same for many times one after another (a long list): the local date, clock and offset of
// the seconds seen last are kept, so the zone is read once per second (as it stands then).
class RFC3339Formatter {
 public:
  std::string format(Time t);
  void append(Time t, std::string& out);

 private:
  struct Second {
    int64_t secs = 0;
    uint8_t clockLen = 0, zoneLen = 0;  // 0: not seen yet
    char clock[40];                     // "2006-01-02T15:04:05"
    char zone[8];                       // "Z" or "+08:00"
  };
  std::array<Second, 16> seen_;
};
// Parses RFC 3339 (with or without fractional seconds, years 0000 to 9999); nullopt when malformed.
std::optional<Time> parseRFC3339(std::string_view text);

}  // namespace ferry::gocompat
