/*
 * Signal descriptors: a descriptor from which the pending signals of a set
 * are read as 128-byte Linux signalfd records. Where the kernel refuses
 * signalfd, a detached relay thread ("signalfd_compat") waits for the
 * signals and writes records carrying only the signal number into a pipe.
 *
 * The caller blocks the signals of the set in every thread (threads made by
 * yova_thread_create block them already); otherwise the kernel may deliver
 * them elsewhere instead of queueing them for the descriptor.
 */
#ifndef UTIL_SIGNALFD_H
#define UTIL_SIGNALFD_H

#include <signal.h>

/* A close-on-exec, blocking descriptor reporting the signals of mask, or -1. */
int yova_signalfd(const sigset_t *mask);

#endif
