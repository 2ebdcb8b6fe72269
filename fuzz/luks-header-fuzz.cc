/*
 * libFuzzer target for the LUKS1 header check and algorithm parsing and
 * the key search. Each input is the start of a volume's header area, read
 * through the front end's read callback (reads past its end fail): it is
 * opened without I/O and with the password "fuzz", each time attached and
 * detached. An open must succeed with a block and no error or fail with an
 * error and no block; an opened block's information is built and freed.
 * The key search's PBKDF2 runs through the driver's derivation seam with
 * the iteration count capped, so that a crafted count cannot stall a run;
 * seeds are made with counts under the cap, so they unlock.
 */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/block-luks.h"
#include "crypto/block.h"
#include "crypto/pbkdf.h"
#include "crypto/secret.h"
#include "util/module.h"
#include "yom/object.h"
#include "yom/user-creatable.h"

namespace {

/* At or above the 1000 iterations seeds carry, so they open. */
constexpr uint64_t MAX_FUZZ_ITERATIONS = 1000;

int capped_derive(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                  size_t nsalt, uint64_t iterations, uint8_t *out, size_t nout, Error **errp)
{
    return ycrypto_pbkdf2(hash, key, nkey, salt, nsalt,
                          iterations < MAX_FUZZ_ITERATIONS ? iterations : MAX_FUZZ_ITERATIONS,
                          out, nout, errp);
}

struct Input {
    const uint8_t *data;
    size_t size;
};

int read_input(YCryptoBlock *, size_t offset, uint8_t *buf, size_t len, void *opaque,
               Error **errp)
{
    const Input *in = (const Input *)opaque;
    if (offset > in->size || len > in->size - offset) {
        error_setg(errp, "read past the input");
        return -1;
    }
    memcpy(buf, in->data + offset, len);
    return 0;
}

void open_once(Input *in, const char *keysecret, unsigned int flags)
{
    YCryptoBlockOpenOptions opts = {};
    opts.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    opts.u.luks.key_secret = const_cast<char *>(keysecret);
    Error *err = nullptr;
    YCryptoBlock *block = ycrypto_block_open(&opts, "", read_input, in, flags, &err);
    if ((block != nullptr) == (err != nullptr)) {
        abort();
    }
    error_free(err);
    if (block) {
        YCryptoBlockInfo *info = ycrypto_block_get_info(block, &error_abort);
        yapi_free_YCryptoBlockInfo(info);
        ycrypto_block_free(block);
    }
}

void setup_once()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), "pw", &error_abort,
                          "data", "fuzz", NULL);
    ycrypto_block_luks_set_derive(capped_derive);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    Input in = {data, size};

    ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_LUKS, data, size);
    for (unsigned int detached : {0u, (unsigned int)YCRYPTO_BLOCK_OPEN_DETACHED}) {
        open_once(&in, nullptr, YCRYPTO_BLOCK_OPEN_NO_IO | detached);
        open_once(&in, "pw", detached);
    }
    return 0;
}
