/*
 * A LUKS volume for tests of the encrypted-volume front end, held in memory
 * and reached through the front end's read, init and write callbacks (the
 * header area at byte 0, the payload at the payload offset), so the bytes
 * are exactly what a plain file holding the volume would hold. save() and
 * load() move them to and from such a file for external tools.
 *
 *     FastPbkdf2 fast;                       // calibration without the clock
 *     LuksImage img;
 *     CryptoBlockPtr b(img.create(opts, &error_abort));
 *     img.save(dir.path("vol.img"));         // cryptsetup reads it as it is
 *
 * Every write is recorded (offset, length) in order; fail_write, when set,
 * decides which write fails (with LUKS_IMAGE_MSG_WRITE), and reads can be
 * refused the same way.
 *
 * FastPbkdf2 installs, for its scope, a PBKDF2 calibration whose thread CPU
 * clock jumps 600 ms per reading and whose derivation does no work, so a
 * create or added key calibrates in no time to 54613 iterations per second
 * (the floor of 1000 with a small "iter-time"). FailingPbkdf2 makes the
 * calibration's clock fail instead.
 */
#ifndef TESTS_SUPPORT_LUKS_IMAGE_H
#define TESTS_SUPPORT_LUKS_IMAGE_H

#include <errno.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/block-luks.h"
#include "crypto/block.h"
#include "crypto/pbkdf.h"
#include "tests/support/crypto-block-driver.h"

inline constexpr char LUKS_IMAGE_MSG_WRITE[] = "test image refuses the write";
inline constexpr char LUKS_IMAGE_MSG_READ[] = "test image refuses the read";

/* The rate FastPbkdf2 calibrates to: 32768 iterations in 600 ms. */
inline constexpr uint64_t FAST_PBKDF2_RATE = 32768ull * 1000 / 600;

inline uint64_t fast_pbkdf2_clock_ms;

inline int fast_pbkdf2_cpu_ms(uint64_t *ms)
{
    fast_pbkdf2_clock_ms += 600;
    *ms = fast_pbkdf2_clock_ms;
    return 0;
}

inline int fast_pbkdf2_derive(YCryptoHashAlgo, const uint8_t *, size_t, const uint8_t *, size_t,
                              uint64_t, uint8_t *out, size_t nout, Error **)
{
    memset(out, 0, nout);
    return 0;
}

inline int failing_pbkdf2_cpu_ms(uint64_t *)
{
    errno = EPERM;
    return -1;
}

inline constexpr YCryptoPbkdf2Probe fast_pbkdf2_probe = {fast_pbkdf2_cpu_ms,
                                                         fast_pbkdf2_derive};
inline constexpr YCryptoPbkdf2Probe failing_pbkdf2_probe = {failing_pbkdf2_cpu_ms,
                                                            fast_pbkdf2_derive};

class Pbkdf2ProbeScope {
public:
    explicit Pbkdf2ProbeScope(const YCryptoPbkdf2Probe *probe)
    {
        ycrypto_pbkdf2_set_probe(probe);
    }
    ~Pbkdf2ProbeScope() { ycrypto_pbkdf2_set_probe(nullptr); }
    Pbkdf2ProbeScope(const Pbkdf2ProbeScope &) = delete;
    Pbkdf2ProbeScope &operator=(const Pbkdf2ProbeScope &) = delete;
};

struct FastPbkdf2 : Pbkdf2ProbeScope {
    FastPbkdf2() : Pbkdf2ProbeScope(&fast_pbkdf2_probe) {}
};

struct FailingPbkdf2 : Pbkdf2ProbeScope {
    FailingPbkdf2() : Pbkdf2ProbeScope(&failing_pbkdf2_probe) {}
};

struct LuksWrite {
    size_t offset;
    size_t len;
};

class LuksImage {
public:
    std::vector<uint8_t> data;
    std::vector<LuksWrite> writes;
    size_t reads = 0;
    size_t init_len = 0;
    /* Called with the write's index among writes (0 first); true fails it. */
    std::function<bool(size_t index, const LuksWrite &w)> fail_write;
    bool fail_reads = false;

    static int read_cb(YCryptoBlock *, size_t offset, uint8_t *buf, size_t len, void *opaque,
                       Error **errp)
    {
        LuksImage *img = (LuksImage *)opaque;
        img->reads++;
        if (img->fail_reads || offset + len > img->data.size()) {
            error_setg(errp, LUKS_IMAGE_MSG_READ);
            return -EIO;
        }
        memcpy(buf, img->data.data() + offset, len);
        return 0;
    }

