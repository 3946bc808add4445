// HTTP-dates (RFC 9110 §5.6.7): IMF-fixdate is the only form sent; the two
// obsolete forms are accepted too.
#include <strings.h>

#include <cctype>

#include "internal/platform/http/http.h"

namespace vorn::platform::http {
namespace {

// The order is that of tm_wday (Sunday is 0) and, for kMonths, tm_mon (January is 0): formatting
// indexes these tables and parsing stores the index found.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every step fails by returning false.
struct Scan {
  std::string_view s;
  bool lit(std::string_view t) {
    // substr stops at the end of the text, so a text shorter than `t` compares unequal.
    if (s.substr(0, t.size()) != t) return false;
    s.remove_prefix(t.size());
    return true;
  }
  // Takes exactly `n` digits; on failure neither the cursor nor `out` has changed.
  bool digits(int n, int* out) {
    if (s.size() < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    *out = v;
    return true;
  }
  bool name(const char* const* names, int count, int* out) {
    for (int i = 0; i < count; ++i) {
      size_t n = std::char_traits<char>::length(names[i]);
      if (s.size() >= n && s.substr(0, n) == names[i]) {
        s.remove_prefix(n);
        *out = i;
        return true;
      }
    }
    return false;
  }
  bool time(struct tm* tm) {
    return digits(2, &tm->tm_hour) && lit(":") && digits(2, &tm->tm_min) && lit(":") && digits(2, &tm->tm_sec);
  }
};

bool validDate(const struct tm& tm) {
  // February gets 29 days here and the leap-year test below takes the day back: 29 Feb 2000
  // passes, 29 Feb 1900 does not.
  static const int kLen[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > kLen[tm.tm_mon]) return false;
  int year = tm.tm_year + 1900;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap) return false;
  // Second 60 is let through for leap seconds.
  return tm.tm_hour <= 23 && tm.tm_min <= 59 && tm.tm_sec <= 60;
}

}  // namespace

std::string FormatHTTPDate(time_t t) {
  struct tm tm;
  ::gmtime_r(&t, &tm);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tries the three forms in turn, each with a fresh cursor over the whole text, which must be used
// up to the end. `out` is written only on success.
bool ParseHTTPDate(std::string_view text, time_t* out) {
  struct tm tm {};
  int wday = 0, year = 0;
  bool ok = false;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Scan c{text};
    ok = c.name(kDays, 7, &wday) && c.lit(", ") && c.digits(2, &tm.tm_mday) && c.lit(" ") &&
         c.name(kMonths, 12, &tm.tm_mon) && c.lit(" ") && c.digits(4, &year) && c.lit(" ") && c.time(&tm) &&
         c.lit(" GMT") && c.s.empty();
  }
  // "Sunday" also begins with "Sun", so such a text passes the first step above and fails at the
  // comma.
  if (!ok) {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    Scan c{text};
    int yy = 0;
    ok = c.name(kLongDays, 7, &wday) && c.lit(", ") && c.digits(2, &tm.tm_mday) && c.lit("-") &&
         c.name(kMonths, 12, &tm.tm_mon) && c.lit("-") && c.digits(2, &yy) && c.lit(" ") && c.time(&tm) &&
         c.lit(" GMT") && c.s.empty();
    if (ok) {
      // A year that looks more than 50 years ahead is the latest past one.
      time_t now = ::time(nullptr);
      struct tm nowTm;
      ::gmtime_r(&now, &nowTm);
      int current = nowTm.tm_year + 1900;
      // In 2025, "94" gives 2094, which is past 2075 and becomes 1994, while "30" stays 2030.
      year = current / 100 * 100 + yy;
      if (year > current + 50) year -= 100;
    }
  }
  if (!ok) {  // asctime: Sun Nov  6 08:49:37 1994
    Scan c{text};
    ok = c.name(kDays, 7, &wday) && c.lit(" ") && c.name(kMonths, 12, &tm.tm_mon) && c.lit(" ");
    if (ok) {
      // A one-digit day is padded with a second space: "Nov  6" against "Nov 16".
      if (c.lit(" ")) {
        ok = c.digits(1, &tm.tm_mday);
      } else {
        ok = c.digits(2, &tm.tm_mday);
      }
      ok = ok && c.lit(" ") && c.time(&tm) && c.lit(" ") && c.digits(4, &year) && c.s.empty();
    }
  }
  if (!ok) return false;
  tm.tm_year = year - 1900;
  // tm_year has to be set first, as the leap-year test reads it. timegm would not refuse 31
  // February but carry it over into March.
  if (!validDate(tm)) return false;
  *out = ::timegm(&tm);
  return true;
}

}  // namespace vorn::platform::http
