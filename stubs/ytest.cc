/* The test protocol is never switched on in the programs built from this tree. */
#include "stubs/emulator.h"

bool ytest_allowed;
