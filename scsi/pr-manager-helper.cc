/*
 * "pr-manager-helper": a persistent-reservation manager that forwards each
 * PERSISTENT RESERVE IN or OUT command, with the device's descriptor, to a
 * privileged helper process listening on a Unix socket, and hands back the
 * helper's status, data and sense.
 *
 * The socket named by "path" is trusted configuration: whatever listens
 * there receives the device's descriptor with every command and decides
 * the reservation outcome. Only an administrator's choice of path belongs
 * there.
 *
 * Wire protocol (big-endian integers in the reply): the helper sends 4
 * bytes of feature flags, the client answers with 4 zero bytes; then per
 * command the client sends the CDB padded to 16 bytes with the descriptor
 * attached, the parameter list for OUT, and reads a 104-byte reply (status,
 * data size, 96 sense bytes) followed by the data for IN.
 *
 * The helper's data size is checked before anything is read into the
 * caller's buffer: above the header's transfer length, negative, or not 0
 * for OUT, the stream is out of step and the reply is treated as a
 * communication failure.
 *
 * Commands run on worker threads; the object's mutex serialises commands
 * and connection changes (it is released while sleeping between connection
 * attempts). The channel is used in blocking mode.
 */
#include <endian.h>
#include <errno.h>
#include <string.h>

#include "io/channel-socket.h"
#include "scsi/pr-manager-helper.h"
#include "scsi/utils.h"
#include "util/host-os.h"
#include "util/macros.h"
#include "util/module.h"
#include "util/thread.h"
#include "yapi/yapi-events-block.h"
#include "yapi/yapi-types-sockets.h"
#include "yom/user-creatable.h"

#define PR_HELPER_CDB_SIZE 16
#define PR_HELPER_SENSE_SIZE 96
#define PR_HELPER_DATA_SIZE 8192
#define PR_HELPER_REPLY_SIZE (8 + PR_HELPER_SENSE_SIZE)
#define PR_HELPER_ATTEMPTS 5
#define PR_HELPER_RETRY_PAUSE_NS 1000000000LL

struct PRManagerHelper {
    PRManager parent;
    char *path;
    YovaMutex lock;
    YIOChannel *ioc;
};

#define PR_MANAGER_HELPER(obj) OBJECT_CHECK(PRManagerHelper, obj, TYPE_PR_MANAGER_HELPER)

static void pr_manager_send_status_changed_event(PRManagerHelper *pr_mgr)
{
    const char *id = object_get_canonical_path_component(OBJECT(pr_mgr));

    if (id) {
        yapi_event_send_pr_manager_status_changed(id, pr_mgr->ioc != NULL);
    }
}

/* Called with the mutex held: the stream is out of step or gone. */
static void pr_manager_helper_disconnect(PRManagerHelper *pr_mgr)
{
    if (pr_mgr->ioc) {
        object_unref(OBJECT(pr_mgr->ioc));
        pr_mgr->ioc = NULL;
        pr_manager_send_status_changed_event(pr_mgr);
    }
}

static int pr_manager_helper_read(PRManagerHelper *pr_mgr, void *buf, int sz, Error **errp)
{
    if (yio_channel_read_all(pr_mgr->ioc, static_cast<char *>(buf), sz, errp) < 0) {
        pr_manager_helper_disconnect(pr_mgr);
        return -EINVAL;
    }
    return 0;
}

static int pr_manager_helper_write(PRManagerHelper *pr_mgr, int fd, const void *buf, int sz,
                                   Error **errp)
{
    struct iovec iov = {const_cast<void *>(buf), (size_t)sz};
    int ret = yio_channel_writev_full_all(pr_mgr->ioc, &iov, 1, fd == -1 ? NULL : &fd,
                                          fd == -1 ? 0 : 1, 0, errp);
    if (ret < 0) {
        pr_manager_helper_disconnect(pr_mgr);
        return -EINVAL;
    }
    return 0;
}

/* A signed big-endian number of the reply. */
static int32_t pr_manager_helper_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return (int32_t)be32toh(v);
}

