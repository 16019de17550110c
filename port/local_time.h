// Calendar time in the process's local time zone as the C library reads it:
// TZ with a zoneinfo name, a POSIX rule ("JST-9",
// "CET-1CEST,M3.5.0,M10.5.0/3") or unset (/etc/localtime), as ctime shows.
#ifndef ORBIN_PORT_LOCAL_TIME_H_
#define ORBIN_PORT_LOCAL_TIME_H_

#include <cstdint>

namespace orbin {
namespace port {

struct LocalCalendarTime {
  int64_t year = 0;
  int month = 0;    // 1 to 12
  int day = 0;      // 1 to 31
  int hour = 0;     // 0 to 23
  int minute = 0;   // 0 to 59
  int second = 0;   // 0 to 60 (a leap second)
  int weekday = 0;  // 0 = Sunday to 6 = Saturday
};

// The local calendar time of `seconds_since_epoch`, TZ read afresh; false
// when the C library cannot convert it (a year beyond its range).
bool ToLocalCalendarTime(int64_t seconds_since_epoch, LocalCalendarTime* local);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_LOCAL_TIME_H_
