/*
 * Transmit and receive descriptors as the tests of the network controller
 * drivers write them into a ring: 16 bytes, the buffer's guest address
 * first, then two little-endian words whose meaning depends on the form.
 */
#ifndef TESTS_PROBES_LIBYOS_NIC_DESCRIPTORS_H
#define TESTS_PROBES_LIBYOS_NIC_DESCRIPTORS_H

#include <glib.h>
#include <stdint.h>

inline void nic_put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = v >> (8 * i);
    }
}

/* A data descriptor: buffer address, then the length and command word. */
inline void nic_tx_descriptor(uint8_t *d, uint64_t buffer, uint32_t word2, uint32_t word3)
{
    nic_put_le32(d, buffer);
    nic_put_le32(d + 4, buffer >> 32);
    nic_put_le32(d + 8, word2);
    nic_put_le32(d + 12, word3);
}

/* A receive descriptor as software hands it over: the buffer address alone. */
inline void nic_rx_descriptor(uint8_t *d, uint64_t buffer)
{
    nic_tx_descriptor(d, buffer, 0, 0);
}

enum NicTxForm { NIC_TX_LEGACY, NIC_TX_EXTENDED, NIC_TX_ADVANCED };

/* EOP | IFCS | RS, with DEXT and the data type for the descriptor forms that have one. */
inline uint32_t nic_tx_word2(NicTxForm form, uint32_t len)
{
    switch (form) {
    case NIC_TX_LEGACY:
        return len | 0x0Bu << 24;
    case NIC_TX_EXTENDED:
        return len | 1u << 20 | 0x2Bu << 24;
    case NIC_TX_ADVANCED:
        return len | 3u << 20 | 0x2Bu << 24;
    }
    g_assert_not_reached();
}

/* The advanced form's second word carries the frame's length again (PAYLEN). */
inline uint32_t nic_tx_word3(NicTxForm form, uint32_t len)
{
    return form == NIC_TX_ADVANCED ? len << 14 : 0;
}

/* The written-back receive descriptor: DD and EOP set, the frame's length. */
inline bool nic_rx_done(const uint8_t *d, uint32_t len)
{
    return (d[8] & 3) == 3 && (uint32_t)(d[12] | d[13] << 8) == len;
}

#endif
