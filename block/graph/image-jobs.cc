/*
 * The image create and amend jobs (see block/graph/image-jobs.h).
 *
 * Each job owns a deep copy of the request's options: the caller's may be
 * gone by the time the coroutine runs. The run frees the copy once the
 * driver is done with it; the amend job's free operation frees it too when
 * the job never ran (a refusing prepare step), and drops the job's
 * reference on its node.
 */
#include "block/graph/image-jobs.h"

#include "block/graph/create-messages.h"
#include "block/graph/graph-lock.h"
#include "block/jobs/job.h"
#include "util/async/main-loop.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-block-core.h"

namespace {

/* ---- Create ---- */

struct BlockdevCreateJobState {
    Job common;
    BlockDriver *drv;
    BlockdevCreateOptions *opts;
};

int blockdev_create_run(Job *job, Error **errp)
{
    BlockdevCreateJobState *s = reinterpret_cast<BlockdevCreateJobState *>(job);

    job_progress_set_remaining(&s->common, 1);
    int ret = s->drv->bdrv_co_create(s->opts, errp);
    job_progress_update(&s->common, 1);
    yapi_free_BlockdevCreateOptions(s->opts);
    s->opts = NULL;
    return ret;
}

const JobDriver create_job_drv = {
    .instance_size = sizeof(BlockdevCreateJobState),
    .job_type = JOB_TYPE_CREATE,
    .run = blockdev_create_run,
};

/* ---- Amend ---- */

struct BlockdevAmendJobState {
    Job common;
    BlockdevAmendOptions *opts;
    BlockDriverState *bs;
    bool force;
};

int blockdev_amend_run(Job *job, Error **errp)
{
    BlockdevAmendJobState *s = reinterpret_cast<BlockdevAmendJobState *>(job);
    BlockDriver *drv = s->bs->drv;

    /* The graph must not change under the amendment. */
    GRAPH_RDLOCK_GUARD();
    job_progress_set_remaining(&s->common, 1);
    int ret = drv->bdrv_co_amend(s->bs, s->opts, s->force, errp);
    job_progress_update(&s->common, 1);
    yapi_free_BlockdevAmendOptions(s->opts);
    s->opts = NULL;
    return ret;
}

void blockdev_amend_free(Job *job)
{
    BlockdevAmendJobState *s = reinterpret_cast<BlockdevAmendJobState *>(job);

    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        BlockDriver *drv = s->bs->drv;
        if (drv && drv->bdrv_amend_cleanup) {
            drv->bdrv_amend_cleanup(s->bs);
        }
    }
    /* Left by a job that never ran. */
    yapi_free_BlockdevAmendOptions(s->opts);
    bdrv_unref(s->bs);
}

const JobDriver amend_job_drv = {
    .instance_size = sizeof(BlockdevAmendJobState),
    .job_type = JOB_TYPE_AMEND,
    .run = blockdev_amend_run,
    .free = blockdev_amend_free,
};

/* The driver the options name, usable read-write; null with the reason. */
BlockDriver *image_job_driver(BlockdevDriver driver, BlockDriver *drv, Error **errp)
{
    if (!drv) {
        error_setg(errp, CREATE_MSG_DRIVER_NOT_FOUND,
                   yapi_enum_lookup(&BlockdevDriver_lookup, driver));
        return NULL;
    }
    if (bdrv_uses_whitelist() && !bdrv_is_whitelisted(drv, false)) {
        error_setg(errp, CREATE_MSG_NOT_WHITELISTED);
        return NULL;
    }
    return drv;
}

BlockDriver *find_driver(BlockdevDriver driver)
{
    return bdrv_find_format(yapi_enum_lookup(&BlockdevDriver_lookup, driver));
}

} // namespace

void ymp_blockdev_create(const char *job_id, BlockdevCreateOptions *options, Error **errp)
{
    GLOBAL_STATE_CODE();
    BlockDriver *drv = image_job_driver(options->driver, find_driver(options->driver), errp);
    if (!drv) {
        return;
    }
    if (!drv->bdrv_co_create) {
        error_setg(errp, CREATE_MSG_NO_BLOCKDEV_CREATE);
        return;
    }
    auto *s = static_cast<BlockdevCreateJobState *>(
        job_create(job_id, &create_job_drv, NULL, yova_get_aio_context(),
                   JOB_FLAG_MANUAL_DISMISS, NULL, NULL, errp));
    if (!s) {
        return;
    }
    s->drv = drv;
    s->opts = yapi_clone_value(options, visit_type_BlockdevCreateOptions);
    job_start(&s->common);
}

void ymp_x_blockdev_amend(const char *job_id, const char *node_name,
                          BlockdevAmendOptions *options, bool has_force, bool force,
                          Error **errp)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();

    /* Looked up first, tested once the node is known. */
    BlockDriver *found = find_driver(options->driver);
    BlockDriverState *bs = bdrv_lookup_bs(NULL, node_name, errp);
    if (!bs) {
        return;
    }
    BlockDriver *drv = image_job_driver(options->driver, found, errp);
    if (!drv) {
        return;
    }
    if (bs->drv != drv) {
        error_setg(errp, CREATE_MSG_AMEND_OTHER_DRIVER);
        return;
    }
    if (!drv->bdrv_co_amend) {
        error_setg(errp, CREATE_MSG_NO_AMEND);
        return;
    }
    auto *s = static_cast<BlockdevAmendJobState *>(
        job_create(job_id, &amend_job_drv, NULL, bdrv_get_aio_context(bs),
                   JOB_FLAG_MANUAL_DISMISS, NULL, NULL, errp));
    if (!s) {
        return;
    }
    bdrv_ref(bs);
    s->bs = bs;
    s->opts = yapi_clone_value(options, visit_type_BlockdevAmendOptions);
    s->force = has_force && force;

    if (drv->bdrv_amend_prepare && drv->bdrv_amend_prepare(bs, errp) != 0) {
        /* Disposes of the job; its free operation releases the node. */
        job_early_fail(&s->common);
        return;
    }
    job_start(&s->common);
}
