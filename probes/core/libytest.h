/*
 * Driving an emulator process under test: starting it with both protocol
 * sockets on its command line, the line-based test protocol (ports, guest
 * memory, the virtual clock, interrupt lines) and the instance side of the
 * machine protocol (events, waits, success and failure checks).
 *
 * Everything runs on the check program's one thread. The only asynchronous
 * entry is the SIGABRT handler, which kills and reaps the child of every live
 * instance; hooks are added and removed only outside it. Failures are fatal
 * assertions of GLib's test framework, or a message and exit(1) for a missing
 * or malformed emulator path.
 */
#ifndef PROBES_CORE_LIBYTEST_H
#define PROBES_CORE_LIBYTEST_H

#include <glib.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "probes/core/libymp.h"

#define MAX_IRQ 256

/* The fixed part of the emulator's command line, around the extra arguments. */
#define YTEST_ARGS_FORMAT \
    "%s-ytest unix:%s -ytest-log %s -chardev socket,path=%s,id=char0 " \
    "-mon chardev=char0,mode=control -display none -audio none %s " \
    "-accel ytest"

typedef struct YTestState YTestState;

typedef void (*YTestSendFn)(YTestState *s, const char *buf);
typedef void (*ExternalSendFn)(void *s, const char *buf);
typedef char *(*YTestRecvFn)(YTestState *s);

typedef struct YTestTransportOps {
    YTestSendFn send;             /* writes one command text */
    ExternalSendFn external_send; /* the in-process emulator's entry */
    YTestRecvFn recv_line;        /* next reply line, without its newline */
} YTestTransportOps;

/* Returns true when the event is consumed; false queues it. */
typedef bool (*YTestYMPEventCallback)(YTestState *s, const char *name, YDict *event,
                                      void *opaque);

struct YTestState {
    int fd;              /* connected test-protocol socket, or -1 */
    int ymp_fd;          /* connected machine-protocol socket, or -1 */
    int sock;            /* listening test-protocol socket; -1 once accepted */
    int ympsock;         /* listening machine-protocol socket; -1 once accepted */
    pid_t yova_pid;      /* the child; -1 once reaped or when there is none */
    int wstatus;         /* status of the last successful wait */
    int expected_status; /* exit status that counts as success */
    bool big_endian;
    bool irq_level[MAX_IRQ];
    GString *rx; /* test-protocol bytes not yet consumed as lines */
    YTestTransportOps ops;
    GQueue pending_events; /* machine-protocol events, oldest first, owned */
    YTestYMPEventCallback event_callback;
    void *event_data;
};

/* While set, starting a child does not log its command text. */
extern bool silence_spawn_log;

