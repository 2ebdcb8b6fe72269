/*
 * The migration stream of the stand-in: the section registry, the writer's
 * parts and the loader; see migration.h. The sockets that carry the stream
 * are in migration-channel.cc.
 */
#include "standin/migration.h"

#include <string.h>

#include "standin/board.h"
#include "standin/migration-messages.h"
#include "yobject/ystring.h"

/* ---- Sections ----------------------------------------------------------- */

static void standin_section_free(void *data)
{
    // Only the id is a copy. type, ops, owner and opaque are borrowed, so they must outlive the
    // section.
    StandinSection *s = (StandinSection *)data;
    g_free(s->id);
    g_free(s);
}

// Registration order becomes the order in which sections are written, checked and loaded. Keeping
// ids unique is left to the caller.
void standin_section_register(StandinMachine *m, const char *id, StandinObject *owner,
                              const StandinSectionOps *ops, void *opaque)
{
    if (!m->sections) {
        m->sections = g_ptr_array_new_with_free_func(standin_section_free);
    }
    StandinSection *s = g_new0(StandinSection, 1);
    s->id = g_strdup(id);
    s->owner = owner;
    s->type = ops->type;
    s->ops = ops;
    s->opaque = opaque;
    g_ptr_array_add(m->sections, s);
}

typedef struct StandinPlainState {
    void *data;
    size_t size;
} StandinPlainState;

static size_t standin_plain_size(void *opaque)
{
    return ((StandinPlainState *)opaque)->size;
}

static void standin_plain_save(void *opaque, GByteArray *out)
{
    StandinPlainState *st = (StandinPlainState *)opaque;
    g_byte_array_append(out, (const uint8_t *)st->data, st->size);
}

static bool standin_plain_check(void *, const uint8_t *, size_t, Error **)
{
    return true; /* the loader has checked the length, and any bytes do */
}

static void standin_plain_load(void *opaque, const uint8_t *data, size_t len)
{
    memcpy(((StandinPlainState *)opaque)->data, data, len);
}

static const StandinSectionOps standin_plain_ops = {
    .type = nullptr,
    .size = standin_plain_size,
    .save = standin_plain_save,
    .check = standin_plain_check,
    .load = standin_plain_load,
};

// Wraps data and size in a state of its own, so one set of operations serves blocks of any size.
// The section's opaque is that wrapper, not data, and data must stay valid while the section is
// registered.
void standin_section_register_plain(StandinMachine *m, const char *id, StandinObject *owner,
                                    const char *type, void *data, size_t size)
{
    StandinPlainState *st =
        (StandinPlainState *)standin_device_state_new(m, sizeof(StandinPlainState));
    st->data = data;
    st->size = size;
    standin_section_register(m, id, owner, &standin_plain_ops, st);
    // The shared operations carry no type, so the section just appended, the last in the array,
    // gets its own. Otherwise strcmp and standin_put_name would be handed a null type.
    StandinSection *s = (StandinSection *)g_ptr_array_index(m->sections, m->sections->len - 1);
    s->type = type;
}

// Drops the sections with this opaque, be it none or several. Going from the end keeps the indexes
// still to visit valid, and g_ptr_array_remove_index keeps the others in order.
void standin_section_unregister(StandinMachine *m, void *opaque)
{
    for (guint i = m->sections ? m->sections->len : 0; i-- > 0;) {
        if (((StandinSection *)g_ptr_array_index(m->sections, i))->opaque == opaque) {
            g_ptr_array_remove_index(m->sections, i);
        }
    }
}

static StandinSection *standin_section_find(StandinMachine *m, const char *id, const char *type)
{
    for (guint i = 0; m->sections && i < m->sections->len; i++) {
        StandinSection *s = (StandinSection *)g_ptr_array_index(m->sections, i);
        if (strcmp(s->id, id) == 0 && strcmp(s->type, type) == 0) {
            return s;
        }
    }
    return nullptr;
}

static bool standin_section_owned_by(StandinMachine *m, StandinObject *obj)
{
    for (guint i = 0; m->sections && i < m->sections->len; i++) {
        if (((StandinSection *)g_ptr_array_index(m->sections, i))->owner == obj) {
            return true;
        }
    }
    return false;
}

