/*
 * "pr-manager-helper": the reservation manager that forwards commands to a
 * privileged helper process over a Unix socket (scsi/pr-manager-helper.cc).
 */
#ifndef SCSI_PR_MANAGER_HELPER_H
#define SCSI_PR_MANAGER_HELPER_H

#include <scsi/sg.h>

#include "io/channel.h"
#include "scsi/pr-manager.h"

#define TYPE_PR_MANAGER_HELPER "pr-manager-helper"

typedef struct PRManagerHelper PRManagerHelper;

/*
 * Runs one PERSISTENT RESERVE command through the helper, on a worker
 * thread: 0 with the outcome in io_hdr; -EINVAL for a header it refuses
 * (untouched); a negative errno after a communication failure, with io_hdr
 * filled as CHECK CONDITION / LUN COMMUNICATION FAILURE.
 */
int pr_manager_helper_run(PRManager *pr_mgr, int fd, struct sg_io_hdr *io_hdr);

/*
 * Tests and fuzz targets only: takes ioc (the caller's reference) as the
 * connection to the helper, handshake done, dropping any earlier one.
 */
void pr_manager_helper_adopt_channel(PRManager *pr_mgr, YIOChannel *ioc);

#endif
