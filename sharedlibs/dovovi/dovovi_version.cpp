/*
 * Fixes the version text when the library is compiled, not its callers.
 */
#include "dovovi_version.h"

const char *dovovi_version(void) { return DOVOVI_VERSION_TEXT; }