// A device passes once at least one section names it as owner; the machine's root object is
// exempt. The first object without one is reported, minus the peripheral prefix: prefix plus
// "net0" is shown as net0.
bool standin_migration_check_blockers(StandinMachine *m, Error **errp)
{
    for (guint i = 0; i < m->objects->len; i++) {
        StandinObject *obj = (StandinObject *)g_ptr_array_index(m->objects, i);
        if (strcmp(obj->path, STANDIN_MACHINE_PATH) == 0 || standin_section_owned_by(m, obj)) {
            continue;
        }
        const char *name = g_str_has_prefix(obj->path, STANDIN_PERIPHERAL_PREFIX)
                               ? obj->path + strlen(STANDIN_PERIPHERAL_PREFIX)
                               : obj->path;
        error_setg(errp, STANDIN_MIG_MSG_BLOCKED, name);
        return false;
    }
    return true;
}

/* ---- Writing -------------------------------------------------------------- */

void standin_put_u8(GByteArray *out, uint8_t v)
{
    g_byte_array_append(out, &v, 1);
}

// Lowest byte first whatever the host's byte order: 0x1234 with size 2 goes out as 0x34, 0x12.
// size may be at most 8, the length of bytes.
static void standin_put_le(GByteArray *out, uint64_t v, unsigned size)
{
    uint8_t bytes[8];
    for (unsigned i = 0; i < size; i++) {
        bytes[i] = v >> (8 * i);
    }
    g_byte_array_append(out, bytes, size);
}

void standin_put_u16(GByteArray *out, uint16_t v)
{
    standin_put_le(out, v, 2);
}

void standin_put_u32(GByteArray *out, uint32_t v)
{
    standin_put_le(out, v, 4);
}

void standin_put_u64(GByteArray *out, uint64_t v)
{
    standin_put_le(out, v, 8);
}

uint64_t standin_get_le(const uint8_t *p, unsigned size)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        // Widened before the shift, since a byte promotes to int and shifting that by 32 or more
        // is undefined.
        v |= (uint64_t)p[i] << (8 * i);
    }
    return v;
}

// Length and text without a terminator. The assert holds the writer to the limit at which
// standin_take_name refuses a name, which also fits the 16-bit length.
static void standin_put_name(GByteArray *out, const char *name)
{
    size_t len = strlen(name);
    g_assert(len <= STANDIN_MIGRATION_NAME_MAX);
    standin_put_u16(out, len);
    g_byte_array_append(out, (const uint8_t *)name, len);
}

// Serves both the writing and the checking of the header. Without a root object or a type property
// the name is empty, not null.
static const char *standin_machine_type_name(StandinMachine *m)
{
    StandinObject *root = standin_object_find(m, STANDIN_MACHINE_PATH);
    StandinProperty *type = root ? standin_object_prop(root, "type") : nullptr;
    return type ? ystring_get_str(yobject_to<YString>(type->value)) : "";
}

void standin_migration_put_header(StandinMachine *m, GByteArray *out)
{
    g_byte_array_append(out, (const uint8_t *)STANDIN_MIGRATION_MAGIC,
                        strlen(STANDIN_MIGRATION_MAGIC));
    standin_put_u32(out, STANDIN_MIGRATION_VERSION);
    standin_put_name(out, standin_machine_type_name(m));
    standin_put_u64(out, m->ram_size);
}

// index counts pages from the start of RAM, while the record carries the guest address: with
// 4096-byte pages, index 2 is written as ram_base + 8192.
void standin_migration_put_page(StandinMachine *m, uint64_t index, GByteArray *out)
{
    const uint8_t *page = standin_ram_page_get(m, index, false);
    standin_put_u8(out, STANDIN_MIG_PAGE);
    standin_put_u64(out, m->ram_base + index * STANDIN_PAGE_SIZE);
    if (page) {
        g_byte_array_append(out, page, STANDIN_PAGE_SIZE);
    } else {
        // g_byte_array_set_size leaves the new bytes undefined and may move the data, so the zeros
        // are written afterwards, counted from the new end.
        g_byte_array_set_size(out, out->len + STANDIN_PAGE_SIZE);
        memset(out->data + out->len - STANDIN_PAGE_SIZE, 0, STANDIN_PAGE_SIZE);
    }
}

