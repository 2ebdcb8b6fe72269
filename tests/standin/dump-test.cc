/*
 * The stand-in's guest-memory dumps, read back by independent programs:
 * readelf and gdb for the ELF core, file for the kdump forms and the Windows
 * dump, makedumpfile for turning the flattened stream into a plain file.
 * The guest pattern goes in through the test protocol of a running
 * stand-in; the Windows dump, which needs firmware configuration writes,
 * is taken from a machine driven in-process.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "standin/board.h"
#include "standin/dump-messages.h"
#include "standin/dump.h"
#include "standin/hw/fw-cfg.h"
#include "standin/options.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"
#include "yobject/ydict.h"

namespace dump_test {

namespace {

// Writes a known byte pattern into guest RAM, dumps that RAM in several formats and looks for the
// pattern, or for the right headers, in the results. One fixture starts an emulator for each test
// and requests dumps as protocol commands. The other builds the machine in the test process,
// plants a Windows crash header in guest RAM, announces it through a firmware configuration file
// and calls the dump writer directly. Tests that need an outside program name it first through
// REQUIRE_PEER.
#define PATTERN_ADDR 0x123400
// The pattern begins 0x400 into a 4 KiB page and ends at 0x125728, so it covers parts of three
// pages: 3072, 4096 and 1832 bytes. A page that is lost or out of place therefore shows up in the
// comparison.
#define PATTERN_SIZE 9000
// Has to agree with the "-m 16" that both fixtures pass, since the expected size of the Windows
// dump is computed from it.
#define RAM_SIZE (16 << 20)

std::string pattern()
{
    std::string p(PATTERN_SIZE, '\0');
    for (size_t i = 0; i < p.size(); i++) {
        // With i * 7 alone the bytes would repeat every 256 positions and all pages would look
        // alike. The i / 251 term shifts each repeat: position 0 holds 1, position 256 holds 2.
        p[i] = (char)(i * 7 + i / 251 + 1);
    }
    return p;
}

std::string slurp(const std::string &path)
{
    char *text = nullptr;
    size_t len = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, &len, nullptr)) << path;
    // The length is passed on because dumps contain zero bytes, at which a plain C string would
    // end. After a failed read the result is an empty string and the test carries on with a
    // recorded failure.
    std::string s(text ? text : "", len);
    g_free(text);
    return s;
}

void dump(YTestState *s, const std::string &path, const char *format)
{
    std::string protocol = "file:" + path;
    // A null format leaves the argument out of the command, which exercises the default format;
    // the ELF test relies on this.
    if (format) {
        ytest_ymp_assert_success(s,
                                 "{'execute': 'dump-guest-memory', 'arguments': "
                                 "{'paging': false, 'protocol': %s, 'format': %s}}",
                                 protocol.c_str(), format);
    } else {
        ytest_ymp_assert_success(s,
                                 "{'execute': 'dump-guest-memory', 'arguments': "
                                 "{'paging': false, 'protocol': %s}}",
                                 protocol.c_str());
    }
}

class DumpPeers : public testing::Test {
protected:
    void SetUp() override
    {
        s_ = ytest_init("-machine q35 -m 16");
        std::string p = pattern();
        ytest_memwrite(s_, PATTERN_ADDR, p.data(), p.size());
    }
    void TearDown() override { ytest_quit(s_); }

    YTestState *s_ = nullptr;
    TempDir dir_;
};

TEST_F(DumpPeers, elf_core_reads_back_in_readelf_and_gdb)
{
    REQUIRE_PEER("readelf");
    REQUIRE_PEER("gdb");
    std::string core = dir_.path("core");
    dump(s_, core, nullptr);

    std::string headers = peer_output({"readelf", "-h", "-l", "-n", core});
    EXPECT_NE(headers.find("CORE (Core file)"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Advanced Micro Devices X86-64"), std::string::npos);
    EXPECT_NE(headers.find("NT_PRSTATUS"), std::string::npos);
    // This emulator was started without the vmcoreinfo device, so the core must not carry such a
    // note. The in-process fixture covers the opposite case.
    EXPECT_EQ(headers.find("VMCOREINFO"), std::string::npos);
    /* One RAM block: one load segment at guest physical 0 covering all of RAM. */
    EXPECT_NE(headers.find("LOAD"), std::string::npos);
    // First and last match coincide only if there is a single match. Two failed searches would be
    // equal as well, which is why the check before this one is needed.
    EXPECT_EQ(headers.find("LOAD"), headers.rfind("LOAD"));
    // The two numbers are the segment's file size and memory size, both 16 MiB, so no part of RAM
    // is left out of the file.
    EXPECT_NE(headers.find("0x0000000001000000 0x0000000001000000"), std::string::npos);

    std::string out = dir_.path("pattern");
    // gdb takes the end address as exclusive, so 0x123400 to 0x125728 yields exactly 9000 bytes.
    // The -nx option below keeps a user's gdb start-up files from affecting the result.
    g_autofree char *cmd = g_strdup_printf("dump binary memory %s 0x%x 0x%x", out.c_str(),
                                           PATTERN_ADDR, PATTERN_ADDR + PATTERN_SIZE);
    peer_output({"gdb", "-nx", "-batch", "-c", core, "-ex", cmd});
    EXPECT_EQ(slurp(out), pattern());
}

