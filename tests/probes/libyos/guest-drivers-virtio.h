/*
 * The guest-driver test program's cases for the virtio device kinds and
 * the "virt" machines, in a file of their own.
 */
#ifndef TESTS_PROBES_LIBYOS_GUEST_DRIVERS_VIRTIO_H
#define TESTS_PROBES_LIBYOS_GUEST_DRIVERS_VIRTIO_H

/* Graph tests on the kinds' interfaces; before the walk. */
void register_virtio_graph_tests(void);
/* Cases of the architecture the program runs for. */
void add_virtio_cases(const char *arch);

#endif
