#include "port/local_time.h"

#include <time.h>

namespace orbin {
namespace port {

bool ToLocalCalendarTime(int64_t seconds_since_epoch, LocalCalendarTime* local) {
  // localtime_r, unlike ctime, may keep the zone it read first.
  tzset();
  const time_t time = static_cast<time_t>(seconds_since_epoch);
  tm fields{};
  if (localtime_r(&time, &fields) == nullptr) return false;
  local->year = static_cast<int64_t>(fields.tm_year) + 1900;
  local->month = fields.tm_mon + 1;
  local->day = fields.tm_mday;
  local->hour = fields.tm_hour;
  local->minute = fields.tm_min;
  local->second = fields.tm_sec;
  local->weekday = fields.tm_wday;
  return true;
}

}  // namespace port
}  // namespace orbin
