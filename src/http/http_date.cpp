/*
 * Renders a UTC time as fixed-width text and keeps the latest rendering in thread-local storage,
 * so threads share nothing and need no lock.
 */
#include "http/http_date.hpp"

#include <time.h>

namespace kestrel {
namespace {

// Writes exactly two characters, zero-padded; value must lie in 0 to 99.
void put_two_digits(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

struct DateCache {
  std::time_t rendered_second = -1;
  char text[http_date_length] = {};
};

thread_local DateCache date_cache;

}  // namespace

void format_http_date(std::time_t when, char (&out)[http_date_length]) {
  static constexpr char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parts{};
  gmtime_r(&when, &parts);
  char* at = out;
  for (int i = 0; i < 3; ++i) *at++ = days[parts.tm_wday][i];
  *at++ = ',';
  *at++ = ' ';
  put_two_digits(at, parts.tm_mday);
  at += 2;
  *at++ = ' ';
  for (int i = 0; i < 3; ++i) *at++ = months[parts.tm_mon][i];
  *at++ = ' ';
  int year = parts.tm_year + 1900;
  // The year is written in halves: 1994 gives 19, then 94.
  put_two_digits(at, (year / 100) % 100);
  put_two_digits(at + 2, year % 100);
  at += 4;
  *at++ = ' ';
  put_two_digits(at, parts.tm_hour);
  at[2] = ':';
  put_two_digits(at + 3, parts.tm_min);
  at[5] = ':';
  put_two_digits(at + 6, parts.tm_sec);
  at += 8;
  *at++ = ' ';
  *at++ = 'G';
  *at++ = 'M';
  *at = 'T';
}

std::string_view current_http_date() {
  // The coarse clock is cheaper to read and may lag by a tick, which matters little for text with
  // one-second resolution.
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  DateCache& cache = date_cache;
  if (now.tv_sec != cache.rendered_second) {
    format_http_date(now.tv_sec, cache.text);
    cache.rendered_second = now.tv_sec;
  }
  // The view has no terminating zero, and a later call on the same thread may overwrite its
  // characters.
  return {cache.text, http_date_length};
}

}  // namespace kestrel
