/*
 * The guest-driver test program's cases for the SoC machines and the SD
 * host drivers, in a file of their own.
 */
#ifndef TESTS_PROBES_LIBYOS_GUEST_DRIVERS_SOC_H
#define TESTS_PROBES_LIBYOS_GUEST_DRIVERS_SOC_H

/* Graph tests on the drivers' interfaces; before the walk. */
void register_soc_graph_tests(void);
/* Cases of the architecture the program runs for. */
void add_soc_cases(const char *arch);

#endif
