/*
 * The SD card model. Commands follow the state diagram of the SD physical
 * layer: CMD0, CMD8 and ACMD41 in idle, CMD2 to identification, CMD3 to
 * stand-by with a relative address, CMD7 to the transfer state, then block
 * commands into the sending-data and receive-data states, which CMD12 ends.
 * A command the current state does not take gets no response and sets
 * ILLEGAL_COMMAND for the next status.
 *
 * The card answers the voltage window of ACMD41 with power-up done at
 * once: nothing in the stand-in models a power-up delay.
 */
#include "standin/hw/sd-card.h"

#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/osdep.h"

#define SD_STATUS_OUT_OF_RANGE (1u << 31)
#define SD_STATUS_ADDRESS_ERROR (1u << 30)
#define SD_STATUS_BLOCK_LEN_ERROR (1u << 29)
#define SD_STATUS_ILLEGAL_COMMAND (1u << 22)
#define SD_STATUS_READY_FOR_DATA (1u << 8)
#define SD_STATUS_APP_CMD (1u << 5)
#define SD_STATUS_STATE_SHIFT 9

#define SD_OCR_POWERED_UP (1u << 31)
#define SD_OCR_VOLTAGES 0x00FF8000u /* 2.7 V to 3.6 V */
#define SD_DEFAULT_BLOCK_LEN 512
#define SD_RCA 0x5944 /* the card's relative address, its own choice */

struct StandinSdCard {
    int fd;
    uint64_t capacity;
    StandinSdState state;
    bool app_cmd;       /* the previous command was CMD55 */
    uint32_t errors;    /* latched error bits for the next status */
    uint32_t block_len; /* for single-block transfers */
    uint64_t pos;       /* next byte of the running transfer */
    uint64_t left;      /* bytes the transfer may still move */
    bool multiple;      /* runs until CMD12 rather than for one block */
};

StandinSdCard *standin_sd_card_open(const char *path, Error **errp)
{
    int fd = yova_open(path, O_RDWR, errp);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        error_setg_errno(errp, errno, "%s", path);
        yova_close(fd);
        return nullptr;
    }
    StandinSdCard *card = g_new0(StandinSdCard, 1);
    card->fd = fd;
    card->capacity = (uint64_t)st.st_size;
    card->block_len = SD_DEFAULT_BLOCK_LEN;
    return card;
}

void standin_sd_card_free(StandinSdCard *card)
{
    if (card) {
        yova_close(card->fd);
        g_free(card);
    }
}

StandinSdState standin_sd_card_state(const StandinSdCard *card)
{
    return card->state;
}

/* The R1 card status; reading it clears the latched errors. */
static uint32_t sd_card_status(StandinSdCard *card, StandinSdState reported)
{
    uint32_t status = card->errors | ((uint32_t)reported << SD_STATUS_STATE_SHIFT);
    if (card->state == STANDIN_SD_TRAN || card->state == STANDIN_SD_RCV) {
        status |= SD_STATUS_READY_FOR_DATA;
    }
    if (card->app_cmd) {
        status |= SD_STATUS_APP_CMD;
    }
    card->errors = 0;
    return status;
}

static void sd_card_r1(StandinSdCard *card, StandinSdState received, StandinSdResponse *resp)
{
    resp->words[0] = sd_card_status(card, received);
}

/* The CID, bits 127 to 8 (the CRC byte stripped), lowest word first. */
static void sd_card_cid(StandinSdResponse *resp)
{
    static const uint8_t cid[15] = {
        0x7E,                        /* manufacturer */
        'Y',  'V',                   /* OEM */
        'Y',  'S',  'D',  'C',  '1', /* product name */
        0x10,                        /* revision 1.0 */
        0x00, 0x00, 0x2A, 0x17,      /* serial number */
        0x01, 0x9C,                  /* made in December 2025 */
    };
    /* cid[14] is bit 15..8 of the register, the lowest byte the host keeps. */
    for (int i = 0; i < 15; i++) {
        int bit = 8 * (14 - i);
        resp->words[bit / 32] |= (uint32_t)cid[i] << (bit % 32);
    }
    resp->is_long = true;
}

/* Starts a read (CMD17/18) or write (CMD24/25) at a byte address. */
static bool sd_card_start_transfer(StandinSdCard *card, uint32_t addr, bool multiple,
                                   StandinSdState next)
{
    if (addr >= card->capacity) {
        card->errors |= SD_STATUS_OUT_OF_RANGE;
        return false;
    }
    card->pos = addr;
    card->multiple = multiple;
    card->left = multiple ? card->capacity - addr : MIN(card->block_len, card->capacity - addr);
    card->state = next;
    return true;
}

static bool sd_card_app_command(StandinSdCard *card, uint8_t index, uint32_t arg,
                                StandinSdResponse *resp)
{
    StandinSdState received = card->state;
    switch (index) {
    case 6: /* SET_BUS_WIDTH */
        if (card->state != STANDIN_SD_TRAN) {
            return false;
        }
        sd_card_r1(card, received, resp);
        return true;
    case 41: /* SD_SEND_OP_COND */
        if (card->state != STANDIN_SD_IDLE) {
            return false;
        }
        resp->words[0] = SD_OCR_VOLTAGES;
        if (arg & SD_OCR_VOLTAGES) {
            resp->words[0] |= SD_OCR_POWERED_UP;
            card->state = STANDIN_SD_READY;
        }
        return true;
    default:
        return false;
    }
}

static bool sd_card_selected(const StandinSdCard *card)
{
    return card->state >= STANDIN_SD_TRAN && card->state <= STANDIN_SD_PRG;
}

