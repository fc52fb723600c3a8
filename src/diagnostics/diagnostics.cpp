#include "diagnostics/diagnostics.h"

// Not written yet: the streams are not redirected and no crash handling is installed. This
// only lets start-up go on until the diagnostics module exists.
int grelt_init_diagnostics(int /*flags*/) { return 0; }
