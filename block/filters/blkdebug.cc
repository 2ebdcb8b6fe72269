/*
 * The blkdebug filter (see block/filters/blkdebug.h).
 *
 * Every rule belongs to the list of its event, newest first. Inject-error
 * rules are armed by moving them onto the active list when their event
 * fires; requests test the active list from its head. s->lock guards the
 * event lists, the active list, the suspended list and the state; it is
 * never held across a yield, a sleep or the entry of another coroutine, so
 * resuming a request releases it around the entry.
 *
 * A breakpoint parks the coroutine that reported its event; it stays
 * parked until resumed by tag (closing the node does not resume it, so
 * whoever set the breakpoint resumes it before closing).
 */
#include "block/filters/blkdebug.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "block/filters/blkdebug-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/discard-truncate.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "config/yova-config.h"
#include "config/yova-option-ydict.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/async/timer.h"
#include "util/cutils.h"
#include "util/emulator.h"
#include "util/macros.h"
#include "util/queue.h"
#include "util/string-utils.h"
#include "util/thread.h"
#include "util/yova-option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

// Makes requests to an image fail, wait or stop at chosen events. Opening turns the rule file and
// the node's options into rules, opens the child and then reads the limit overrides. From then on
// blkdebug_co_debug_event runs the rules of each reported event: they arm an error, switch the
// state number or park the coroutine. Reads, writes, zero writes, discards, flushes and status
// queries ask rule_check first and reach the child only if it returns 0. The breakpoint callbacks
// add and remove suspend rules while the node runs, and wake parked coroutines by tag.
enum BlkdebugAction {
    ACTION_INJECT_ERROR = 0,
    ACTION_SET_STATE = 1,
    ACTION_SUSPEND = 2,
    ACTION__MAX = 3,
};

/* Read, write, write-zeroes, discard and flush: what a rule without "iotype" matches. */
static constexpr uint64_t BLKDEBUG_IOTYPE_MASK_DEFAULT = 31;

typedef struct BlkdebugRule BlkdebugRule;
// One rule of one event. The action decides which member of the union is valid; reading another
// one would misread its bytes, for instance an iotype mask as a tag pointer.
struct BlkdebugRule {
    BlkdebugEvent event;
    int action;
    int state; /* 0: any state */
    union {
        struct {
            // Bit n stands for the BlkdebugIOType with value n.
            uint64_t iotype_mask;
            // A positive errno, negated when it is returned; 0 makes the rule a pure delay.
            int error;
            int immediately;
            // Counts matching requests, not events: the rule stays armed until a request hits it
            // and is freed then.
            int once;
            int64_t offset; /* -1: any */
            int64_t delay_ns;
        } inject;
        struct {
            int new_state;
        } set_state;
        struct {
            char *tag;
        } suspend;
    } options;
    // Links the rule into its event's list for its whole life. Arming adds the second link below
    // without touching this one, so the same rule can fire again at the next event.
    YLIST_ENTRY(BlkdebugRule) next;
    YLIST_ENTRY(BlkdebugRule) active_next;
    // True exactly while active_next is linked. blkdebug_deactivate depends on it, because
    // unlinking an entry that is on no list would corrupt memory.
    bool active;
};

// A parked coroutine. It has its own copy of the tag, because the rule that parked it is freed as
// soon as it fires.
typedef struct BlkdebugSuspendedReq {
    Coroutine *co;
    char *tag;
    YLIST_ENTRY(BlkdebugSuspendedReq) next;
} BlkdebugSuspendedReq;

// State of one node. Neither the list heads nor the limits are initialised in this code, so
// opening relies on the memory arriving zeroed. A limit of 0 means that the value is not
// overridden.
typedef struct BDRVBlkdebugState {
    uint64_t align;
    uint64_t max_transfer;
    uint64_t opt_write_zero;
    uint64_t max_write_zero;
    uint64_t opt_discard;
    uint64_t max_discard;

    // An owned copy of the rule file's name, or null if there is none; blkdebug_refresh_filename
    // needs it long after the options are gone.
    char *config_file;
    // Permission bits that blkdebug_child_perm adds to those taken on the child; the next field
    // holds the bits it stops sharing.
    uint64_t take_child_perms;
    uint64_t unshare_child_perms;

    // Compared with the state of each rule when an event fires. A rule's 0 matches whatever value
    // is here.
    int state;
    YLIST_HEAD(, BlkdebugRule) rules[BLKDBG__MAX];
    YLIST_HEAD(, BlkdebugRule) active_rules;
    YLIST_HEAD(, BlkdebugSuspendedReq) suspended_reqs;
    YovaMutex lock;
} BDRVBlkdebugState;

static BDRVBlkdebugState *blkdebug_state(BlockDriverState *bs)
{
    return static_cast<BDRVBlkdebugState *>(bs->opaque);
}

/* ---- Option lists ---- */

