#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace velka {

using Duration = std::chrono::nanoseconds;

// A duration as text in the form "1h2m3.5s", "1m0s", "500ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

// An instant with nanosecond precision and the UTC offset it is shown in. The zero value is
// 0001-01-01T00:00:00Z, the "unset" time of records.
class Time {
 public:
  Time() = default;

  // The current instant in the local time zone.
  static Time Now();
  // From Unix seconds and nanoseconds, shown in UTC.
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  static Time FromUnixNanos(int64_t nanos);
  // RFC 3339 with an optional fraction of up to nine digits and "Z" or a "±hh:mm" offset.
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return secs_ == kZeroUnix && nanos_ == 0; }
  int64_t Unix() const { return secs_; }
  int32_t Nanosecond() const { return nanos_; }
  int64_t UnixNano() const { return secs_ * 1'000'000'000 + nanos_; }
  int32_t OffsetSeconds() const { return offset_; }

  // The same instant shown in UTC / in the local zone.
  Time UTC() const;
  Time Local() const;
  Time In(int32_t offset_seconds) const;

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;
  // Drops the fraction of a second (Kubernetes times carry whole seconds).
  Time Truncate() const;

  // "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction dropped.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05Z07:00": whole seconds.
  std::string FormatRFC3339() const;

  // Ordered by instant only; the offset is presentation.
  friend bool operator==(const Time& a, const Time& b) { return a.secs_ == b.secs_ && a.nanos_ == b.nanos_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.secs_ <=> b.secs_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t secs_ = kZeroUnix;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

}  // namespace velka