void standin_migration_put_state(StandinMachine *m, GByteArray *out)
{
    standin_put_u8(out, STANDIN_MIG_CLOCK);
    standin_put_u64(out, (uint64_t)m->clock_ns);
    for (guint i = 0; m->sections && i < m->sections->len; i++) {
        StandinSection *s = (StandinSection *)g_ptr_array_index(m->sections, i);
        // The length precedes the bytes, so it must be known before save runs. If save wrote
        // another amount, the loader would take the next tag from the wrong place; the assert
        // below catches that.
        size_t size = s->ops->size(s->opaque);
        standin_put_u8(out, STANDIN_MIG_SECTION);
        standin_put_name(out, s->id);
        standin_put_name(out, s->type);
        standin_put_u32(out, size);
        guint start = out->len;
        s->ops->save(s->opaque, out);
        g_assert(out->len - start == size);
    }
}

void standin_migration_put_end(bool running, GByteArray *out)
{
    standin_put_u8(out, STANDIN_MIG_END);
    standin_put_u8(out, running);
}

// Compares instead of subtracting: a 64-bit difference does not fit gint, and 1 << 32 against 0
// would be cut to 0, which reads as equal.
static gint standin_index_cmp(gconstpointer a, gconstpointer b)
{
    uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

// The keys of ram_pages are the indexes themselves, stored as pointers, in arbitrary hash order.
// The result is a snapshot that pages written later do not join; the caller frees it.
GArray *standin_migration_written_pages(StandinMachine *m)
{
    GArray *pages =
        g_array_sized_new(false, false, sizeof(uint64_t), g_hash_table_size(m->ram_pages));
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, m->ram_pages);
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
        uint64_t index = GPOINTER_TO_SIZE(key);
        g_array_append_val(pages, index);
    }
    g_array_sort(pages, standin_index_cmp);
    return pages;
}

/* ---- Loading -------------------------------------------------------------- */

struct StandinLoader {
    StandinMachine *m;
    GByteArray *buf; /* bytes of the record not complete yet */
    bool header_done;
    bool done;
    bool failed;
    bool source_running;
    uint64_t npages;    /* pages of this machine's RAM */
    GHashTable *pages;  /* page index -> STANDIN_PAGE_SIZE bytes */
    // Keyed by the section's address, so sections must not be registered or unregistered while a
    // stream is being loaded.
    GHashTable *states; /* StandinSection -> GBytes */
    // A stream without a clock record is accepted and leaves the machine's clock alone.
    bool has_clock;
    int64_t clock_ns;
};

/* A view of the unread bytes; take fails without consuming when too few are there. */
typedef struct StandinCursor {
    const uint8_t *p;
    size_t len;
    size_t pos;
} StandinCursor;

static const uint8_t *standin_take(StandinCursor *c, size_t n)
{
    // Compared as the room left, because pos + n could wrap for a large n.
    if (c->len - c->pos < n) {
        return nullptr;
    }
    const uint8_t *p = c->p + c->pos;
    c->pos += n;
    return p;
}

// SHORT means well formed so far but not all there, and sets no error; BAD sets errp and ends the
// load.
typedef enum StandinParse {
    STANDIN_PARSE_OK,
    STANDIN_PARSE_SHORT,
    STANDIN_PARSE_BAD,
} StandinParse;

/* A u16-counted name, copied into name (NUL-terminated). */
static StandinParse standin_take_name(StandinCursor *c, char *name, Error **errp)
{
    const uint8_t *p = standin_take(c, 2);
    if (!p) {
        return STANDIN_PARSE_SHORT;
    }
    // Checked before the text is awaited, so an excessive length fails at once. It also protects
    // name, which needs room for STANDIN_MIGRATION_NAME_MAX + 1 bytes.
    unsigned len = standin_get_le(p, 2);
    if (len > STANDIN_MIGRATION_NAME_MAX) {
        error_setg(errp, STANDIN_MIG_MSG_NAME_LENGTH, len);
        return STANDIN_PARSE_BAD;
    }
    if (!(p = standin_take(c, len))) {
        return STANDIN_PARSE_SHORT;
    }
    memcpy(name, p, len);
    name[len] = '\0';
    return STANDIN_PARSE_OK;
}