TEST_F(DumpPeers, kdump_forms_agree_and_name_their_version)
{
    REQUIRE_PEER("file");
    REQUIRE_PEER("makedumpfile");
    std::string flat = dir_.path("flat"), raw = dir_.path("raw"), back = dir_.path("back");
    dump(s_, flat, "kdump-zlib");
    dump(s_, raw, "kdump-raw-zlib");

    EXPECT_NE(peer_output({"file", "-b", raw}).find("Kdump compressed dump v6"),
              std::string::npos);
    std::string flat_kind = peer_output({"file", "-b", flat});
    EXPECT_NE(flat_kind.find("Flattened kdump compressed dump"), std::string::npos)
        << flat_kind;
    EXPECT_NE(flat_kind.find("v6"), std::string::npos) << flat_kind;

    // makedumpfile reads the flattened stream from standard input and puts each piece at its
    // recorded offset in the output file. The result can then be compared with the dump that was
    // written raw.
    peer_output({"makedumpfile", "-R", back}, {.input_file = flat});
    std::string a = slurp(raw), b = slurp(back);
    ASSERT_EQ(a.size(), b.size());
    /* The dumps were taken at different times: the header's timestamp differs. */
    const size_t ts = 408, ts_len = 16;
    // Both timestamps are overwritten with the same number of zero bytes, so no other offset moves
    // and the rest of the files is still compared in full.
    a.replace(ts, ts_len, ts_len, '\0');
    b.replace(ts, ts_len, ts_len, '\0');
    // A plain boolean check keeps a mismatch from printing two whole dumps into the test log.
    EXPECT_TRUE(a == b);
}

TEST_F(DumpPeers, target_is_never_reached_through_a_symlink)
{
    std::string victim = dir_.path("victim"), link = dir_.path("link");
    ASSERT_TRUE(g_file_set_contents(victim.c_str(), "keep", -1, nullptr));
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    std::string protocol = "file:" + link;
    YDict *resp = ytest_ymp_assert_failure_ref(
        s_, "{'execute': 'dump-guest-memory', 'arguments': {'paging': false, 'protocol': %s}}",
        protocol.c_str());
    yobject_unref(resp);
    // The refusal has to come before the file is truncated: an error reply that left the victim
    // empty would fail here.
    EXPECT_EQ(slurp(victim), "keep");

    /* The emulator stays usable. */
    std::string core = dir_.path("core");
    dump(s_, core, "elf");
    // The literal is split because E is a hexadecimal digit: written together, the escape would
    // run on as \x7fE.
    EXPECT_EQ(slurp(core).substr(0, 4), "\x7f"
                                        "ELF");
}

/* A machine with the vmcoreinfo device, driven in-process. */
class DumpWindows : public testing::Test {
protected:
    void SetUp() override
    {
        const char *argv[] = {"yova-system-x86_64", "-m", "16", "-device", "vmcoreinfo"};
        ASSERT_TRUE(
            standin_options_parse(&opts_, G_N_ELEMENTS(argv), (char **)argv, &error_abort));
        m_ = standin_machine_new(opts_.machine, opts_.ram_size);
        ASSERT_TRUE(standin_board_init(m_, &opts_, nullptr, &error_abort));
        std::string p = pattern();
        standin_mem_rw(m_, PATTERN_ADDR, p.data(), p.size(), true);
    }
    void TearDown() override
    {
        // The machine is freed before the options it was set up from are cleared.
        standin_machine_free(m_);
        standin_options_clear(&opts_);
    }