static const YovaOptDesc blkdebug_opts_desc[] = {
    {.name = BLKDEBUG_OPT_CONFIG,
     .type = YOVA_OPT_STRING,
     .help = BLKDEBUG_MSG_HELP_CONFIG,
     .default_value = nullptr},
    {.name = BLKDEBUG_OPT_IMAGE,
     .type = YOVA_OPT_STRING,
     .help = BLKDEBUG_MSG_HELP_IMAGE,
     .default_value = nullptr},
    {.name = "align",
     .type = YOVA_OPT_SIZE,
     .help = BLKDEBUG_MSG_HELP_ALIGN,
     .default_value = nullptr},
    {.name = "max-transfer",
     .type = YOVA_OPT_SIZE,
     .help = BLKDEBUG_MSG_HELP_MAX_TRANSFER,
     .default_value = nullptr},
    {.name = "opt-write-zero",
     .type = YOVA_OPT_SIZE,
     .help = BLKDEBUG_MSG_HELP_OPT_WRITE_ZERO,
     .default_value = nullptr},
    {.name = "max-write-zero",
     .type = YOVA_OPT_SIZE,
     .help = BLKDEBUG_MSG_HELP_MAX_WRITE_ZERO,
     .default_value = nullptr},
    {.name = "opt-discard",
     .type = YOVA_OPT_SIZE,
     .help = BLKDEBUG_MSG_HELP_OPT_DISCARD,
     .default_value = nullptr},
    {.name = "max-discard",
     .type = YOVA_OPT_SIZE,
     .help = BLKDEBUG_MSG_HELP_MAX_DISCARD,
     .default_value = nullptr},
    {},
};

static YovaOptsList blkdebug_runtime_opts = {
    .name = "blkdebug",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = YTAILQ_HEAD_INITIALIZER(blkdebug_runtime_opts.head),
    .desc = blkdebug_opts_desc,
};

// The defaults are not given here but in add_rule, where the values are read. The empty entry ends
// the list.
static const YovaOptDesc inject_error_opts_desc[] = {
    {.name = "event", .type = YOVA_OPT_STRING, .help = nullptr, .default_value = nullptr},
    {.name = "state", .type = YOVA_OPT_NUMBER, .help = nullptr, .default_value = nullptr},
    {.name = "iotype", .type = YOVA_OPT_STRING, .help = nullptr, .default_value = nullptr},
    {.name = "errno", .type = YOVA_OPT_NUMBER, .help = nullptr, .default_value = nullptr},
    {.name = "sector", .type = YOVA_OPT_NUMBER, .help = nullptr, .default_value = nullptr},
    {.name = "once", .type = YOVA_OPT_BOOL, .help = nullptr, .default_value = nullptr},
    {.name = "immediately", .type = YOVA_OPT_BOOL, .help = nullptr, .default_value = nullptr},
    {.name = "delay-ns", .type = YOVA_OPT_NUMBER, .help = nullptr, .default_value = nullptr},
    {},
};

static YovaOptsList inject_error_opts = {
    .name = "inject-error",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = YTAILQ_HEAD_INITIALIZER(inject_error_opts.head),
    .desc = inject_error_opts_desc,
};

// "new_state" is spelled with an underscore, unlike "delay-ns"; add_rule looks it up in the same
// spelling.
static const YovaOptDesc set_state_opts_desc[] = {
    {.name = "event", .type = YOVA_OPT_STRING, .help = nullptr, .default_value = nullptr},
    {.name = "state", .type = YOVA_OPT_NUMBER, .help = nullptr, .default_value = nullptr},
    {.name = "new_state", .type = YOVA_OPT_NUMBER, .help = nullptr, .default_value = nullptr},
    {},
};

static YovaOptsList set_state_opts = {
    .name = "set-state",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = YTAILQ_HEAD_INITIALIZER(set_state_opts.head),
    .desc = set_state_opts_desc,
};

// Both lists are static and so shared by all blkdebug nodes. They must be emptied after each read,
// or the next node opened would inherit these rules.
static YovaOptsList *config_groups[] = {&inject_error_opts, &set_state_opts, nullptr};

// Lets a unique_ptr own the options in blkdebug_open, so they are deleted on each of its returns.
struct BlkdebugOptsDel {
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};

/* ---- Rules ---- */

static void blkdebug_deactivate(BlkdebugRule *rule)
{
    // The test makes a second call harmless, and lets remove_rule call this for rules that were
    // never armed.
    if (rule->active) {
        YLIST_REMOVE(rule, active_next);
        rule->active = false;
    }
}

/* Unlinks the rule from every list and frees it; called with the lock held (or before sharing). */
static void remove_rule(BlkdebugRule *rule)
{
    // Only suspend rules own a string. For the other actions the same bytes hold numbers, which
    // must not reach g_free.
    if (rule->action == ACTION_SUSPEND) {
        g_free(rule->options.suspend.tag);
    }
    // An armed rule has to leave the active list before it is freed, or rule_check would walk into
    // freed memory.
    blkdebug_deactivate(rule);
    YLIST_REMOVE(rule, next);
    g_free(rule);
}

static void blkdebug_free_rules(BDRVBlkdebugState *s)
{
    // Armed rules need no pass of their own: they are still on their event lists, and remove_rule
    // takes them off the active list too. The walk fetches the successor first because the current
    // rule is freed.
    for (int i = 0; i < BLKDBG__MAX; i++) {
        BlkdebugRule *rule, *next;
        YLIST_FOREACH_SAFE (rule, &s->rules[i], next, next) {
            remove_rule(rule);
        }
    }
}

static void blkdebug_insert_rule(BDRVBlkdebugState *s, BlkdebugRule *rule)
{
    // Takes the lock itself, so the caller must not hold it. From here on the list owns the rule.
    YovaMutexGuard guard(&s->lock);
    YLIST_INSERT_HEAD(&s->rules[rule->event], rule, next);
}

