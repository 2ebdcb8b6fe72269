/*
 * The machine-protocol side of guest-memory dumps: which formats can be
 * written now, and the dump command itself. The command is synchronous: the
 * file is complete when the reply goes out.
 *
 * The only target is "file:<path>". The path is opened for writing with
 * truncation and never through a symbolic link, so a link planted where the
 * client expects its file cannot redirect guest memory elsewhere. A file
 * that has to be created gets owner-only permissions: it holds guest memory.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "standin/dump-messages.h"
#include "standin/dump.h"
#include "standin/ymp-server-messages.h"
#include "standin/ymp-server.h"
#include "yobject/ylist.h"

#define DUMP_PROTOCOL_FILE "file:"
typedef struct StandinDumpFormatName {
    const char *name;
    StandinDumpFormat format;
    bool needs_win_header;
} StandinDumpFormatName;

/* In the order the capability query lists them. */
static const StandinDumpFormatName standin_dump_formats[] = {
    {.name = "elf", .format = STANDIN_DUMP_ELF, .needs_win_header = false},
    {.name = "kdump-zlib", .format = STANDIN_DUMP_KDUMP_ZLIB, .needs_win_header = false},
    {.name = "kdump-raw-zlib",
     .format = STANDIN_DUMP_KDUMP_RAW_ZLIB,
     .needs_win_header = false},
    {.name = "win-dmp", .format = STANDIN_DUMP_WIN_DMP, .needs_win_header = true},
};
#define DUMP_FORMAT_AUTO "auto"

YObject *standin_ymp_query_dump_capability(StandinYmp *ymp, YDict *args, Error **errp)
{
    if (!standin_ymp_check_args(args, {}, false, errp)) {
        return nullptr;
    }
    bool win = standin_dump_win_available(ymp->machine);
    YList *formats = ylist_new();
    for (const StandinDumpFormatName &f : standin_dump_formats) {
        if (!f.needs_win_header || win) {
            ylist_append_str(formats, f.name);
        }
    }
    YDict *ret = ydict_new();
    ydict_put_obj(ret, "formats", YOBJECT(formats));
    return YOBJECT(ret);
}

/* The format a name asks for; "auto" prefers the Windows dump when possible. */
static bool standin_dump_pick_format(StandinMachine *m, const char *name,
                                     StandinDumpFormat *format, Error **errp)
{
    bool win = standin_dump_win_available(m);
    if (strcmp(name, DUMP_FORMAT_AUTO) == 0) {
        *format = win ? STANDIN_DUMP_WIN_DMP : STANDIN_DUMP_KDUMP_ZLIB;
        return true;
    }
    for (const StandinDumpFormatName &f : standin_dump_formats) {
        if (strcmp(f.name, name) != 0) {
            continue;
        }
        if (f.needs_win_header && !win) {
            error_setg(errp, STANDIN_DUMP_MSG_NO_VMCOREINFO);
            return false;
        }
        *format = f.format;
        return true;
    }
    error_setg(errp, STANDIN_YMP_DUMP_BAD_FORMAT, name);
    return false;
}

YObject *standin_ymp_dump_guest_memory(StandinYmp *ymp, YDict *args, Error **errp)
{
    static const StandinYmpParam params[] = {
        {.name = "paging", .type = YTYPE_YBOOL},
        {.name = "protocol", .type = YTYPE_YSTRING},
        {.name = "format", .type = YTYPE_YSTRING, .optional = true},
    };
    if (!standin_ymp_check_args(args, params, false, errp)) {
        return nullptr;
    }
    if (ydict_get_bool(args, "paging")) {
        error_setg(errp, STANDIN_YMP_DUMP_PAGING);
        return nullptr;
    }
    const char *protocol = ydict_get_str(args, "protocol");
    if (!g_str_has_prefix(protocol, DUMP_PROTOCOL_FILE)) {
        error_setg(errp, STANDIN_YMP_BAD_PROTOCOL, protocol);
        return nullptr;
    }
    const char *format_name = ydict_get_try_str(args, "format");
    StandinDumpFormat format = STANDIN_DUMP_ELF;
    if (format_name && !standin_dump_pick_format(ymp->machine, format_name, &format, errp)) {
        return nullptr;
    }

    const char *path = protocol + strlen(DUMP_PROTOCOL_FILE);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_setg_errno(errp, errno, STANDIN_DUMP_MSG_OPEN, path);
        return nullptr;
    }
    bool ok = standin_dump_write(ymp->machine, format, fd, errp);
    if (close(fd) < 0 && ok) {
        error_setg_errno(errp, errno, STANDIN_DUMP_MSG_WRITE);
        ok = false;
    }
    return ok ? YOBJECT(ydict_new()) : nullptr;
}
