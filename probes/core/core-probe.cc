/*
 * core-probe: checks the emulator's guest-memory dumps. Each case starts its
 * own emulator, has it write a dump into a temporary file over the machine
 * protocol and checks the file's header. The Windows-dump cases plant the
 * guest's side themselves: a debugger data block tag and a VMCOREINFO note
 * whose description is a Windows dump header, announced through the
 * firmware configuration file "etc/vmcoreinfo".
 *
 * Every check is a fatal test assertion; one that fires while an emulator
 * runs aborts, and the driver's abort hooks kill the emulator. Replies are
 * checked for the shape they are read in before anything is taken from
 * them, so a malformed one fails an assertion rather than the program.
 * Each dump file has an abort hook of its own that removes it, so a failed
 * case leaves no file behind.
 */
#include <elf.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "probes/core/libytest.h"
#include "probes/libyos/fw_cfg.h"
#include "probes/libyos/libyos-pc.h"
#include "util/exec-path.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ystring.h"

#define MACHINE_ARGS "-machine q35 -accel ytest -m 16"
#define WIN_GUEST_ARGS "-device vmcoreinfo -m 16"
#define FW_CFG_PORT 0x510

#define DUMP_CMD_FORMAT \
    "{ 'execute': 'dump-guest-memory',  'arguments': { 'paging': false, " \
    "'protocol': %s,                 'format': %s } }"
#define DUMP_CMD \
    "{ 'execute': 'dump-guest-memory',  'arguments': { 'paging': false, " \
    "'protocol': %s } }"
#define DUMP_CMD_WIN \
    "{ 'execute': 'dump-guest-memory',  'arguments': { 'paging': false, " \
    "'protocol': %s,                 'format': 'win-dmp' } }"
#define DUMP_CMD_BOGUS \
    "{ 'execute': 'dump-guest-memory',  'arguments': { 'paging': false, " \
    "'protocol': 'bogus:/x' } }"
#define CAPABILITY_CMD "{ 'execute': 'query-dump-guest-memory-capability' }"

#define MAGIC_FLAT "makedumpfile"
#define MAGIC_KDUMP "KDUMP   "
#define MAGIC_WIN "PAGEDU64"

/* The Windows note: an ELF note named VMCOREINFO holding a dump header. */
#define WIN_NOTE_ADDR 0x800000
#define WIN_NOTE_NAME "VMCOREINFO"
#define WIN_NOTE_NAME_SIZE 11
#define WIN_NOTE_DESC_OFFSET 24
#define WIN_NOTE_DESC_SIZE 0x2000
#define WIN_NOTE_SIZE (WIN_NOTE_DESC_OFFSET + WIN_NOTE_DESC_SIZE)
#define WIN_HEADER_KDBG_OFFSET 0x80
#define WIN_KDBG_ADDR 0x900000
#define WIN_KDBG_TAG_ADDR (WIN_KDBG_ADDR + 0x10)
#define WIN_KDBG_TAG "KDBG"
#define VMCOREINFO_FILE "etc/vmcoreinfo"
#define VMCOREINFO_FORMAT_ELF 1

/* The ELF header fields the check reads. */
#define ELF_HEADER_SIZE 64
#define ELF_TYPE_OFFSET 16
#define ELF_MACHINE_OFFSET 18
#define ELF_PHNUM_OFFSET_64 56
#define ELF_PHNUM_OFFSET_32 44