// What add_rule needs besides the option group, packed together because the foreach callback gets
// a single opaque pointer. The action tells which of the two groups is being read.
struct AddRuleState {
    BDRVBlkdebugState *s;
    int action;
};

static bool blkdebug_parse_event(const char *name, BlkdebugEvent *event, Error **errp)
{
    if (!name) {
        error_setg(errp, BLKDEBUG_MSG_NO_EVENT);
        return false;
    }
    // The default of -1 and the null error pointer keep the parser silent, so that the filter's
    // own text is reported for an unknown name.
    int value = yapi_enum_parse(&BlkdebugEvent_lookup, name, -1, nullptr);
    if (value < 0) {
        error_setg(errp, BLKDEBUG_MSG_INVALID_VALUE, name);
        return false;
    }
    *event = (BlkdebugEvent)value;
    return true;
}

/* The kind mask of an inject-error rule: the one "iotype" given, else the default. */
static bool blkdebug_parse_iotype(YovaOpts *opts, uint64_t *mask, Error **errp)
{
    const char *iotype = yova_opt_get(opts, "iotype");
    // The default mask has bits 0 to 4. Block status queries are not among those kinds, so only a
    // rule that names them in "iotype" can make them fail.
    if (!iotype) {
        *mask = BLKDEBUG_IOTYPE_MASK_DEFAULT;
        return true;
    }
    int value = yapi_enum_parse(&BlkdebugIOType_lookup, iotype, -1, nullptr);
    if (value < 0) {
        error_setg(errp, BLKDEBUG_MSG_INVALID_VALUE, iotype);
        return false;
    }
    *mask = 1ULL << value;
    return true;
}

static int add_rule(void *opaque, YovaOpts *opts, Error **errp)
{
    // Runs once for each option group; a nonzero return makes read_config fail. The failing group
    // adds no rule, but those added before it stay until blkdebug_open frees them.
    AddRuleState *d = static_cast<AddRuleState *>(opaque);
    BlkdebugEvent event;

    if (!blkdebug_parse_event(yova_opt_get(opts, "event"), &event, errp)) {
        return -1;
    }
    // Frees the rule if the iotype turns out to be invalid. Plain g_free is enough, since the
    // rules built here never own a tag.
    std::unique_ptr<BlkdebugRule, decltype(&g_free)> rule(g_new0(BlkdebugRule, 1), g_free);
    rule->event = event;
    rule->action = d->action;
    rule->state = (int)yova_opt_get_number(opts, "state", 0);

    if (d->action == ACTION_INJECT_ERROR) {
        if (!blkdebug_parse_iotype(opts, &rule->options.inject.iotype_mask, errp)) {
            return -1;
        }
        rule->options.inject.error = (int)yova_opt_get_number(opts, "errno", EIO);
        rule->options.inject.once = yova_opt_get_bool(opts, "once", false);
        rule->options.inject.immediately = yova_opt_get_bool(opts, "immediately", false);
        rule->options.inject.delay_ns = (int64_t)yova_opt_get_number(opts, "delay-ns", 0);
        // The option counts sectors while requests are matched in bytes: with 512-byte sectors,
        // sector 3 becomes offset 1536. A missing option reads as -1 and is kept as such, not
        // multiplied.
        int64_t sector = (int64_t)yova_opt_get_number(opts, "sector", (uint64_t)-1);
        rule->options.inject.offset = sector == -1 ? -1 : sector * BDRV_SECTOR_SIZE;
    } else {
        rule->options.set_state.new_state = (int)yova_opt_get_number(opts, "new_state", 0);
    }
    // release() gives up ownership at the moment the list takes it; otherwise the rule would be
    // freed while still linked.
    blkdebug_insert_rule(d->s, rule.release());
    return 0;
}

/* Empties both groups and closes the rule file, whatever happened while reading. */
struct BlkdebugConfigCleanup {
    FILE *f = nullptr;
    ~BlkdebugConfigCleanup()
    {
        yova_opts_reset(&inject_error_opts);
        yova_opts_reset(&set_state_opts);
        if (f) {
            fclose(f);
        }
    }
};

static int read_config(BDRVBlkdebugState *s, const char *filename, YDict *options, Error **errp)
{
    // Declared before the first thing that can fail, so its destructor runs on every return below.
    BlkdebugConfigCleanup cleanup;

    if (filename) {
        cleanup.f = fopen(filename, "r");
        if (!cleanup.f) {
            // Saved at once, because later library calls may overwrite errno before it is
            // returned.
            int err = errno;
            error_setg_errno(errp, err, BLKDEBUG_MSG_READ_CONFIG);
            return -err;
        }
        int ret = yova_config_parse(cleanup.f, config_groups, filename, errp);
        if (ret < 0) {
            return ret;
        }
    }
    // Runs with or without a rule file. Rules from the options land in the same lists as those
    // from the file, so the two sources add up.
    if (!yova_config_parse_ydict(options, config_groups, errp)) {
        return -EINVAL;
    }
    AddRuleState d = {s, ACTION_INJECT_ERROR};
    if (yova_opts_foreach(&inject_error_opts, add_rule, &d, errp)) {
        return -EINVAL;
    }
    d.action = ACTION_SET_STATE;
    if (yova_opts_foreach(&set_state_opts, add_rule, &d, errp)) {
        return -EINVAL;
    }
    return 0;
}

