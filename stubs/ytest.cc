/* The test protocol is never switched on in the programs built from this tree. */
#include "util/emulator.h"

bool ytest_allowed;