static StandinParse standin_loader_header(StandinLoader *l, StandinCursor *c, Error **errp)
{
    size_t magic_len = strlen(STANDIN_MIGRATION_MAGIC);
    // Compares as much of the magic as has come: "YST" is a possible start and waits for more,
    // while "YSX" fails without waiting for eight bytes.
    size_t have = MIN(c->len - c->pos, magic_len);
    if (memcmp(c->p + c->pos, STANDIN_MIGRATION_MAGIC, have) != 0) {
        error_setg(errp, STANDIN_MIG_MSG_BAD_MAGIC);
        return STANDIN_PARSE_BAD;
    }
    const uint8_t *p;
    if (!standin_take(c, magic_len) || !(p = standin_take(c, 4))) {
        return STANDIN_PARSE_SHORT;
    }
    uint32_t version = standin_get_le(p, 4);
    if (version != STANDIN_MIGRATION_VERSION) {
        error_setg(errp, STANDIN_MIG_MSG_BAD_VERSION, version);
        return STANDIN_PARSE_BAD;
    }
    char type[STANDIN_MIGRATION_NAME_MAX + 1];
    StandinParse r = standin_take_name(c, type, errp);
    if (r != STANDIN_PARSE_OK) {
        return r;
    }
    const char *own = standin_machine_type_name(l->m);
    if (strcmp(type, own) != 0) {
        error_setg(errp, STANDIN_MIG_MSG_MACHINE, type, own);
        return STANDIN_PARSE_BAD;
    }
    if (!(p = standin_take(c, 8))) {
        return STANDIN_PARSE_SHORT;
    }
    uint64_t ram_size = standin_get_le(p, 8);
    if (ram_size != l->m->ram_size) {
        error_setg(errp, STANDIN_MIG_MSG_RAM_SIZE, ram_size, l->m->ram_size);
        return STANDIN_PARSE_BAD;
    }
    l->header_done = true;
    return STANDIN_PARSE_OK;
}

static StandinParse standin_loader_page(StandinLoader *l, StandinCursor *c, Error **errp)
{
    const uint8_t *p = standin_take(c, 8);
    if (!p) {
        return STANDIN_PARSE_SHORT;
    }
    uint64_t addr = standin_get_le(p, 8);
    StandinMachine *m = l->m;
    // The first test rules out an address below RAM, whose subtraction would wrap. With a base of
    // 0x1000 and 4096-byte pages, 0x1800 is refused as unaligned, and 0x3000 is index 2, which
    // needs npages of at least 3.
    if (addr < m->ram_base || (addr - m->ram_base) % STANDIN_PAGE_SIZE ||
        (addr - m->ram_base) / STANDIN_PAGE_SIZE >= l->npages) {
        error_setg(errp, STANDIN_MIG_MSG_BAD_PAGE, addr);
        return STANDIN_PARSE_BAD;
    }
    if (!(p = standin_take(c, STANDIN_PAGE_SIZE))) {
        return STANDIN_PARSE_SHORT;
    }
    gpointer key = GSIZE_TO_POINTER((addr - m->ram_base) / STANDIN_PAGE_SIZE);
    // A page sent again overwrites the kept copy, so repeats cost no further memory.
    uint8_t *page = (uint8_t *)g_hash_table_lookup(l->pages, key);
    if (!page) {
        page = (uint8_t *)g_malloc(STANDIN_PAGE_SIZE);
        g_hash_table_insert(l->pages, key, page);
    }
    memcpy(page, p, STANDIN_PAGE_SIZE);
    return STANDIN_PARSE_OK;
}