/* ---- File names, permissions and limits ---- */

/* "blkdebug:[<config>]:<image>"; a name without the prefix is the image alone. */
static void blkdebug_parse_filename(const char *filename, YDict *options, Error **errp)
{
    const char *rest;

    // "blkdebug:r.conf:d.img" gives config r.conf and image d.img, while "blkdebug::d.img" gives
    // the image alone.
    if (!strstart(filename, "blkdebug:", &rest)) {
        ydict_put_str(options, BLKDEBUG_OPT_IMAGE, filename);
        return;
    }
    // The first colon ends the config name, so that name cannot contain one, but the image can:
    // "blkdebug:r.conf:blkdebug::d.img" leaves "blkdebug::d.img" as the image.
    const char *colon = strchr(rest, ':');
    if (!colon) {
        error_setg(errp, BLKDEBUG_MSG_NEED_BOTH);
        return;
    }
    // An empty config part leaves the option unset, and read_config then opens no file.
    if (colon != rest) {
        g_autofree char *config = g_strndup(rest, colon - rest);
        ydict_put_str(options, BLKDEBUG_OPT_CONFIG, config);
    }
    ydict_put_str(options, BLKDEBUG_OPT_IMAGE, colon + 1);
}

/* The options under prefix, read as a list of permission names: its bits. */
static int blkdebug_parse_perm_list(uint64_t *dest, YDict *options, const char *prefix,
                                    Error **errp)
{
    YDict *subydict = nullptr;
    *dest = 0;

    ydict_extract_subydict(options, &subydict, prefix);
    // Without any such option the mask stays 0, which leaves the child's permissions as they are.
    if (!ydict_size(subydict)) {
        ydict_unref(subydict);
        return 0;
    }
    // The options arrive as flat keys. Crumpling rebuilds the list from them, so that the visitor
    // can check each name against the permission enum.
    YObject *crumpled = ydict_crumple(subydict, errp);
    ydict_unref(subydict);
    if (!crumpled) {
        return -EINVAL;
    }
    BlockPermissionList *perms = nullptr;
    Visitor *v = yobject_input_visitor_new(crumpled);
    bool ok = visit_type_BlockPermissionList(v, nullptr, &perms, errp);
    visit_free(v);
    yobject_unref(crumpled);
    if (!ok) {
        return -EINVAL;
    }
    // Each enum value is a bit number: values 0 and 2 give the mask 5. Naming a permission twice
    // changes nothing.
    for (BlockPermissionList *p = perms; p; p = p->next) {
        *dest |= 1ULL << p->value;
    }
    yapi_free_BlockPermissionList(perms);
    return 0;
}

static int blkdebug_parse_perms(BDRVBlkdebugState *s, YDict *options, Error **errp)
{
    int ret =
        blkdebug_parse_perm_list(&s->take_child_perms, options, "take-child-perms.", errp);
    if (ret < 0) {
        return ret;
    }
    return blkdebug_parse_perm_list(&s->unshare_child_perms, options, "unshare-child-perms.",
                                    errp);
}

/* Reads one limit override: 0, or below 2^31 - 1 and a multiple of unit (0: a power of two). */
static bool blkdebug_read_limit(YovaOpts *opts, const char *name, uint64_t unit, uint64_t *out,
                                Error **errp)
{
    uint64_t value = yova_opt_get_size(opts, name, 0);
    bool ok = unit ? value % unit == 0 : is_power_of_2(value);
    // With a unit of 4096, 8192 passes and 6144 fails with a remainder of 2048. Zero skips both
    // tests, which matters for "align", as 0 is no power of two.
    if (value && (value >= INT32_MAX || !ok)) {
        error_setg(errp, BLKDEBUG_MSG_CONSTRAINT, name, value);
        return false;
    }
    *out = value;
    return true;
}

static bool blkdebug_read_limits(BlockDriverState *bs, YovaOpts *opts, Error **errp)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);

    // Read first, because the unit for all the other limits is built from it.
    if (!blkdebug_read_limit(opts, "align", 0, &s->align, errp)) {
        return false;
    }
    // The stricter of the two alignments: an override of 4096 over a child with 512 makes 4096 the
    // unit, and without an override it is 512. This needs the child to be open already.
    uint64_t align = MAX(s->align, (uint64_t)bs->file->bs->bl.request_alignment);
    // The chain runs from left to right and stops at the first error. Each preferred size is
    // therefore stored before it becomes the unit of its maximum: with opt-write-zero at 65536, a
    // max-write-zero of 98304 is refused.
    return blkdebug_read_limit(opts, "max-transfer", align, &s->max_transfer, errp) &&
           blkdebug_read_limit(opts, "opt-write-zero", align, &s->opt_write_zero, errp) &&
           blkdebug_read_limit(opts, "max-write-zero", MAX(s->opt_write_zero, align),
                               &s->max_write_zero, errp) &&
           blkdebug_read_limit(opts, "opt-discard", align, &s->opt_discard, errp) &&
           blkdebug_read_limit(opts, "max-discard", MAX(s->opt_discard, align), &s->max_discard,
                               errp);
}

/* ---- Open and close ---- */

