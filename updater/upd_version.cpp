/*
 * Defines the version text that upd_version.h declares for the rest of the program.
 */
#include "upd_version.h"

const char upd_version[] = "9.0.0.0.1404232016";