static bool sd_card_basic_command(StandinSdCard *card, uint8_t index, uint32_t arg,
                                  StandinSdResponse *resp)
{
    StandinSdState received = card->state;
    switch (index) {
    case 0: /* GO_IDLE_STATE */
        card->state = STANDIN_SD_IDLE;
        card->errors = 0;
        card->block_len = SD_DEFAULT_BLOCK_LEN;
        return false; /* no response */
    case 2:           /* ALL_SEND_CID */
        if (card->state != STANDIN_SD_READY) {
            return false;
        }
        sd_card_cid(resp);
        card->state = STANDIN_SD_IDENT;
        return true;
    case 3: { /* SEND_RELATIVE_ADDR */
        if (card->state != STANDIN_SD_IDENT && card->state != STANDIN_SD_STBY) {
            return false;
        }
        uint32_t status = sd_card_status(card, received);
        /* R6 packs status bits 23, 22 and 19 into 15 to 13 beside bits 12 to 0. */
        resp->words[0] = (uint32_t)SD_RCA << 16 | ((status >> 8) & 0xC000) |
                         ((status >> 6) & 0x2000) | (status & 0x1FFF);
        card->state = STANDIN_SD_STBY;
        return true;
    }
    case 7: /* SELECT/DESELECT_CARD */
        if ((arg >> 16) == SD_RCA) {
            if (card->state != STANDIN_SD_STBY) {
                return false;
            }
            card->state = STANDIN_SD_TRAN;
        } else {
            if (!sd_card_selected(card)) {
                return false;
            }
            card->state = STANDIN_SD_STBY;
            return false; /* the deselected card does not answer */
        }
        sd_card_r1(card, received, resp);
        return true;
    case 8: /* SEND_IF_COND */
        if (card->state != STANDIN_SD_IDLE || ((arg >> 8) & 0xF) != 1) {
            return false;
        }
        resp->words[0] = arg & 0xFFF;
        return true;
    case 12: /* STOP_TRANSMISSION */
        if (card->state != STANDIN_SD_DATA && card->state != STANDIN_SD_RCV) {
            return false;
        }
        card->state = STANDIN_SD_TRAN;
        card->left = 0;
        sd_card_r1(card, received, resp);
        return true;
    case 13: /* SEND_STATUS */
        if (card->state < STANDIN_SD_STBY || (arg >> 16) != SD_RCA) {
            return false;
        }
        sd_card_r1(card, received, resp);
        return true;
    case 16: /* SET_BLOCKLEN */
        if (card->state != STANDIN_SD_TRAN) {
            return false;
        }
        if (arg == 0 || arg > SD_DEFAULT_BLOCK_LEN) {
            card->errors |= SD_STATUS_BLOCK_LEN_ERROR;
        } else {
            card->block_len = arg;
        }
        sd_card_r1(card, received, resp);
        return true;
    case 17: /* READ_SINGLE_BLOCK */
    case 18: /* READ_MULTIPLE_BLOCK */
    case 24: /* WRITE_BLOCK */
    case 25: /* WRITE_MULTIPLE_BLOCK */
        if (card->state != STANDIN_SD_TRAN) {
            return false;
        }
        sd_card_start_transfer(card, arg, index == 18 || index == 25,
                               index < 24 ? STANDIN_SD_DATA : STANDIN_SD_RCV);
        sd_card_r1(card, received, resp);
        return true;
    case 55: /* APP_CMD */
        if (card->state == STANDIN_SD_DIS) {
            return false;
        }
        card->app_cmd = true;
        sd_card_r1(card, received, resp);
        return true;
    default:
        return false;
    }
}

bool standin_sd_card_command(StandinSdCard *card, uint8_t index, uint32_t arg,
                             StandinSdResponse *resp)
{
    memset(resp, 0, sizeof(*resp));
    bool app = card->app_cmd;
    card->app_cmd = false;
    bool answered = app && (index == 6 || index == 41)
                        ? sd_card_app_command(card, index, arg, resp)
                        : sd_card_basic_command(card, index, arg, resp);
    if (!answered && index != 0 && index != 7) {
        card->errors |= SD_STATUS_ILLEGAL_COMMAND;
    }
    return answered;
}

/* A single-block transfer that has moved its block is over. */
static void sd_card_transfer_moved(StandinSdCard *card, size_t n)
{
    card->pos += n;
    card->left -= n;
    if (!card->multiple && card->left == 0) {
        card->state = STANDIN_SD_TRAN;
    }
}

size_t standin_sd_card_read(StandinSdCard *card, uint8_t *buf, size_t len)
{
    if (card->state != STANDIN_SD_DATA) {
        return 0;
    }
    size_t n = (size_t)MIN((uint64_t)len, card->left);
    ssize_t got = n ? pread(card->fd, buf, n, (off_t)card->pos) : 0;
    /* A file cut short under the card reads as zeros past its end. */
    size_t have = got > 0 ? (size_t)got : 0;
    memset(buf + have, 0, n - have);
    sd_card_transfer_moved(card, n);
    return n;
}

size_t standin_sd_card_write(StandinSdCard *card, const uint8_t *buf, size_t len)
{
    if (card->state != STANDIN_SD_RCV) {
        return 0;
    }
    size_t n = (size_t)MIN((uint64_t)len, card->left);
    if (n && pwrite(card->fd, buf, n, (off_t)card->pos) != (ssize_t)n) {
        card->errors |= SD_STATUS_ADDRESS_ERROR;
    }
    sd_card_transfer_moved(card, n);
    return n;
}