static void blkdebug_set_flags(BlockDriverState *bs)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    BlockDriverState *child = bs->file->bs;

    // Flags are passed down to the child unchanged, so apart from the unchanged-data flag the
    // filter offers only what the child supports.
    bs->supported_write_flags =
        BDRV_REQ_UNCHANGED_DATA | (BDRV_REQ_FORCE_UNIT_ACCESS & child->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_UNCHANGED_DATA |
        ((BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK) &
         child->supported_zero_flags);
}

static int blkdebug_do_open(BlockDriverState *bs, YDict *options, YovaOpts *opts, Error **errp)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);

    // Copied because the options, and the string inside them, are deleted when blkdebug_open
    // returns.
    s->config_file = g_strdup(yova_opt_get(opts, BLKDEBUG_OPT_CONFIG));
    int ret = read_config(s, s->config_file, options, errp);
    if (ret < 0) {
        return ret;
    }
    // Rules written for state 1 can thus fire from the start; those for other states wait for a
    // set-state rule.
    s->state = 1;

    // Comes before the child is opened, because attaching the child asks blkdebug_child_perm for
    // permissions and that reads these masks.
    ret = blkdebug_parse_perms(s, options, errp);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_open_file_child(yova_opt_get(opts, BLKDEBUG_OPT_IMAGE), options, "image", bs,
                               errp);
    if (ret < 0) {
        return ret;
    }
    blkdebug_set_flags(bs);
    if (!blkdebug_read_limits(bs, opts, errp)) {
        return -EINVAL;
    }
    // Fires the rules of the "none" event, so errors tied to no particular event are armed as soon
    // as the node is open.
    bdrv_debug_event(bs, BLKDBG_NONE);
    return 0;
}

static int blkdebug_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    std::unique_ptr<YovaOpts, BlkdebugOptsDel> opts(
        yova_opts_create(&blkdebug_runtime_opts, nullptr, false, &error_abort));

    // The lock has to exist before blkdebug_do_open, since inserting a rule takes it.
    yova_mutex_init(&s->lock);
    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        yova_mutex_destroy(&s->lock);
        return -EINVAL;
    }
    int ret = blkdebug_do_open(bs, options, opts.get(), errp);
    if (ret < 0) {
        /* The rules added before the failure go too: nothing else would free them. */
        blkdebug_free_rules(s);
        yova_mutex_destroy(&s->lock);
        g_free(s->config_file);
        s->config_file = nullptr;
    }
    return ret;
}

static void blkdebug_close(BlockDriverState *bs)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);

    // Works without taking s->lock, so no request or event may still reach the node.
    blkdebug_free_rules(s);
    /* Requests still parked are not resumed; only their records go. */
    BlkdebugSuspendedReq *r, *next;
    YLIST_FOREACH_SAFE (r, &s->suspended_reqs, next, next) {
        YLIST_REMOVE(r, next);
        g_free(r->tag);
        g_free(r);
    }
    g_free(s->config_file);
    yova_mutex_destroy(&s->lock);
}

static int blkdebug_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    // Accepts the reopen and changes nothing: rules, limits and permission masks stay as they were
    // when the node was opened.
    return 0;
}

static bool blkdebug_opts_are_plain(YDict *full_open_options)
{
    // What the short name can express, plus the driver itself. A key such as "align" has no place
    // in that name, so a node with one gets no short name here.
    static const char *const plain_keys[] = {"config", "image", "x-image", "driver"};

    for (const YDictEntry *e = ydict_first(full_open_options); e;
         e = ydict_next(full_open_options, e)) {
        bool found = false;
        for (const char *key : plain_keys) {
            found |= strcmp(ydict_entry_key(e), key) == 0;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

/* A plain name only while nothing but the rule file and the image describe the node. */
static void blkdebug_refresh_filename(BlockDriverState *bs)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    const char *child_name = bs->file->bs->exact_filename;

    // An empty child name means that the child itself has no plain name to build on.
    if (!child_name[0] || !blkdebug_opts_are_plain(bs->full_open_options)) {
        return;
    }
    // Produces the form that blkdebug_parse_filename reads. Without a rule file the middle part is
    // empty, as in "blkdebug::d.img".
    int len = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "blkdebug:%s:%s",
                       s->config_file ? s->config_file : "", child_name);
    // snprintf returns the length it needed, so a value at or above the buffer size means the name
    // was cut. A cut name could denote another file, so it is cleared instead.
    if (len < 0 || (size_t)len >= sizeof(bs->exact_filename)) {
        bs->exact_filename[0] = '\0';
    }
}

static void blkdebug_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);

    // Zero leaves the limit as it stands when this callback is entered; the same holds for the
    // overrides below.
    if (s->align) {
        bs->bl.request_alignment = s->align;
    }
    if (s->max_transfer) {
        bs->bl.max_transfer = s->max_transfer;
    }
    if (s->opt_write_zero) {
        bs->bl.write_zeroes_alignment = s->opt_write_zero;
    }
    if (s->max_write_zero) {
        bs->bl.max_pwrite_zeroes = s->max_write_zero;
    }
    if (s->opt_discard) {
        bs->bl.pdiscard_alignment = s->opt_discard;
    }
    if (s->max_discard) {
        bs->bl.max_pdiscard = s->max_discard;
    }
}

