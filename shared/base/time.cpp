/*
 * Converts between instants, calendar fields and RFC 3339 text, and prints durations. An instant
 * is whole Unix seconds plus 0 to 999999999 nanoseconds counted forward, also before 1970. The
 * offset only affects display: formatting adds it before CivilFromUnix, and Parse subtracts it
 * after DaysFromCivil, so the two calendar helpers must stay inverses.
 */
#include "shared/base/time.h"

#include <ctime>

#include <fmt/format.h>

namespace velka {

namespace {

// Days since 1970-01-01 from a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last: 1970-01-01 falls in year 1969 with
  // doy 306.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromUnix(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so -1 gives day 0 and rem -1; borrowing a day makes it 86399,
  // the last second of 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, whose year is one higher.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

// The offset is looked up for the given instant, as daylight saving can change it; a failed lookup
// counts as UTC.
int32_t LocalOffset(int64_t unix_secs) {
  time_t t = static_cast<time_t>(unix_secs);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string FormatOffset(int32_t offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

std::string FormatBase(int64_t secs, int32_t offset) {
  Civil c = CivilFromUnix(secs + offset);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// `out` is usable only on true: a bad character leaves a partial value. Callers ask for at most
// nine digits, so it can't overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

std::string FormatDuration(Duration dur) {
  // Integer arithmetic on the magnitude, so the text is exact for every value.
  int64_t ns = dur.count();
  bool neg = ns < 0;
  // Negating the lowest int64 would overflow, so one is added first and given back in unsigned
  // arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Padding keeps leading zeros: 1050 ns passes 50 with 3 digits, giving "050", then ".05", hence
  // "1.05µs".
  auto frac = [](uint64_t v, int digits) {
    // v holds `digits` fractional digits; print without trailing zeros.
    std::string s = fmt::format("{:0{}}", v, digits);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? std::string() : "." + s;
  };
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    if (u < 1000) {
      out = fmt::format("{}ns", u);
    } else if (u < 1'000'000) {
      out = fmt::format("{}{}µs", u / 1000, frac(u % 1000, 3));
    } else {
      out = fmt::format("{}{}ms", u / 1'000'000, frac(u % 1'000'000, 6));
    }
  } else {
    // For 3723.5 s this builds "3.5s", then mins 62 prepends "2m" and hours 1 prepends "1h".
    uint64_t secs = u / 1'000'000'000ULL;
    std::string s = fmt::format("{}{}s", secs % 60, frac(u % 1'000'000'000ULL, 9));
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      s = fmt::format("{}m{}", mins % 60, s);
      if (hours > 0) s = fmt::format("{}h{}", hours, s);
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.secs_ = ts.tv_sec;
  t.nanos_ = static_cast<int32_t>(ts.tv_nsec);
  t.offset_ = LocalOffset(ts.tv_sec);
  return t;
}

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  seconds += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  // Zero seconds and -1 ns become -1 and 999999999; comparing seconds before nanoseconds relies on
  // this range.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  t.secs_ = seconds;
  t.nanos_ = nanos;
  return t;
}

Time Time::FromUnixNanos(int64_t nanos) {
  int64_t s = nanos / 1'000'000'000;
  int64_t n = nanos % 1'000'000'000;
  return FromUnix(s, static_cast<int32_t>(n));
}

Time Time::UTC() const { return In(0); }
Time Time::Local() const { return In(LocalOffset(secs_)); }
Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  // Splitting the duration this way leaves both nanosecond parts below one second, so one carry is
  // enough, even for a negative duration.
  Time t = FromUnixNanos(d.count());
  t.secs_ += secs_;
  t.nanos_ += nanos_;
  if (t.nanos_ >= 1'000'000'000) {
    t.nanos_ -= 1'000'000'000;
    ++t.secs_;
  }
  t.offset_ = offset_;
  return t;
}

Duration Time::Sub(const Time& earlier) const {
  // The gap must fit in 64-bit nanoseconds, about 292 years.
  return Duration((secs_ - earlier.secs_) * 1'000'000'000 + (nanos_ - earlier.nanos_));
}

Time Time::Truncate() const {
  Time t = *this;
  t.nanos_ = 0;
  return t;
}

std::string Time::FormatRFC3339() const { return FormatBase(secs_, offset_) + FormatOffset(offset_); }

std::string Time::FormatRFC3339Nano() const {
  std::string out = FormatBase(secs_, offset_);
  if (nanos_ != 0) {
    std::string f = fmt::format("{:09}", nanos_);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + FormatOffset(offset_);
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not an RFC 3339 time", s)); };
  int64_t y, mo, d, h, mi, se;
  // Twenty characters is the shortest form, ending in "Z"; checking the length first keeps the
  // fixed indexes in bounds.
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  // The month is checked before DaysIn uses it as a table index. Second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || se > 59) {
    return Fail(fmt::format("parsing time \"{}\": field out of range", s));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    Digits(s, start, n, nanos);
    // Scales the fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  // A numeric offset must be exactly the last six characters, which also keeps its indexes in
  // bounds.
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // The fields are local to the offset, so subtracting it gives UTC: 12:00+02:00 is stored as
  // 10:00.
  t.secs_ = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
            offset;
  t.nanos_ = static_cast<int32_t>(nanos);
  t.offset_ = offset;
  return t;
}

}  // namespace velka
