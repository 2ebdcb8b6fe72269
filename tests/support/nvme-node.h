/*
 * "nvme" nodes over the NVMe controller model (nvme-model.h) on a
 * simulated VFIO kernel (vfio-kernel.h), for the driver's tests.
 *
 *     NvmeRig rig;                       // kernel and model, not started
 *     rig.model.config.mdts = 5;
 *     BlockBackend *blk = rig.open();    // starts the model, opens a backend
 *     ...
 *     blk_unref(blk);
 *     rig.expect_clean();                // no protocol fault, nothing left open
 *
 * The model stops before the kernel goes (member order).
 */
#ifndef TESTS_SUPPORT_NVME_NODE_H
#define TESTS_SUPPORT_NVME_NODE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "block/graph/block-internal.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/protocols/nvme-internal.h"
#include "tests/support/error.h"
#include "tests/support/nvme-model.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/vfio-kernel.h"
#include "yobject/ydict.h"

class NvmeRig {
public:
    static constexpr const char DEVICE[] = "0000:01:00.0";

    VfioKernel kernel{DEVICE};
    NvmeModel model{kernel};

    NvmeRig()
    {
        /* Room for the larger requests of the tests: 16 MiB of 512-byte blocks. */
        model.config.nsze = 32768;
    }

    void start()
    {
        if (!started_) {
            model.start();
            started_ = true;
        }
    }

    /* A backend over a new node on the model's device with extra options. */
    BlockBackend *open(const TestOpts &extra = {}, int flags = BDRV_O_RDWR,
                       Error **errp = &error_abort)
    {
        start();
        YDict *options = test_options(extra);
        ydict_put_str(options, "driver", "nvme");
        if (!ydict_haskey(options, "device")) {
            ydict_put_str(options, "device", DEVICE);
        }
        return blk_new_open(nullptr, nullptr, options, flags, errp);
    }

    /* Opens the driver alone on a bare node: the open's result, and its message. */
    int open_driver(const TestOpts &extra, int flags, std::string *message)
    {
        start();
        BlockDriverState *bs = bdrv_new();
        ErrorCatch e;

        bs->options = test_options(extra);
        if (!ydict_haskey(bs->options, "device")) {
            ydict_put_str(bs->options, "device", DEVICE);
        }
        bs->explicit_options = ydict_clone_shallow(bs->options);
        int ret =
            bdrv_open_driver(bs, bdrv_find_format("nvme"), nullptr, bs->options, flags, &e.err);
        *message = e.err ? error_text(e.err) : "";
        ydict_unref(bs->explicit_options);
        bs->explicit_options = nullptr;
        ydict_unref(bs->options);
        bs->options = nullptr;
        bdrv_unref(bs);
        return ret;
    }

    static NVMeNodeState *state(BlockBackend *blk)
    {
        return static_cast<NVMeNodeState *>(blk_bs(blk)->opaque);
    }

    /* No protocol fault at the model, no stray DMA, nothing of the device left open. */
    void expect_clean()
    {
        EXPECT_THAT(model.violations(), testing::IsEmpty());
        EXPECT_EQ(kernel.dma_faults(), 0u);
        EXPECT_EQ(kernel.open_descriptors(), 0u);
    }

private:
    bool started_ = false;
};

#endif