/* Creating and ending instances. */
YTestState *ytest_init(const char *extra_args);
YTestState *ytest_initf(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
YTestState *ytest_vinitf(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
YTestState *ytest_init_ext(const char *var, const char *extra_args, YList *capabilities,
                           bool do_connect);
YTestState *ytest_init_without_ymp_handshake(const char *extra_args);
YTestState *ytest_init_with_serial(const char *extra_args, int *sock_fd);
YTestState *ytest_init_after_exec(YTestState *s);
void ytest_inproc_init(YTestState **s, bool log, const char *arch, ExternalSendFn send);
void ytest_client_inproc_recv(void *opaque, const char *str);

void ytest_quit(YTestState *s);
void ytest_kill_yova(YTestState *s);
void ytest_wait_yova(YTestState *s);
bool ytest_probe_child(YTestState *s);
void ytest_set_expected_status(YTestState *s, int status);
pid_t ytest_pid(YTestState *s);
bool ytest_big_endian(YTestState *s);
void ytest_add_abrt_handler(GHookFunc fn, const void *data);
void ytest_remove_abrt_handler(void *data);

/* Environment, sockets and helpers. */
const char *ytest_yova_binary(const char *var);
const char *ytest_get_arch(void);
char *ytest_yova_args(const char *extra_args);
int ytest_socket_server(const char *socket_path);
int socket_accept(int sock);
void ytest_connect(YTestState *s);
void ytest_ymp_handshake(YTestState *s, YList *capabilities);
bool have_yova_img(void);
bool mkimg(const char *file, const char *fmt, unsigned size_mb);

/*
 * The text as one shell word: unchanged when it holds only characters the
 * shell never treats specially, else single-quoted.
 */
char *ytest_shell_word(const char *text);

/* Text test protocol. */
void ytest_client_socket_send(YTestState *s, const char *buf);
char *ytest_client_socket_recv_line(YTestState *s);
void ytest_sendf(YTestState *s, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
gchar **ytest_rsp_args(YTestState *s, int expected_args);

void ytest_outb(YTestState *s, uint16_t addr, uint8_t value);
void ytest_outw(YTestState *s, uint16_t addr, uint16_t value);
void ytest_outl(YTestState *s, uint16_t addr, uint32_t value);
uint8_t ytest_inb(YTestState *s, uint16_t addr);
uint16_t ytest_inw(YTestState *s, uint16_t addr);
uint32_t ytest_inl(YTestState *s, uint16_t addr);
void ytest_writeb(YTestState *s, uint64_t addr, uint8_t value);
void ytest_writew(YTestState *s, uint64_t addr, uint16_t value);
void ytest_writel(YTestState *s, uint64_t addr, uint32_t value);
void ytest_writeq(YTestState *s, uint64_t addr, uint64_t value);
uint8_t ytest_readb(YTestState *s, uint64_t addr);
uint16_t ytest_readw(YTestState *s, uint64_t addr);
uint32_t ytest_readl(YTestState *s, uint64_t addr);
uint64_t ytest_readq(YTestState *s, uint64_t addr);
void ytest_memread(YTestState *s, uint64_t addr, void *data, size_t size);
void ytest_memwrite(YTestState *s, uint64_t addr, const void *data, size_t size);
void ytest_bufread(YTestState *s, uint64_t addr, void *data, size_t size);
void ytest_bufwrite(YTestState *s, uint64_t addr, const void *data, size_t size);
void ytest_memset(YTestState *s, uint64_t addr, uint8_t pattern, size_t size);
int64_t ytest_clock_step_next(YTestState *s);
int64_t ytest_clock_step(YTestState *s, int64_t step);
int64_t ytest_clock_set(YTestState *s, int64_t val);
void ytest_irq_intercept_out(YTestState *s, const char *string);
void ytest_irq_intercept_out_named(YTestState *s, const char *qom_path, const char *name);
void ytest_irq_intercept_in(YTestState *s, const char *string);
void ytest_set_irq_in(YTestState *s, const char *string, const char *name, int irq, int level);
bool ytest_get_irq(YTestState *s, int num);
void ytest_module_load(YTestState *s, const char *prefix, const char *libname);
uint64_t ytest_rtas_call(YTestState *s, const char *name, uint32_t nargs, uint64_t args,
                         uint32_t nret, uint64_t ret);
uint64_t ytest_csr_call(YTestState *s, const char *name, uint64_t cpu, int csr, uint64_t *val);

/* Check-case registration under "/<arch>/<path>". */
void ytest_add_func(const char *str, void (*fn)(void));
void ytest_add_data_func(const char *str, const void *data, void (*fn)(const void *));
void ytest_add_data_func_full(const char *str, void *data, void (*fn)(const void *),
                              GDestroyNotify data_free_func);

/* Machine protocol at the level of an instance. */
void ytest_ymp_vsend_fds(YTestState *s, int *fds, size_t fds_num, const char *fmt, va_list ap)
    G_GNUC_PRINTF(4, 0);
void ytest_ymp_vsend(YTestState *s, const char *fmt, va_list ap) G_GNUC_PRINTF(2, 0);
void ytest_ymp_send(YTestState *s, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void ytest_ymp_send_raw(YTestState *s, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
YDict *ytest_vymp_fds(YTestState *s, int *fds, size_t fds_num, const char *fmt, va_list ap)
    G_GNUC_PRINTF(4, 0);
YDict *ytest_vymp(YTestState *s, const char *fmt, va_list ap) G_GNUC_PRINTF(2, 0);
YDict *ytest_ymp_fds(YTestState *s, int *fds, size_t fds_num, const char *fmt, ...)
    G_GNUC_PRINTF(4, 5);
YDict *ytest_ymp(YTestState *s, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
YDict *ytest_ymp_receive_dict(YTestState *s);
YDict *ytest_ymp_receive(YTestState *s);
void ytest_ymp_set_event_callback(YTestState *s, YTestYMPEventCallback cb, void *opaque);
YDict *ytest_ymp_event_ref(YTestState *s, const char *event);
YDict *ytest_ymp_eventwait_ref(YTestState *s, const char *event);
void ytest_ymp_eventwait(YTestState *s, const char *event);

YDict *ytest_vymp_assert_success_ref(YTestState *s, const char *fmt, va_list args)
    G_GNUC_PRINTF(2, 0);
void ytest_vymp_assert_success(YTestState *s, const char *fmt, va_list args)
    G_GNUC_PRINTF(2, 0);
YDict *ytest_vymp_fds_assert_success_ref(YTestState *s, int *fds, size_t nfds, const char *fmt,
                                         va_list args) G_GNUC_PRINTF(4, 0);
void ytest_vymp_fds_assert_success(YTestState *s, int *fds, size_t nfds, const char *fmt,
                                   va_list args) G_GNUC_PRINTF(4, 0);
YDict *ytest_vymp_assert_failure_ref(YTestState *s, const char *fmt, va_list args)
    G_GNUC_PRINTF(2, 0);
YDict *ytest_ymp_assert_success_ref(YTestState *s, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void ytest_ymp_assert_success(YTestState *s, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
YDict *ytest_ymp_fds_assert_success_ref(YTestState *s, int *fds, size_t nfds, const char *fmt,
                                        ...) G_GNUC_PRINTF(4, 5);
void ytest_ymp_fds_assert_success(YTestState *s, int *fds, size_t nfds, const char *fmt, ...)
    G_GNUC_PRINTF(4, 5);
YDict *ytest_ymp_assert_failure_ref(YTestState *s, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

/*
 * Ready-made machine-protocol exchanges. The inventory queries start their
 * own short-lived emulator with "-machine none" and keep the answer for the
 * rest of the program: the machine list per emulator path, the CPU models
 * once, the type lists in the cache the caller names.
 */
typedef struct YTestMachineInfo {
    char *name;  /* none in the record that ends the array */
    char *alias; /* or none */
} YTestMachineInfo;

typedef struct YTestCpuModel {
    char *name;
    char *alias_of; /* or none */
    bool deprecated;
} YTestCpuModel;

void ytest_system_reset_nowait(YTestState *s);
void ytest_system_reset(YTestState *s);
char *ytest_vhmp(YTestState *s, const char *fmt, va_list ap) G_GNUC_PRINTF(2, 0);
char *ytest_hmp(YTestState *s, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void ytest_ymp_device_add_ydict(YTestState *s, const char *drv, const YDict *arguments);
void ytest_ymp_device_add(YTestState *s, const char *driver, const char *id, const char *fmt,
                          ...) G_GNUC_PRINTF(4, 5);
void ytest_ymp_device_del_send(YTestState *s, const char *id);
void ytest_ymp_device_del(YTestState *s, const char *id);
void ytest_ymp_add_client(YTestState *s, const char *protocol, int fd);
void ytest_yom_set_bool(YTestState *s, const char *path, const char *property, bool value);
bool ytest_yom_get_bool(YTestState *s, const char *path, const char *property);

/* The cached array, ended by a record whose name is none; not the caller's. */
YTestMachineInfo *ytest_get_machines(const char *var);
void ytest_cb_for_every_machine(void (*cb)(const char *machine), bool skip_old_versioned);
char *ytest_resolve_machine_alias(const char *var, const char *alias);
bool ytest_has_machine_with_env(const char *var, const char *machine);
bool ytest_has_machine(const char *machine);
bool ytest_has_cpu_model(const char *cpu);
bool ytest_yom_has_concrete_type(const char *parent_typename, const char *type_name,
                                 YList **cached_list);
bool ytest_has_device(const char *device);
bool ytest_has_accel(const char *accel_name);

#endif
