/*
 * yova-img: the test programs' disk-image tool, test-only like the stand-in
 * emulator beside it. It knows one command line,
 *
 *     yova-img create -f FORMAT FILE SIZE
 *
 * (SIZE with an optional suffix: "64M"), and creates the image through
 * the project's own format drivers, as creation from an option string
 * does. Exit status 0 on success; otherwise the reason on standard error
 * and status 1.
 */
#include <stdio.h>
#include <string.h>

#include "block/graph/image-file.h"
#include "standin/yova-img-messages.h"
#include "util/async/main-loop.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/exec-path.h"
#include "util/module.h"

static int usage(const char *argv0)
{
    fprintf(stderr, YOVA_IMG_USAGE, argv0);
    return 1;
}

int main(int argc, char **argv)
{
    yova_init_exec_dir(argv[0]);
    error_init(argv[0]);
    if (argc != 6 || strcmp(argv[1], "create") || strcmp(argv[2], "-f")) {
        return usage(argv[0]);
    }
    const char *fmt = argv[3], *filename = argv[4];
    uint64_t size;
    if (yova_strtosz(argv[5], NULL, &size) < 0) {
        error_report(YOVA_IMG_MSG_SIZE, argv[5]);
        return 1;
    }

    module_call_init(MODULE_INIT_BLOCK_DRIVER);
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    yova_init_main_loop(&error_fatal);
    Error *local_err = NULL;
    bdrv_img_create(filename, fmt, NULL, NULL, NULL, size, 0, true, &local_err);
    if (local_err) {
        error_report_err(local_err);
        return 1;
    }
    return 0;
}
