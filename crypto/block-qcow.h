/*
 * The legacy encryption of qcow images as a format driver of the
 * encrypted-volume front end. There is no header: the 16-byte AES-128-CBC
 * key is the password itself (its first 16 bytes, zero-padded), and each
 * 512-byte sector's IV is its number as 64-bit little-endian followed by
 * zeroes. The scheme is weak by design; it is kept so that existing images
 * stay readable and writable.
 */
#ifndef CRYPTO_BLOCK_QCOW_H
#define CRYPTO_BLOCK_QCOW_H

#include "crypto/block-internal.h"

#define YCRYPTO_BLOCK_QCOW_SECTOR_SIZE 512

extern const YCryptoBlockDriver ycrypto_block_driver_qcow;

#endif