static void blkdebug_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                                BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                                uint64_t *nperm, uint64_t *nshared)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);

    // Has to come first, as it fills the two outputs that are then adjusted. With shared bits 1111
    // and an unshare mask of 0010, the child ends up with 1101.
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    *nperm |= s->take_child_perms;
    *nshared &= ~s->unshare_child_perms;
}

/* ---- Events, injection and breakpoints ---- */

/* Arms, switches or parks as the event's rules say; called with s->lock held. */
static int blkdebug_fire_rule(BDRVBlkdebugState *s, BlkdebugRule *rule, bool *injected,
                              int *new_state)
{
    // Returns 1 if the caller has to yield once for this rule, otherwise 0.
    switch (rule->action) {
    case ACTION_INJECT_ERROR:
        // The first injection of an event disarms whatever earlier events had armed, and further
        // ones of the same event add to it. It also keeps a rule that is still armed from being
        // linked twice.
        if (!*injected) {
            BlkdebugRule *r, *next;
            YLIST_FOREACH_SAFE (r, &s->active_rules, active_next, next) {
                blkdebug_deactivate(r);
            }
            *injected = true;
        }
        // Inserting at the head reverses the order of the event list. If A was added before B, the
        // event visits B and then A, and requests test A first.
        YLIST_INSERT_HEAD(&s->active_rules, rule, active_next);
        rule->active = true;
        return 0;
    // Only noted here. Switching at once would change which of the remaining rules match during
    // the same event.
    case ACTION_SET_STATE:
        *new_state = rule->options.set_state.new_state;
        return 0;
    default: {
        BlkdebugSuspendedReq *r = g_new0(BlkdebugSuspendedReq, 1);
        r->co = yova_coroutine_self();
        // The copy must be made before remove_rule frees the original. Removing the rule makes a
        // breakpoint fire once; it has to be set again to stop another request.
        r->tag = g_strdup(rule->options.suspend.tag);
        remove_rule(rule);
        YLIST_INSERT_HEAD(&s->suspended_reqs, r, next);
        if (!ytest_allowed) {
            printf(BLKDEBUG_MSG_SUSPENDED, r->tag);
            // Flushed so that a program waiting for this line sees it while the request is still
            // parked.
            fflush(stdout);
        }
        return 1;
    }
    }
}

static void blkdebug_co_debug_event(BlockDriverState *bs, BlkdebugEvent event)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    // Two breakpoints on one event leave two records and two yields, so both must be resumed
    // before the coroutine goes on.
    int suspends = 0;

    assert((int)event >= 0 && event < BLKDBG__MAX);
    {
        YovaMutexGuard guard(&s->lock);
        bool injected = false;
        // Applied after the walk. With rules 1 to 2 and 2 to 3 on the same event and a state of 1,
        // only the first fires and the state ends at 2.
        int new_state = s->state;
        BlkdebugRule *rule, *next;
        // The successor is fetched in advance because a suspend rule is freed as it fires.
        YLIST_FOREACH_SAFE (rule, &s->rules[event], next, next) {
            if (rule->state && rule->state != s->state) {
                continue;
            }
            suspends += blkdebug_fire_rule(s, rule, &injected, &new_state);
        }
        s->state = new_state;
    }
    /* Each resume enters this coroutine once. */
    while (suspends--) {
        yova_coroutine_yield();
    }
}

/* Whether an armed rule matches; its error (0: none, or only a delay), consuming a "once". */
static int rule_check(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                      BlkdebugIOType iotype)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    int error, immediately;
    int64_t delay_ns;

    {
        YovaMutexGuard guard(&s->lock);
        BlkdebugRule *rule = nullptr;
        YLIST_FOREACH (rule, &s->active_rules, active_next) {
            uint64_t inject_offset = rule->options.inject.offset;
            // A rule at 1536 matches a request for bytes 1024 to 2047, but not one that starts at
            // 2048. A request of no bytes, such as a flush, matches only rules without an offset.
            bool at = inject_offset == (uint64_t)-1 ||
                      (bytes && inject_offset >= offset && inject_offset < offset + bytes);
            if (at && (rule->options.inject.iotype_mask & (1ULL << iotype))) {
                break;
            }
        }
        // The loop leaves rule null when it runs to the end without a match.
        if (!rule) {
            return 0;
        }
        // Copied out because a "once" rule is freed just below, and because any rule may be
        // removed after the lock is released.
        error = rule->options.inject.error;
        immediately = rule->options.inject.immediately;
        delay_ns = rule->options.inject.delay_ns;
        if (rule->options.inject.once) {
            remove_rule(rule);
        }
    }

    // The delay comes before the outcome, and also applies to a rule without an error.
    if (delay_ns) {
        YovaCoSleep w = {};
        yova_co_sleep_ns_wakeable(&w, YOVA_CLOCK_REALTIME, delay_ns);
    }
    if (!immediately) {
        /* The failure comes from a later turn of the event loop, as a real one would. */
        aio_co_schedule(yova_get_current_aio_context(), yova_coroutine_self());
        yova_coroutine_yield();
    }
    // An error of 5 comes back as -5. With 0 the caller carries on as if no rule had matched, only
    // later.
    return -error;
}