static StandinParse standin_loader_section(StandinLoader *l, StandinCursor *c, Error **errp)
{
    char id[STANDIN_MIGRATION_NAME_MAX + 1], type[STANDIN_MIGRATION_NAME_MAX + 1];
    StandinParse r = standin_take_name(c, id, errp);
    if (r == STANDIN_PARSE_OK) {
        r = standin_take_name(c, type, errp);
    }
    if (r != STANDIN_PARSE_OK) {
        return r;
    }
    StandinSection *s = standin_section_find(l->m, id, type);
    if (!s) {
        error_setg(errp, STANDIN_MIG_MSG_NO_SECTION, id, type);
        return STANDIN_PARSE_BAD;
    }
    // A section enters states only once it is complete, so parsing a cut-off one again does not
    // trip this test.
    if (g_hash_table_contains(l->states, s)) {
        error_setg(errp, STANDIN_MIG_MSG_SECTION_TWICE, id);
        return STANDIN_PARSE_BAD;
    }
    const uint8_t *p = standin_take(c, 4);
    if (!p) {
        return STANDIN_PARSE_SHORT;
    }
    uint32_t len = standin_get_le(p, 4);
    // The device's own length decides, and it is compared before the bytes are awaited, so a huge
    // claimed length cannot make the buffer grow.
    size_t own = s->ops->size(s->opaque);
    if (len != own) {
        error_setg(errp, STANDIN_MIG_MSG_SECTION_SIZE, id, len, own);
        return STANDIN_PARSE_BAD;
    }
    if (!(p = standin_take(c, len))) {
        return STANDIN_PARSE_SHORT;
    }
    // Copied, because the feed buffer is shifted once the record is consumed.
    g_hash_table_insert(l->states, s, g_bytes_new(p, len));
    return STANDIN_PARSE_OK;
}

static StandinParse standin_loader_record(StandinLoader *l, StandinCursor *c, Error **errp)
{
    const uint8_t *p = standin_take(c, 1);
    if (!p) {
        return STANDIN_PARSE_SHORT;
    }
    switch (*p) {
    case STANDIN_MIG_PAGE:
        return standin_loader_page(l, c, errp);
    case STANDIN_MIG_CLOCK:
        if (!(p = standin_take(c, 8))) {
            return STANDIN_PARSE_SHORT;
        }
        // Only noted for standin_loader_apply; of several clock records the last one counts.
        l->clock_ns = (int64_t)standin_get_le(p, 8);
        l->has_clock = true;
        return STANDIN_PARSE_OK;
    case STANDIN_MIG_SECTION:
        return standin_loader_section(l, c, errp);
    case STANDIN_MIG_END:
        if (!(p = standin_take(c, 1))) {
            return STANDIN_PARSE_SHORT;
        }
        if (*p > 1) {
            error_setg(errp, STANDIN_MIG_MSG_BAD_RECORD, *p);
            return STANDIN_PARSE_BAD;
        }
        l->source_running = *p;
        l->done = true;
        return STANDIN_PARSE_OK;
    default:
        error_setg(errp, STANDIN_MIG_MSG_BAD_RECORD, *p);
        return STANDIN_PARSE_BAD;
    }
}

/* Every section of this machine came and fits its device; nothing is changed yet. */
static bool standin_loader_check(StandinLoader *l, Error **errp)
{
    StandinMachine *m = l->m;
    for (guint i = 0; m->sections && i < m->sections->len; i++) {
        StandinSection *s = (StandinSection *)g_ptr_array_index(m->sections, i);
        // Walks the machine's sections rather than the received ones, as only this finds one that
        // never came. Unknown sections were refused on arrival.
        GBytes *state = (GBytes *)g_hash_table_lookup(l->states, s);
        if (!state) {
            error_setg(errp, STANDIN_MIG_MSG_SECTION_MISSING, s->id);
            return false;
        }
        size_t len;
        const uint8_t *data = (const uint8_t *)g_bytes_get_data(state, &len);
        if (!s->ops->check(s->opaque, data, len, errp)) {
            return false;
        }
    }
    return true;
}

