// The date-time module's own timegm, shared with its tests.  Internal to the
// library.
#ifndef DOVOVI_TR069_DATETIME_INTERNAL_H
#define DOVOVI_TR069_DATETIME_INTERNAL_H

#include <time.h>

// Reads the seconds, minutes, hours, day of month, month (0-11, other values
// fold into the year) and year (since 1900) of a broken-down UTC time and
// returns the seconds since the epoch (proleptic Gregorian calendar).
// Hours, minutes, seconds and the day are not validated: out-of-range values
// add on linearly.  Like timegm, a time that a time_t cannot hold gives -1.
time_t tm_to_utc_seconds(const struct tm *tm);

#endif
