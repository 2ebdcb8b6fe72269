/* The test protocol is never switched on in these programs. */
#include "stubs/emulator.h"

bool ytest_allowed;
