// TR-069 (CWMP) dateTime text and seconds since 1970-01-01T00:00:00Z.
//
// CWMP documents use the first centuries of the calendar for relative
// times: the year 0001 stands for 1970, so "0001-01-01T00:00:00Z" reads as
// 0 and a relative time of five minutes as 300.  When writing, values below
// 946080000 (1999-12-25T00:00:00Z, 30 x 365 days after the epoch) are taken
// for relative times.
#ifndef DOVOVI_TR069_DATETIME_H
#define DOVOVI_TR069_DATETIME_H

#include <time.h>

#include "dovovi_export.h"

// Seconds since the epoch denoted by a CWMP dateTime text, or -1 when the
// text does not begin with the six numbers "Y-M-DTh:m:s".
//
// - The numbers are unsigned decimal digits (white space before each is
//   passed over, as sscanf's "%u" does): a sign, or a number above
//   4294967295 in any field or in the offset's hours and minutes, makes the
//   text unreadable (-1) rather than read as another number.
// - A year, month or day of 0 makes the text a duration: a year counts as
//   12 months and a month as 30 days (counted exactly, never negative); a
//   zone offset is not applied.
// - Years 1 to 999 are mapped onto 1970 to 2968 (0001 is 1970) and any zone
//   offset is ignored; years from 1000 on are calendar years.
// - Fractional seconds ("." and digits after the seconds) are skipped.  A
//   "+hh:mm" or "-hh:mm" right after the seconds or their fraction is
//   applied; "Z" or no suffix mean UTC.  An offset of more seconds than 32
//   bits hold (hours beyond 1193046) gives -1.
// - Nothing is validated: month 13 rolls into the next year, day 32 into the
//   next month.
// - A time that a time_t cannot hold (before 1901-12-13T20:45:52Z or after
//   2038-01-19T03:14:07Z where time_t has 32 bits) yields -1, never another
//   date; so does a duration longer than the largest time_t (68 years with
//   32 bits).  With a 64-bit time_t every date fits, counted exactly from
//   its six numbers however large they are.
// A text that denotes 1969-12-31T23:59:59Z also yields -1; callers treat -1
// as failure.  NULL yields -1.
DOVOVI_EXPORT time_t from_tr069_datetime_string(const char *str);

// The time as UTC text, "%Y-%m-%dT%H:%M:%SZ"; values below 946080000 are
// written as their 1970s date without the 'Z'.  The text lives in a
// temporary buffer of 40 bytes (valid until eight further temporary buffers
// are requested; never released by the caller), or NULL when none could be
// had.
DOVOVI_EXPORT char *tr069_datetime_to_string(time_t t);

// The time as local time (the process's time zone) with its offset from UTC,
// "YYYY-MM-DDThh:mm:ss+hh:mm"; values below 946080000 are relative times,
// written from 0001-01-01T00:00:00 on without a zone suffix.  A temporary
// buffer of 50 bytes as above, or NULL.
DOVOVI_EXPORT char *tr069_datetime_to_localtime_string(time_t t);

#endif
