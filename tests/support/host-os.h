/*
 * Puts the host seam back as it was when the scope ends, so a test can
 * replace single calls (yova_host_os.open = ...) without affecting others.
 */
#ifndef TESTS_SUPPORT_HOST_OS_H
#define TESTS_SUPPORT_HOST_OS_H

#include "util/host-os.h"

class ScopedHostOs {
public:
    ScopedHostOs() : saved_(yova_host_os) {}
    ~ScopedHostOs() { yova_host_os = saved_; }
    ScopedHostOs(const ScopedHostOs &) = delete;
    ScopedHostOs &operator=(const ScopedHostOs &) = delete;

private:
    YovaHostOs saved_;
};

#endif