/* Called with the mutex held and no channel. */
static int pr_manager_helper_initialize(PRManagerHelper *pr_mgr, Error **errp)
{
    SocketAddress saddr = {};
    saddr.type = SOCKET_ADDRESS_TYPE_UNIX;
    saddr.u.y_unix.path = pr_mgr->path;

    assert(!pr_mgr->ioc);
    YIOChannelSocket *sioc = yio_channel_socket_new();
    yio_channel_set_name(YIO_CHANNEL(sioc), "pr-manager-helper");
    if (yio_channel_socket_connect_sync(sioc, &saddr, errp) < 0) {
        object_unref(OBJECT(sioc));
        return -ENOTCONN;
    }
    yio_channel_set_delay(YIO_CHANNEL(sioc), false);
    pr_mgr->ioc = YIO_CHANNEL(sioc);

    /* The helper's feature flags: none are defined, so they are read and ignored. */
    uint32_t flags;
    if (pr_manager_helper_read(pr_mgr, &flags, sizeof(flags), errp) < 0) {
        return -EINVAL;
    }
    flags = 0;
    if (pr_manager_helper_write(pr_mgr, -1, &flags, sizeof(flags), errp) < 0) {
        return -EINVAL;
    }
    pr_manager_send_status_changed_event(pr_mgr);
    return 0;
}

/* Step 1 of running a command: nothing is sent unless the header is sound. */
static int pr_manager_helper_validate(const struct sg_io_hdr *io_hdr, uint8_t *cdb,
                                      uint32_t *expected_dir, int *out_size)
{
    if (io_hdr->cmd_len < 1 || io_hdr->cmd_len > PR_HELPER_CDB_SIZE) {
        return -EINVAL;
    }
    memset(cdb, 0, PR_HELPER_CDB_SIZE);
    memcpy(cdb, io_hdr->cmdp, io_hdr->cmd_len);
    assert(cdb[0] == SCSI_OP_PERSISTENT_RESERVE_OUT || cdb[0] == SCSI_OP_PERSISTENT_RESERVE_IN);
    *expected_dir =
        cdb[0] == SCSI_OP_PERSISTENT_RESERVE_OUT ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    if (io_hdr->dxfer_direction != (int)*expected_dir) {
        return -EINVAL;
    }
    int len = scsi_cdb_xfer(cdb);
    if (len > PR_HELPER_DATA_SIZE || (unsigned int)len > io_hdr->dxfer_len) {
        return -EINVAL;
    }
    *out_size = len;
    return 0;
}

/* Steps 2 to 5, with the mutex held: connect, send, read the reply and fill the header. */
static int pr_manager_helper_exchange(PRManagerHelper *pr_mgr, int fd, const uint8_t *cdb,
                                      bool out, int xfer, struct sg_io_hdr *io_hdr)
{
    int ret = -ENOTCONN;

    for (int attempt = 0; attempt < PR_HELPER_ATTEMPTS; attempt++) {
        if (!pr_mgr->ioc) {
            ret = pr_manager_helper_initialize(pr_mgr, NULL);
            if (ret < 0) {
                yova_mutex_unlock(&pr_mgr->lock);
                yova_host_sleep_ns(PR_HELPER_RETRY_PAUSE_NS);
                yova_mutex_lock(&pr_mgr->lock);
                continue;
            }
        }
        ret = pr_manager_helper_write(pr_mgr, fd, cdb, PR_HELPER_CDB_SIZE, NULL);
        if (ret >= 0) {
            break;
        }
    }
    if (ret < 0) {
        return ret;
    }

    if (out) {
        io_hdr->resid = io_hdr->dxfer_len - xfer;
        if (xfer > 0) {
            ret = pr_manager_helper_write(pr_mgr, -1, io_hdr->dxferp, xfer, NULL);
            if (ret < 0) {
                return ret;
            }
        }
    }

    uint8_t reply[PR_HELPER_REPLY_SIZE];
    ret = pr_manager_helper_read(pr_mgr, reply, sizeof(reply), NULL);
    if (ret < 0) {
        return ret;
    }
    int32_t status = pr_manager_helper_be32(reply);
    int32_t size = pr_manager_helper_be32(reply + 4);
    /* A size the command cannot take means the stream is out of step. */
    if (size < 0 || (out && size != 0) || (!out && (uint32_t)size > io_hdr->dxfer_len)) {
        pr_manager_helper_disconnect(pr_mgr);
        return -EINVAL;
    }
    if (!out) {
        if (size > 0) {
            ret = pr_manager_helper_read(pr_mgr, io_hdr->dxferp, size, NULL);
            if (ret < 0) {
                return ret;
            }
        }
        io_hdr->resid = io_hdr->dxfer_len - size;
    }

    io_hdr->status = status;
    if (status == SCSI_STATUS_CHECK_CONDITION) {
        int sense_len = MIN((int)io_hdr->mx_sb_len, PR_HELPER_SENSE_SIZE);
        io_hdr->driver_status = SG_ERR_DRIVER_SENSE;
        io_hdr->sb_len_wr = sense_len;
        memcpy(io_hdr->sbp, reply + 8, sense_len);
    }
    return 0;
}

