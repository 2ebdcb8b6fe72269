/*
 * Throttle configurations in the schema's form (ThrottleLimits), for the
 * throttle groups and their properties.
 */
#ifndef BLOCK_THROTTLE_LIMITS_H
#define BLOCK_THROTTLE_LIMITS_H

#include "util/async/throttle.h"
#include "util/error.h"

typedef struct ThrottleLimits ThrottleLimits;

/* Copies the members present in arg; validates the result. */
void throttle_limits_to_config(ThrottleLimits *arg, ThrottleConfig *cfg, Error **errp);
/* Fills every member and marks it present. */
void throttle_config_to_limits(ThrottleConfig *cfg, ThrottleLimits *var);

#endif
