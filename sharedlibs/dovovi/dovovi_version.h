// The version of the library that a program runs with.
#ifndef DOVOVI_VERSION_H
#define DOVOVI_VERSION_H

#include "dovovi_export.h"

// "MAJOR.MINOR.PATCH" of the libtolvnet.so in use (which may be newer than
// the headers a program was built with).
DOVOVI_EXPORT const char *dovovi_version(void);

#endif