static int blkdebug_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    // A null event name and an unknown one both end in -ENOENT.
    int value = event ? yapi_enum_parse(&BlkdebugEvent_lookup, event, -1, nullptr) : -1;

    if (value < 0) {
        return -ENOENT;
    }
    BlkdebugRule *rule = g_new0(BlkdebugRule, 1);
    rule->event = (BlkdebugEvent)value;
    rule->action = ACTION_SUSPEND;
    // Breakpoints do not depend on the state number.
    rule->state = 0;
    rule->options.suspend.tag = g_strdup(tag);
    blkdebug_insert_rule(s, rule);
    return 0;
}

/* Resumes the first request with the tag (with all, every one); 0, or -ENOENT for none. */
static int resume_req_by_tag(BDRVBlkdebugState *s, const char *tag, bool all)
{
    int ret = -ENOENT;

    yova_mutex_lock(&s->lock);
    // Each round searches again from the head, because the list may have changed while the lock
    // was released.
    for (;;) {
        BlkdebugSuspendedReq *r;
        YLIST_FOREACH (r, &s->suspended_reqs, next) {
            if (strcmp(r->tag, tag) == 0) {
                break;
            }
        }
        if (!r) {
            break;
        }
        if (!ytest_allowed) {
            printf(BLKDEBUG_MSG_RESUMING, r->tag);
            fflush(stdout);
        }
        // Unlinked before the coroutine is entered, so that no other caller can find this record
        // and enter the coroutine a second time.
        YLIST_REMOVE(r, next);
        Coroutine *co = r->co;
        g_free(r->tag);
        g_free(r);
        ret = 0;

        // The resumed coroutine may report its next event before it returns here, and that takes
        // the same lock.
        yova_mutex_unlock(&s->lock);
        yova_coroutine_enter(co);
        yova_mutex_lock(&s->lock);
        if (!all) {
            break;
        }
    }
    yova_mutex_unlock(&s->lock);
    return ret;
}

static int blkdebug_debug_remove_breakpoint(BlockDriverState *bs, const char *tag)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    bool removed = false;

    {
        YovaMutexGuard guard(&s->lock);
        for (int i = 0; i < BLKDBG__MAX; i++) {
            BlkdebugRule *rule, *next;
            // Breakpoints on different events may share a tag, so the search covers all lists and
            // does not stop at the first hit.
            YLIST_FOREACH_SAFE (rule, &s->rules[i], next, next) {
                if (rule->action == ACTION_SUSPEND &&
                    strcmp(rule->options.suspend.tag, tag) == 0) {
                    remove_rule(rule);
                    removed = true;
                }
            }
        }
    }
    // Only after the rules are gone: otherwise a resumed request could run into the same
    // breakpoint and park again. The call takes the lock itself, hence the closed scope above.
    int resumed = resume_req_by_tag(s, tag, true);
    // A breakpoint that has fired exists only as a parked request, so resuming one counts as
    // success just as removing a rule does.
    return removed || resumed == 0 ? 0 : -ENOENT;
}

static int blkdebug_debug_resume(BlockDriverState *bs, const char *tag)
{
    // Wakes one request. If several share the tag, it is the one parked last, because new records
    // go to the head.
    return resume_req_by_tag(blkdebug_state(bs), tag, false);
}

static bool blkdebug_debug_is_suspended(BlockDriverState *bs, const char *tag)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    YovaMutexGuard guard(&s->lock);
    BlkdebugSuspendedReq *r;

    // Looks at parked requests only; a breakpoint that is set but has not fired yet does not
    // count.
    YLIST_FOREACH (r, &s->suspended_reqs, next) {
        if (strcmp(r->tag, tag) == 0) {
            return true;
        }
    }
    return false;
}

/* ---- Requests ---- */

static void blkdebug_check_rw(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    // These checks hold the block layer to the limits the node announces, including the overrides,
    // so a request that was not split or padded as required stops the program here.
    assert(YOVA_IS_ALIGNED(offset, bs->bl.request_alignment));
    assert(YOVA_IS_ALIGNED(bytes, bs->bl.request_alignment));
    if (bs->bl.max_transfer) {
        assert(bytes <= bs->bl.max_transfer);
    }
}

static int blkdebug_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                              YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    blkdebug_check_rw(bs, offset, bytes);
    // Asked before the child is touched, so an injected read error leaves the caller's buffer
    // unfilled by this request.
    int err = rule_check(bs, offset, bytes, BLKDEBUG_IO_TYPE_READ);
    if (err) {
        return err;
    }
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

static int blkdebug_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    blkdebug_check_rw(bs, offset, bytes);
    // An injected error means that nothing of this write reached the child.
    int err = rule_check(bs, offset, bytes, BLKDEBUG_IO_TYPE_WRITE);
    if (err) {
        return err;
    }
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
}

static int blkdebug_co_flush(BlockDriverState *bs)
{
    // A flush has no range; offset and length 0 let only rules without an offset match.
    int err = rule_check(bs, 0, 0, BLKDEBUG_IO_TYPE_FLUSH);
    if (err) {
        return err;
    }
    return bdrv_co_flush(bs->file->bs);
}

