/*
 * A standard-capacity SD memory card: the identification and data
 * transfer states of the SD physical layer, with the commands that bring a
 * card from idle to the transfer state, block reads and writes (single and
 * multiple) and the stop command. Its data are a host file read and written
 * with plain file I/O; the card's capacity is the file's size when it is
 * opened, and nothing reaches the file beyond it.
 *
 * The host controller drives the card a command at a time and moves data
 * as byte streams: a read command starts a stream at the argument's byte
 * address that runs until the stop command (or, for a single-block read,
 * one block length), a write command takes bytes the same way.
 */
#ifndef STANDIN_HW_SD_CARD_H
#define STANDIN_HW_SD_CARD_H

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"

typedef struct StandinSdCard StandinSdCard;

/* Card states in the encoding of the card status's CURRENT_STATE field. */
typedef enum StandinSdState {
    STANDIN_SD_IDLE = 0,
    STANDIN_SD_READY = 1,
    STANDIN_SD_IDENT = 2,
    STANDIN_SD_STBY = 3,
    STANDIN_SD_TRAN = 4,
    STANDIN_SD_DATA = 5,
    STANDIN_SD_RCV = 6,
    STANDIN_SD_PRG = 7,
    STANDIN_SD_DIS = 8,
} StandinSdState;

/* A response with the CRC and end bits stripped, as a host's registers hold it. */
typedef struct StandinSdResponse {
    uint32_t words[4]; /* lowest word first; a 48-bit response uses words[0] */
    bool is_long;      /* the 136-bit form */
} StandinSdResponse;

StandinSdCard *standin_sd_card_open(const char *path, Error **errp);
void standin_sd_card_free(StandinSdCard *card);

/* False when the card does not answer (an illegal command in its state). */
bool standin_sd_card_command(StandinSdCard *card, uint8_t index, uint32_t arg,
                             StandinSdResponse *resp);
StandinSdState standin_sd_card_state(const StandinSdCard *card);

/* Moves up to len bytes of the running read or write; returns how many moved. */
size_t standin_sd_card_read(StandinSdCard *card, uint8_t *buf, size_t len);
size_t standin_sd_card_write(StandinSdCard *card, const uint8_t *buf, size_t len);

#endif
