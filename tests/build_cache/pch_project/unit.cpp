#include "shared.h"

// The check edits this comment as well, so that the unit is compiled again.
int probe_value() { return shared_probe().value; }