static int blkdebug_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     BdrvRequestFlags flags)
{
    uint32_t align = MAX(bs->bl.request_alignment, bs->bl.write_zeroes_alignment);

    /* Only whole units can be tested; the core then falls back to writing zeroes. */
    if (bytes < align) {
        // A short piece must be the head or tail of a unit or lie within one. With units of 4096,
        // 1024 bytes at 512 pass, as both ends round up to unit 1; at 3584 they round up to 1 and
        // 2 and the check fails.
        assert(YOVA_IS_ALIGNED(offset, align) || YOVA_IS_ALIGNED(offset + bytes, align) ||
               DIV_ROUND_UP(offset, align) == DIV_ROUND_UP(offset + bytes, align));
        return -ENOTSUP;
    }
    assert(YOVA_IS_ALIGNED(offset, align));
    assert(YOVA_IS_ALIGNED(bytes, align));
    if (bs->bl.max_pwrite_zeroes) {
        assert(bytes <= bs->bl.max_pwrite_zeroes);
    }
    int err = rule_check(bs, offset, bytes, BLKDEBUG_IO_TYPE_WRITE_ZEROES);
    if (err) {
        return err;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int blkdebug_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    uint32_t align = bs->bl.pdiscard_alignment;

    // Unlike zero writes, the threshold here is the request alignment and not the discard
    // alignment, which may be 0.
    if (bytes < bs->bl.request_alignment) {
        assert(!align || YOVA_IS_ALIGNED(offset, align) ||
               YOVA_IS_ALIGNED(offset + bytes, align) ||
               DIV_ROUND_UP(offset, align) == DIV_ROUND_UP(offset + bytes, align));
        return -ENOTSUP;
    }
    assert(YOVA_IS_ALIGNED(offset, bs->bl.request_alignment));
    assert(YOVA_IS_ALIGNED(bytes, bs->bl.request_alignment));
    // Pieces between the two alignments go through: with 512 and 4096, a discard of 1024 bytes is
    // passed on, while one of 8192 must start and end on a 4096 boundary.
    if (align && bytes >= align) {
        assert(YOVA_IS_ALIGNED(offset, align));
        assert(YOVA_IS_ALIGNED(bytes, align));
    }
    if (bs->bl.max_pdiscard) {
        assert(bytes <= bs->bl.max_pdiscard);
    }
    int err = rule_check(bs, offset, bytes, BLKDEBUG_IO_TYPE_DISCARD);
    if (err) {
        return err;
    }
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

static int blkdebug_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                    int64_t bytes, int64_t *pnum, int64_t *map,
                                    BlockDriverState **file)
{
    // ORing the two tests both at once: for a power-of-two alignment, a stray low bit in either
    // one shows up in the result.
    assert(YOVA_IS_ALIGNED(offset | bytes, bs->bl.request_alignment));
    int err = rule_check(bs, offset, bytes, BLKDEBUG_IO_TYPE_BLOCK_STATUS);
    if (err) {
        return err;
    }
    /* The child answers for every byte: the block layer asks it next. */
    *pnum = bytes;
    *map = offset;
    *file = bs->file->bs;
    // The mapped offset equals the requested one because the filter does not shift data.
    return BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_PASSTHROUGH;
}

static int64_t blkdebug_co_getlength(BlockDriverState *bs)
{
    // No rule is consulted here, so a length query cannot be made to fail by injection.
    return bdrv_co_getlength(bs->file->bs);
}

// The entries ending in a dot are prefixes, since rule options carry further key parts after them.
// Null ends the list.
static const char *const blkdebug_strong_runtime_opts[] = {
    "config",         "inject-error.",  "set-state.",  "align",       "max-transfer",
    "opt-write-zero", "max-write-zero", "opt-discard", "max-discard", nullptr,
};

// The block layer reaches the functions above through this table. instance_size is the size of the
// state that blkdebug_state finds behind bs->opaque.
static BlockDriver bdrv_blkdebug = {
    .format_name = "blkdebug",
    .instance_size = sizeof(BDRVBlkdebugState),
    .is_filter = true,
    .protocol_name = "blkdebug",
    .strong_runtime_opts = blkdebug_strong_runtime_opts,

    .bdrv_parse_filename = blkdebug_parse_filename,
    .bdrv_reopen_prepare = blkdebug_reopen_prepare,
    .bdrv_open = blkdebug_open,
    .bdrv_close = blkdebug_close,
    .bdrv_refresh_filename = blkdebug_refresh_filename,
    .bdrv_debug_breakpoint = blkdebug_debug_breakpoint,
    .bdrv_debug_remove_breakpoint = blkdebug_debug_remove_breakpoint,
    .bdrv_debug_resume = blkdebug_debug_resume,
    .bdrv_debug_is_suspended = blkdebug_debug_is_suspended,
    .bdrv_refresh_limits = blkdebug_refresh_limits,
    .bdrv_child_perm = blkdebug_child_perm,

    .bdrv_co_preadv = blkdebug_co_preadv,
    .bdrv_co_pwritev = blkdebug_co_pwritev,
    .bdrv_co_pwrite_zeroes = blkdebug_co_pwrite_zeroes,
    .bdrv_co_pdiscard = blkdebug_co_pdiscard,
    .bdrv_co_block_status = blkdebug_co_block_status,
    .bdrv_co_flush_to_disk = blkdebug_co_flush,
    .bdrv_co_getlength = blkdebug_co_getlength,
    .bdrv_co_debug_event = blkdebug_co_debug_event,
};

void bdrv_blkdebug_init(void)
{
    // The table is static, so it outlives every node that uses it.
    bdrv_register(&bdrv_blkdebug);
}