static uint16_t read_le16(const unsigned char *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static void unlink_dump_hook(void *path)
{
    unlink((const char *)path);
}

/* A new empty dump file, removed by the abort hooks until remove_dump. */
static char *new_dump_file(void)
{
    GError *err = nullptr;
    char *path = nullptr;
    int fd = g_file_open_tmp("core-probe-XXXXXX", &path, &err);
    g_assert_no_error(err);
    close(fd);
    ytest_add_abrt_handler(unlink_dump_hook, path);
    return path;
}

static void remove_dump(char *path)
{
    ytest_remove_abrt_handler(path);
    unlink(path);
    g_free(path);
}

static char *do_dump(YTestState *yts, const char *format)
{
    char *path = new_dump_file();
    char *protocol = g_strdup_printf("file:%s", path);
    if (format) {
        ytest_ymp_assert_success(yts, DUMP_CMD_FORMAT, protocol, format);
    } else {
        ytest_ymp_assert_success(yts, DUMP_CMD, protocol);
    }
    g_free(protocol);
    return path;
}

static void assert_valid_elf_core(const char *path)
{
    unsigned char e[ELF_HEADER_SIZE];
    FILE *f = fopen(path, "rb");
    g_assert_nonnull(f);
    g_assert_cmpint(fread(e, 1, sizeof(e), f), ==, sizeof(e));
    fclose(f);

    g_assert_cmpint(memcmp(e, ELFMAG, SELFMAG), ==, 0);
    uint16_t e_type = read_le16(e + ELF_TYPE_OFFSET);
    g_assert_cmpint(e_type, ==, ET_CORE);
    uint16_t e_machine = read_le16(e + ELF_MACHINE_OFFSET);
    g_assert(e_machine == EM_386 || e_machine == EM_X86_64);
    uint16_t e_phnum =
        read_le16(e + (e[EI_CLASS] == ELFCLASS64 ? ELF_PHNUM_OFFSET_64 : ELF_PHNUM_OFFSET_32));
    g_assert_cmpint(e_phnum, >, 0);
}

static void assert_file_magic(const char *path, const char *magic, size_t len)
{
    char *buf = (char *)g_malloc0(len);
    FILE *f = fopen(path, "rb");
    g_assert_nonnull(f);
    g_assert_cmpint(fread(buf, 1, len, f), ==, len);
    fclose(f);
    g_assert_cmpint(memcmp(buf, magic, len), ==, 0);
    g_free(buf);
}

/*
 * The reply's "formats" list, asserted to be there; a "return" that is not
 * an object has none. The reply stays the caller's.
 */
static YList *capability_formats(YDict *resp)
{
    g_assert(ydict_haskey(resp, "return"));
    YDict *ret = ydict_get_ydict(resp, "return");
    YList *formats = ret ? ydict_get_ylist(ret, "formats") : nullptr;
    g_assert_nonnull(formats);
    return formats;
}

static bool formats_have(YList *formats, const char *format)
{
    for (const YListEntry *e = ylist_first(formats); e; e = ylist_next(e)) {
        YString *name = yobject_to<YString>(ylist_entry_obj(e));
        if (name && strcmp(ystring_get_str(name), format) == 0) {
            return true;
        }
    }
    return false;
}

static bool capability_has_format(YTestState *yts, const char *format)
{
    YDict *resp = ytest_ymp(yts, CAPABILITY_CMD);
    bool found = formats_have(capability_formats(resp), format);
    yobject_unref(resp);
    return found;
}

static void put_le32(uint8_t *p, uint32_t v)
{
    v = GUINT32_TO_LE(v);
    memcpy(p, &v, sizeof(v));
}

static void put_le64(uint8_t *p, uint64_t v)
{
    v = GUINT64_TO_LE(v);
    memcpy(p, &v, sizeof(v));
}

static void install_win_note(YOSState *ys, YFWCFG *fw_cfg)
{
    uint8_t *note = (uint8_t *)g_malloc0(WIN_NOTE_SIZE);
    put_le32(note, WIN_NOTE_NAME_SIZE);
    put_le32(note + 4, WIN_NOTE_DESC_SIZE);
    put_le32(note + 8, 0);
    memcpy(note + 12, WIN_NOTE_NAME, WIN_NOTE_NAME_SIZE);
    memcpy(note + WIN_NOTE_DESC_OFFSET, MAGIC_WIN, strlen(MAGIC_WIN));
    put_le64(note + WIN_NOTE_DESC_OFFSET + WIN_HEADER_KDBG_OFFSET, WIN_KDBG_ADDR);

    ytest_memwrite(ys->yts, WIN_KDBG_TAG_ADDR, WIN_KDBG_TAG, strlen(WIN_KDBG_TAG));
    ytest_memwrite(ys->yts, WIN_NOTE_ADDR, note, WIN_NOTE_SIZE);

    uint8_t record[16] = {};
    record[0] = 1; /* host format */
    record[2] = VMCOREINFO_FORMAT_ELF;
    put_le32(record + 4, WIN_NOTE_SIZE);
    put_le64(record + 8, WIN_NOTE_ADDR);
    yfw_cfg_write_file(fw_cfg, ys, VMCOREINFO_FILE, record, sizeof(record));
    g_free(note);
}

static void test_query_capability(void)
{
    YTestState *yts = ytest_initf(MACHINE_ARGS);
    YDict *resp = ytest_ymp(yts, CAPABILITY_CMD);
    bool has_elf = formats_have(capability_formats(resp), "elf");
    g_assert_true(has_elf);
    yobject_unref(resp);
    ytest_quit(yts);
}

static void test_dump_elf(void)
{
    YTestState *yts = ytest_initf(MACHINE_ARGS);
    char *path = do_dump(yts, nullptr);
    assert_valid_elf_core(path);
    remove_dump(path);
    ytest_quit(yts);
}

static void check_dump_magic(const char *format, const char *magic)
{
    YTestState *yts = ytest_initf(MACHINE_ARGS);
    char *path = do_dump(yts, format);
    assert_file_magic(path, magic, strlen(magic));
    remove_dump(path);
    ytest_quit(yts);
}

static void test_dump_kdump_zlib(void)
{
    check_dump_magic("kdump-zlib", MAGIC_FLAT);
}

static void test_dump_kdump_raw_zlib(void)
{
    check_dump_magic("kdump-raw-zlib", MAGIC_KDUMP);
}

static void test_dump_auto_fallback(void)
{
    /* Without the guest's note the automatic choice is the kdump stream. */
    check_dump_magic("auto", MAGIC_FLAT);
}

static void assert_plain_dump_works(YTestState *yts)
{
    char *path = do_dump(yts, nullptr);
    assert_valid_elf_core(path);
    remove_dump(path);
}

static void test_dump_invalid_protocol(void)
{
    YTestState *yts = ytest_initf(MACHINE_ARGS);
    YDict *resp = ytest_ymp(yts, DUMP_CMD_BOGUS);
    g_assert(ydict_haskey(resp, "error"));
    yobject_unref(resp);
    assert_plain_dump_works(yts);
    ytest_quit(yts);
}

static void test_dump_win_dmp_unavailable(void)
{
    YTestState *yts = ytest_initf(MACHINE_ARGS);
    char *path = new_dump_file();
    char *protocol = g_strdup_printf("file:%s", path);
    YDict *resp = ytest_ymp(yts, DUMP_CMD_WIN, protocol);
    YDict *error = ydict_get_ydict(resp, "error");
    g_assert_nonnull(error);
    const char *desc = ydict_get_try_str(error, "desc");
    g_assert_nonnull(desc);
    g_assert_nonnull(strstr(desc, "vmcoreinfo"));
    yobject_unref(resp);
    g_free(protocol);
    remove_dump(path);

    assert_plain_dump_works(yts);
    ytest_quit(yts);
}

static void test_dump_win_dmp_available(void)
{
    YOSState *ys = ytest_pc_boot(WIN_GUEST_ARGS);
    YFWCFG *fw_cfg = io_fw_cfg_init(ys->yts, FW_CFG_PORT);
    g_assert_false(capability_has_format(ys->yts, "win-dmp"));
    install_win_note(ys, fw_cfg);
    g_assert_true(capability_has_format(ys->yts, "win-dmp"));
    io_fw_cfg_uninit(fw_cfg);
    ytest_shutdown(ys);
}

static void test_dump_auto_win_dmp(void)
{
    YOSState *ys = ytest_pc_boot(WIN_GUEST_ARGS);
    YFWCFG *fw_cfg = io_fw_cfg_init(ys->yts, FW_CFG_PORT);
    install_win_note(ys, fw_cfg);
    char *path = do_dump(ys->yts, "auto");
    assert_file_magic(path, MAGIC_WIN, strlen(MAGIC_WIN));
    remove_dump(path);
    io_fw_cfg_uninit(fw_cfg);
    ytest_shutdown(ys);
}

int main(int argc, char **argv)
{
    yova_init_exec_dir(argv[0]);
    const char *arch = ytest_get_arch();
    g_test_init(&argc, &argv, nullptr);

    ytest_add_func("/dump/query-capability", test_query_capability);
    ytest_add_func("/dump/elf", test_dump_elf);
    ytest_add_func("/dump/kdump-zlib", test_dump_kdump_zlib);
    ytest_add_func("/dump/kdump-raw-zlib", test_dump_kdump_raw_zlib);
    ytest_add_func("/dump/invalid-protocol", test_dump_invalid_protocol);
    ytest_add_func("/dump/auto-fallback", test_dump_auto_fallback);
    if (strcmp(arch, "x86_64") == 0) {
        ytest_add_func("/dump/win-dmp-unavailable", test_dump_win_dmp_unavailable);
        if (ytest_has_device("vmcoreinfo")) {
            ytest_add_func("/dump/win-dmp-available", test_dump_win_dmp_available);
            ytest_add_func("/dump/auto-win-dmp", test_dump_auto_win_dmp);
        }
    }
    return g_test_run();
}