    static int init_cb(YCryptoBlock *, size_t len, void *opaque, Error **)
    {
        LuksImage *img = (LuksImage *)opaque;
        img->init_len = len;
        if (img->data.size() < len) {
            img->data.resize(len);
        }
        return 0;
    }

    static int write_cb(YCryptoBlock *, size_t offset, const uint8_t *buf, size_t len,
                        void *opaque, Error **errp)
    {
        LuksImage *img = (LuksImage *)opaque;
        LuksWrite w = {offset, len};
        size_t index = img->writes.size();
        img->writes.push_back(w);
        if (img->fail_write && img->fail_write(index, w)) {
            error_setg(errp, LUKS_IMAGE_MSG_WRITE);
            return -EIO;
        }
        if (img->data.size() < offset + len) {
            img->data.resize(offset + len);
        }
        memcpy(img->data.data() + offset, buf, len);
        return 0;
    }

    YCryptoBlock *create(YCryptoBlockCreateOptions *opts, Error **errp, unsigned int flags = 0)
    {
        return ycrypto_block_create(opts, "", init_cb, write_cb, this, flags, errp);
    }

    YCryptoBlock *open(const char *keysecret, unsigned int flags, Error **errp)
    {
        YCryptoBlockOpenOptions opts = {};
        opts.format = YCRYPTO_BLOCK_FORMAT_LUKS;
        opts.u.luks.key_secret = const_cast<char *>(keysecret);
        return ycrypto_block_open(&opts, "", read_cb, this, flags, errp);
    }

    int amend(YCryptoBlock *block, YCryptoBlockAmendOptionsLUKS luks, bool force, Error **errp)
    {
        YCryptoBlockAmendOptions opts = {};
        opts.format = YCRYPTO_BLOCK_FORMAT_LUKS;
        opts.u.luks = luks;
        return ycrypto_block_amend_options(block, read_cb, write_cb, this, &opts, force, errp);
    }

    /* The header in host byte order. */
    YCryptoBlockLUKSHeader header() const
    {
        YCryptoBlockLUKSHeader h;
        EXPECT_GE(data.size(), sizeof(h));
        memcpy(&h, data.data(), sizeof(h));
        h.version = GUINT16_FROM_BE(h.version);
        h.payload_offset = GUINT32_FROM_BE(h.payload_offset);
        h.key_bytes = GUINT32_FROM_BE(h.key_bytes);
        h.mk_digest_iter = GUINT32_FROM_BE(h.mk_digest_iter);
        for (YCryptoBlockLUKSKeySlot &s : h.key_slots) {
            s.active = GUINT32_FROM_BE(s.active);
            s.iterations = GUINT32_FROM_BE(s.iterations);
            s.key_material_offset = GUINT32_FROM_BE(s.key_material_offset);
            s.stripes = GUINT32_FROM_BE(s.stripes);
        }
        return h;
    }

    /* Writes h (host order) back as the on-disk header. */
    void set_header(YCryptoBlockLUKSHeader h)
    {
        h.version = GUINT16_TO_BE(h.version);
        h.payload_offset = GUINT32_TO_BE(h.payload_offset);
        h.key_bytes = GUINT32_TO_BE(h.key_bytes);
        h.mk_digest_iter = GUINT32_TO_BE(h.mk_digest_iter);
        for (YCryptoBlockLUKSKeySlot &s : h.key_slots) {
            s.active = GUINT32_TO_BE(s.active);
            s.iterations = GUINT32_TO_BE(s.iterations);
            s.key_material_offset = GUINT32_TO_BE(s.key_material_offset);
            s.stripes = GUINT32_TO_BE(s.stripes);
        }
        if (data.size() < sizeof(h)) {
            data.resize(sizeof(h));
        }
        memcpy(data.data(), &h, sizeof(h));
    }

    void save(const std::string &path) const
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write((const char *)data.data(), (std::streamsize)data.size());
        EXPECT_TRUE(out.good()) << path;
    }

    void load(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(in.good()) << path;
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

/* Creation options for "luks" with the key secret and a small "iter-time". */
inline YCryptoBlockCreateOptions luks_create_options(const char *keysecret,
                                                     int64_t iter_time = 10)
{
    YCryptoBlockCreateOptions opts = {};
    opts.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    opts.u.luks.key_secret = const_cast<char *>(keysecret);
    opts.u.luks.has_iter_time = true;
    opts.u.luks.iter_time = iter_time;
    return opts;
}

#endif
