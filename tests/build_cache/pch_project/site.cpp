#include "shared.h"

// A unit that names itself, built unchanged in both folders.
const char *probe_site() { return __FILE__; }
