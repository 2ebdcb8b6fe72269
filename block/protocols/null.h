/*
 * The null protocol drivers: "null-co" serves requests as coroutines,
 * "null-aio" through the callback interface, each completing from the
 * node's event loop. Neither stores anything: reads leave the caller's
 * buffer as it was (or zero it with "read-zeroes"), writes and flushes are
 * dropped, optionally after a fixed latency. They are the cheapest nodes the
 * block layer can issue requests to, for benchmarks and checks.
 */
#ifndef BLOCK_NULL_H
#define BLOCK_NULL_H

/* The options of both drivers. */
inline constexpr char NULL_OPT_SIZE[] = "size";
inline constexpr char NULL_OPT_LATENCY[] = "latency-ns";
inline constexpr char NULL_OPT_ZEROES[] = "read-zeroes";

/* The size of a node opened without "size": 1 GiB. */
inline constexpr long long NULL_DEFAULT_SIZE = 1LL << 30;

/* Registers "null-co", then "null-aio" (the registration table's null row). */
void bdrv_null_init(void);

#endif