/* The machine's RAM becomes the stream's: pages it did not send were never written. */
static void standin_loader_apply(StandinLoader *l)
{
    StandinMachine *m = l->m;
    g_hash_table_remove_all(m->ram_pages);
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, l->pages);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        // Stealing takes the entry out without g_free and hands the page to ram_pages; otherwise
        // both tables would hold the same memory.
        g_hash_table_iter_steal(&iter);
        g_hash_table_insert(m->ram_pages, key, value);
    }
    // The clock only goes forward: at 500, a stream's 300 changes nothing and 900 sets it to 900.
    // The load functions below run with the new time.
    if (l->has_clock && l->clock_ns > m->clock_ns) {
        m->clock_ns = l->clock_ns;
    }
    for (guint i = 0; m->sections && i < m->sections->len; i++) {
        StandinSection *s = (StandinSection *)g_ptr_array_index(m->sections, i);
        size_t len;
        GBytes *state = (GBytes *)g_hash_table_lookup(l->states, s);
        const uint8_t *data = (const uint8_t *)g_bytes_get_data(state, &len);
        s->ops->load(s->opaque, data, len);
    }
}

StandinLoader *standin_loader_new(StandinMachine *m)
{
    StandinLoader *l = g_new0(StandinLoader, 1);
    l->m = m;
    l->buf = g_byte_array_new();
    // Rounded up without adding first, which could overflow: 10000 bytes with 4096-byte pages give
    // 2 + 1 = 3.
    l->npages = m->ram_size / STANDIN_PAGE_SIZE + (m->ram_size % STANDIN_PAGE_SIZE != 0);
    l->pages = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
    l->states = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                      (GDestroyNotify)g_bytes_unref);
    return l;
}

// Accepts null. Pages moved to the machine have left the table, so freeing the loader after
// success leaves RAM intact.
void standin_loader_free(StandinLoader *l)
{
    if (!l) {
        return;
    }
    g_byte_array_unref(l->buf);
    g_hash_table_destroy(l->pages);
    g_hash_table_destroy(l->states);
    g_free(l);
}

// Parses as many whole records as are there and keeps an unfinished tail for the next call. The
// machine changes only in the call that reads the end record and passes the check.
StandinLoadResult standin_loader_feed(StandinLoader *l, const uint8_t *data, size_t len,
                                      Error **errp)
{
    // An empty feed after success repeats the answer without applying the state again.
    if (!l->failed && l->done && !len) {
        return STANDIN_LOAD_DONE;
    }
    if (l->failed || l->done) {
        error_setg(errp, l->failed ? STANDIN_MIG_MSG_TRUNCATED : STANDIN_MIG_MSG_TRAILING);
        l->failed = true;
        return STANDIN_LOAD_FAILED;
    }
    g_byte_array_append(l->buf, data, len);
    StandinCursor c = {.p = l->buf->data, .len = l->buf->len, .pos = 0};
    while (!l->done && c.pos < c.len) {
        // Parsed on a copy, so a record found short leaves c at its start and is read again from
        // its tag when more bytes come.
        StandinCursor record = c;
        StandinParse r = l->header_done ? standin_loader_record(l, &record, errp)
                                        : standin_loader_header(l, &record, errp);
        if (r == STANDIN_PARSE_BAD) {
            l->failed = true;
            return STANDIN_LOAD_FAILED;
        }
        if (r == STANDIN_PARSE_SHORT) {
            break;
        }
        c.pos = record.pos;
    }
    // Tested before the machine is touched, so surplus bytes in the same piece as the end record
    // fail the load with nothing applied.
    if (l->done && c.pos < c.len) {
        error_setg(errp, STANDIN_MIG_MSG_TRAILING);
        l->failed = true;
        return STANDIN_LOAD_FAILED;
    }
    g_byte_array_remove_range(l->buf, 0, c.pos);
    if (!l->done) {
        return STANDIN_LOAD_MORE;
    }
    // All checks come before the first load, since sections already loaded could not be put back
    // after a later refusal.
    if (!standin_loader_check(l, errp)) {
        l->failed = true;
        return STANDIN_LOAD_FAILED;
    }
    standin_loader_apply(l);
    return STANDIN_LOAD_DONE;
}

bool standin_loader_source_running(const StandinLoader *l)
{
    return l->source_running;
}
