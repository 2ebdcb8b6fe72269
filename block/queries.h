/*
 * What the machine-control protocol asks of the block layer about requests
 * in flight: the global slow-request threshold and the list of a node's
 * tracked requests with how long each has been running. Main thread only.
 */
#ifndef BLOCK_QUERIES_H
#define BLOCK_QUERIES_H

#include <stdint.h>

#include "util/error.h"

typedef struct BlockRequestList BlockRequestList;

/* Requests that start afterwards record their start; all that end afterwards compare. */
void ymp_x_fz_set_block_latency_log_threshold(uint32_t threshold_ms, Error **errp);
/* The node's tracked requests, newest first; null when none is in flight or on failure. */
BlockRequestList *ymp_x_fz_query_block_io_requests(const char *node_name, Error **errp);

#endif
