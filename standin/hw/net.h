/*
 * The stand-in's network back-ends, named by "-netdev" and found by a
 * network device's "netdev=ID".
 *
 * Kind "socket" ("-netdev socket,id=ID,fd=N"): the other end is whoever
 * holds the peer of the stream socket N, which the stand-in inherits and
 * owns from then on. Each frame on the stream, either way, is preceded by
 * its length as a 4-byte big-endian number. Frames from the peer are read
 * without blocking and wait in the back-end until the device takes them,
 * so a device without receive buffers holds them back instead of losing
 * them. A peer that announces a frame longer than STANDIN_NET_MAX_FRAME,
 * or closes its end, leaves the back-end without input.
 *
 * Kind "loopback" ("-netdev loopback,id=ID"): no peer at all. A virtio
 * network device on it returns each frame it transmits on the receive
 * queue of the same queue pair (hw/virtio-net.cc); through the calls
 * below a loopback back-end sends nowhere and never has input.
 */
#ifndef STANDIN_HW_NET_H
#define STANDIN_HW_NET_H

#include <stddef.h>
#include <stdint.h>

#include "standin/machine.h"
#include "util/error.h"

#define STANDIN_NET_MAX_FRAME 16384

typedef struct StandinNetdev StandinNetdev;

/* Takes over fd, which must be a stream socket; false with errp set otherwise. */
bool standin_netdev_add_socket(StandinMachine *m, const char *id, int fd, Error **errp);
/* A loopback back-end; false with errp set when the id is taken. */
bool standin_netdev_add_loopback(StandinMachine *m, const char *id, Error **errp);
bool standin_netdev_is_loopback(const StandinNetdev *nd);
/* By id; none when the machine has no such back-end. */
StandinNetdev *standin_netdev_find(StandinMachine *m, const char *id);

/* Sends one frame to the peer; a peer that went away drops it. */
void standin_netdev_send(StandinNetdev *nd, const uint8_t *frame, size_t len);
/* The next whole frame from the peer, or none yet; it stays until dropped. */
const uint8_t *standin_netdev_peek(StandinNetdev *nd, size_t *len);
void standin_netdev_drop(StandinNetdev *nd);

#endif