int pr_manager_helper_run(PRManager *p, int fd, struct sg_io_hdr *io_hdr)
{
    PRManagerHelper *pr_mgr = PR_MANAGER_HELPER(p);
    uint8_t cdb[PR_HELPER_CDB_SIZE];
    uint32_t expected_dir;
    int xfer;

    int ret = pr_manager_helper_validate(io_hdr, cdb, &expected_dir, &xfer);
    if (ret < 0) {
        return ret;
    }

    yova_mutex_lock(&pr_mgr->lock);
    ret = pr_manager_helper_exchange(pr_mgr, fd, cdb, cdb[0] == SCSI_OP_PERSISTENT_RESERVE_OUT,
                                     xfer, io_hdr);
    if (ret < 0) {
        /* Communication failure: the initiator sees LUN COMMUNICATION FAILURE. */
        int sense_len = scsi_build_sense_buf(io_hdr->sbp, io_hdr->mx_sb_len,
                                             sense_code_LUN_COMM_FAILURE, true);
        io_hdr->driver_status = SG_ERR_DRIVER_SENSE;
        io_hdr->sb_len_wr = MIN(io_hdr->mx_sb_len, sense_len);
        io_hdr->status = SCSI_STATUS_CHECK_CONDITION;
    }
    yova_mutex_unlock(&pr_mgr->lock);
    return ret;
}

void pr_manager_helper_adopt_channel(PRManager *p, YIOChannel *ioc)
{
    PRManagerHelper *pr_mgr = PR_MANAGER_HELPER(p);
    YovaMutexGuard guard(&pr_mgr->lock);

    if (pr_mgr->ioc) {
        object_unref(OBJECT(pr_mgr->ioc));
    }
    pr_mgr->ioc = ioc;
}

static bool pr_manager_helper_is_connected(PRManager *p)
{
    PRManagerHelper *pr_mgr = PR_MANAGER_HELPER(p);
    YovaMutexGuard guard(&pr_mgr->lock);

    return pr_mgr->ioc != NULL;
}

static void pr_manager_helper_complete(UserCreatable *uc, Error **errp)
{
    PRManagerHelper *pr_mgr = PR_MANAGER_HELPER(uc);
    YovaMutexGuard guard(&pr_mgr->lock);

    pr_manager_helper_initialize(pr_mgr, errp);
}

static char *get_path(Object *obj, Error **)
{
    return g_strdup(PR_MANAGER_HELPER(obj)->path);
}

static void set_path(Object *obj, const char *str, Error **)
{
    PRManagerHelper *pr_mgr = PR_MANAGER_HELPER(obj);

    g_free(pr_mgr->path);
    pr_mgr->path = g_strdup(str);
}

static void pr_manager_helper_instance_init(Object *obj)
{
    yova_mutex_init(&PR_MANAGER_HELPER(obj)->lock);
}

static void pr_manager_helper_instance_finalize(Object *obj)
{
    PRManagerHelper *pr_mgr = PR_MANAGER_HELPER(obj);

    if (pr_mgr->ioc) {
        object_unref(OBJECT(pr_mgr->ioc));
    }
    g_free(pr_mgr->path);
    yova_mutex_destroy(&pr_mgr->lock);
}

static void pr_manager_helper_class_init(ObjectClass *klass, void *)
{
    PRManagerClass *prmgr_klass = PR_MANAGER_CLASS(klass);
    UserCreatableClass *uc_klass = USER_CREATABLE_CLASS(klass);

    object_class_property_add_str(klass, "path", get_path, set_path);
    uc_klass->complete = pr_manager_helper_complete;
    prmgr_klass->run = pr_manager_helper_run;
    prmgr_klass->is_connected = pr_manager_helper_is_connected;
}

static const TypeInfo pr_manager_helper_info = {
    .name = TYPE_PR_MANAGER_HELPER,
    .parent = TYPE_PR_MANAGER,
    .instance_size = sizeof(PRManagerHelper),
    .instance_init = pr_manager_helper_instance_init,
    .instance_finalize = pr_manager_helper_instance_finalize,
    .class_init = pr_manager_helper_class_init,
};

static void pr_manager_helper_register_types(void)
{
    type_register_static(&pr_manager_helper_info);
}

module_init(pr_manager_helper_register_types, MODULE_INIT_OBJECT_TYPE)