    /* The guest side: debugger data block tag, note, and its announcement. */
    void plant(uint32_t guest_format, uint32_t namesz, uint32_t descsz, const char *tag)
    {
        const uint64_t note_at = 0x800000, kdbg = 0x900000;
        // The note is a 12-byte header, the 11-byte name padded to 12, and a description of 0x2000
        // bytes from offset 24. The buffer keeps this size whatever namesz and descsz claim, so
        // callers can make the header lie.
        std::string note(24 + 0x2000, '\0');
        memcpy(&note[0], &namesz, 4);
        memcpy(&note[4], &descsz, 4);
        // Eleven bytes include the terminating zero, which is why a correct namesz is 11.
        memcpy(&note[12], "VMCOREINFO", 11);
        memcpy(&note[24], "PAGEDU64", 8);
        // Offset 0x80 of the description holds the address of the debugger data block, whose tag
        // is written 0x10 bytes into that block.
        memcpy(&note[24 + 0x80], &kdbg, 8);
        standin_mem_rw(m_, note_at, note.data(), note.size(), true);
        standin_mem_rw(m_, kdbg + 0x10, (void *)tag, 4, true);
        StandinFwCfgFile *f = standin_fw_cfg_find_file(m_->fw_cfg, STANDIN_FW_CFG_VMCOREINFO);
        ASSERT_TRUE(f);
        uint16_t formats[2] = {1, (uint16_t)guest_format};
        uint32_t size = (uint32_t)note.size();
        // The announcement is two 16-bit formats, a 32-bit size and a 64-bit address, 16 bytes in
        // all. The size is the note's real one, 0x2018, even when descsz is wrong.
        memcpy(f->data, formats, 4);
        memcpy(f->data + 4, &size, 4);
        memcpy(f->data + 8, &note_at, 8);
    }

    bool write(const std::string &path, StandinDumpFormat format, Error **errp)
    {
        // O_TRUNC lets a test reuse a path without bytes from an earlier dump remaining in it.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        bool ok = standin_dump_write(m_, format, fd, errp);
        close(fd);
        return ok;
    }

    StandinOptions opts_ = {};
    StandinMachine *m_ = nullptr;
    TempDir dir_;
};

TEST_F(DumpWindows, full_dump_from_the_guest_header)
{
    REQUIRE_PEER("file");
    REQUIRE_PEER("readelf");
    EXPECT_FALSE(standin_dump_win_available(m_));
    plant(1, 11, 0x2000, "KDBG");
    ASSERT_TRUE(standin_dump_win_available(m_));

    std::string path = dir_.path("win");
    ASSERT_TRUE(write(path, STANDIN_DUMP_WIN_DMP, &error_abort));
    std::string kind = peer_output({"file", "-b", path});
    EXPECT_NE(kind.find("MS Windows 64bit crash dump"), std::string::npos) << kind;
    EXPECT_NE(kind.find("full dump"), std::string::npos) << kind;
    // 16 MiB of RAM divided into 4096-byte pages gives 4096 pages.
    EXPECT_NE(kind.find("4096 pages"), std::string::npos) << kind;
    std::string bytes = slurp(path);
    ASSERT_EQ(bytes.size(), 0x2000u + RAM_SIZE);
    // RAM follows the 0x2000-byte header without gaps, so a guest physical address maps to that
    // address plus 0x2000 in the file; the pattern is at 0x125400.
    EXPECT_EQ(bytes.substr(0x2000 + PATTERN_ADDR, PATTERN_SIZE), pattern());

    /* The ELF core carries the announced note. */
    std::string core = dir_.path("core");
    ASSERT_TRUE(write(core, STANDIN_DUMP_ELF, &error_abort));
    EXPECT_NE(peer_output({"readelf", "-n", core}).find("VMCOREINFO"), std::string::npos);
}

TEST_F(DumpWindows, malformed_announcements_are_ignored)
{
    // Each case changes one value of the good set 1, 11, 0x2000. A name size of 12 still puts the
    // description at 24, so only an exact check catches it. 0x2001 is one byte more than the note
    // holds. 24 + 0xfffffff0 is 8 in 32 bits, which would look small enough. 0x1000 fits in the
    // note but cannot hold the 0x2000-byte header.
    struct Case {
        const char *what;
        uint32_t guest_format, namesz, descsz;
    } cases[] = {
        {"not an ELF note", 2, 11, 0x2000},
        {"name size off", 1, 12, 0x2000},
        {"description past the note", 1, 11, 0x2001},
        {"description size wraps", 1, 11, 0xfffffff0},
        {"header too short", 1, 11, 0x1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The tag stays valid, so a refusal can only come from the announcement or the note
        // header.
        plant(c.guest_format, c.namesz, c.descsz, "KDBG");
        EXPECT_FALSE(standin_dump_win_available(m_));
        Error *err = nullptr;
        EXPECT_FALSE(write(dir_.path("win"), STANDIN_DUMP_WIN_DMP, &err));
        // Stops the test here if no error was set, because the next line reads the message through
        // the pointer.
        ASSERT_TRUE(err);
        EXPECT_STREQ(error_get_pretty(err), STANDIN_DUMP_MSG_NO_VMCOREINFO);
        error_free(err);
    }
}

TEST_F(DumpWindows, debugger_data_block_must_be_there)
{
    // The note itself is well formed, so the writer gets as far as the tag and its error names the
    // planted address.
    plant(1, 11, 0x2000, "XXXX");
    Error *err = nullptr;
    EXPECT_FALSE(write(dir_.path("win"), STANDIN_DUMP_WIN_DMP, &err));
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "win-dmp: no kernel debugger data block at 0x900000");
    error_free(err);
}

} // namespace

} // namespace dump_test
