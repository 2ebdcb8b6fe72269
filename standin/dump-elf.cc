/*
 * The ELF64 core dump: the file header, one PT_NOTE segment with the notes,
 * then one PT_LOAD segment per RAM block whose physical and virtual address
 * are both the guest physical address (the dump is taken without paging).
 * Segment data starts on a page boundary, as debuggers expect of a core.
 */
#include <elf.h>
#include <string.h>

#include "standin/dump.h"
#include "util/macros.h"

#define NOTE_NAME_CORE "CORE"

/*
 * struct elf_prstatus of x86_64 Linux: signal information, pending and held
 * signals, process ids, four times, the 27 general registers and the
 * floating-point flag.
 */
#define PRSTATUS_SIZE 336
#define PRSTATUS_PID_OFFSET 32

static void standin_dump_note_append(GByteArray *notes, const char *name, uint32_t type,
                                     const void *desc, uint32_t desc_size)
{
    static const uint8_t pad[4] = {};
    Elf64_Nhdr nhdr = {
        .n_namesz = (Elf64_Word)strlen(name) + 1, .n_descsz = desc_size, .n_type = type};
    g_byte_array_append(notes, (const guint8 *)&nhdr, sizeof(nhdr));
    g_byte_array_append(notes, (const guint8 *)name, nhdr.n_namesz);
    g_byte_array_append(notes, pad, (4 - nhdr.n_namesz % 4) % 4);
    g_byte_array_append(notes, (const guint8 *)desc, desc_size);
    g_byte_array_append(notes, pad, (4 - desc_size % 4) % 4);
}

GByteArray *standin_dump_elf_notes(StandinMachine *m, const StandinDumpNote *vmcoreinfo)
{
    (void)m; /* the stand-in has one CPU and keeps no register state */
    GByteArray *notes = g_byte_array_new();
    uint8_t prstatus[PRSTATUS_SIZE] = {};
    int32_t pid = 1; /* CPU index + 1: debuggers treat 0 as "no thread" */
    memcpy(prstatus + PRSTATUS_PID_OFFSET, &pid, sizeof(pid));
    standin_dump_note_append(notes, NOTE_NAME_CORE, NT_PRSTATUS, prstatus, sizeof(prstatus));
    if (vmcoreinfo && vmcoreinfo->desc) {
        standin_dump_note_append(notes, STANDIN_DUMP_VMCOREINFO_NAME, 0, vmcoreinfo->desc,
                                 vmcoreinfo->desc_size);
    }
    return notes;
}

static bool standin_dump_ram(StandinMachine *m, StandinDumpOut *out, Error **errp)
{
    uint64_t pages = m->ram_size / STANDIN_PAGE_SIZE;
    for (uint64_t i = 0; i < pages; i++) {
        const uint8_t *page = standin_dump_ram_page(m, i);
        bool ok = page ? standin_dump_out_write(out, page, STANDIN_PAGE_SIZE, errp)
                       : standin_dump_out_zeros(out, STANDIN_PAGE_SIZE, errp);
        if (!ok) {
            return false;
        }
    }
    return standin_dump_out_zeros(out, m->ram_size % STANDIN_PAGE_SIZE, errp);
}

bool standin_dump_elf(StandinMachine *m, StandinDumpOut *out, Error **errp)
{
    StandinDumpNote vmcoreinfo;
    standin_dump_vmcoreinfo(m, &vmcoreinfo);
    g_autoptr(GByteArray) notes = standin_dump_elf_notes(m, &vmcoreinfo);
    standin_dump_note_clear(&vmcoreinfo);

    const unsigned phnum = 2; /* the notes and the one RAM block */
    uint64_t notes_at = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
    uint64_t load_at = ROUND_UP(notes_at + notes->len, STANDIN_PAGE_SIZE);

    Elf64_Ehdr ehdr = {};
    memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
    ehdr.e_ident[EI_CLASS] = ELFCLASS64;
    ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    ehdr.e_ident[EI_OSABI] = ELFOSABI_NONE;
    ehdr.e_type = ET_CORE;
    ehdr.e_machine = EM_X86_64;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_phoff = sizeof(Elf64_Ehdr);
    ehdr.e_ehsize = sizeof(Elf64_Ehdr);
    ehdr.e_phentsize = sizeof(Elf64_Phdr);
    ehdr.e_phnum = phnum;

    Elf64_Phdr phdr[phnum] = {};
    phdr[0].p_type = PT_NOTE;
    phdr[0].p_offset = notes_at;
    phdr[0].p_filesz = notes->len;
    phdr[0].p_memsz = notes->len;
    phdr[1].p_type = PT_LOAD;
    phdr[1].p_flags = PF_R | PF_W | PF_X;
    phdr[1].p_offset = load_at;
    phdr[1].p_vaddr = 0;
    phdr[1].p_paddr = m->ram_base;
    phdr[1].p_filesz = m->ram_size;
    phdr[1].p_memsz = m->ram_size;

    return standin_dump_out_write(out, &ehdr, sizeof(ehdr), errp) &&
           standin_dump_out_write(out, phdr, sizeof(phdr), errp) &&
           standin_dump_out_write(out, notes->data, notes->len, errp) &&
           standin_dump_out_zeros(out, load_at - out->offset, errp) &&
           standin_dump_ram(m, out, errp);
}
