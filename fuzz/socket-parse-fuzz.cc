/*
 * libFuzzer target for the socket address text forms. Each input (up to
 * its first NUL) goes through socket_parse, which must either fail with an
 * error or give an address whose rendering carries its prefix; the forms
 * that render back to themselves must parse to the same text again, a deep
 * copy must render the same, and a vsock address's numbers are converted
 * as a connect would. Nothing here opens a socket or looks up a name.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "io/yova-sockets.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yapi-visit-sockets.h"

namespace {

const char *uri_prefix(SocketAddressType type)
{
    switch (type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return "tcp:";
    case SOCKET_ADDRESS_TYPE_UNIX:
        return "unix:";
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return "vsock:";
    case SOCKET_ADDRESS_TYPE_FD:
        return "fd:";
    default:
        abort();
    }
}

/* Unix and descriptor forms keep their text whole, so they must round-trip. */
void check_round_trip(SocketAddress *addr, const std::string &uri)
{
    if (addr->type != SOCKET_ADDRESS_TYPE_UNIX && addr->type != SOCKET_ADDRESS_TYPE_FD) {
        return;
    }
    SocketAddress *again = socket_parse(uri.c_str(), &error_abort);
    char *uri_again = socket_uri(again);
    if (again->type != addr->type || uri != uri_again) {
        abort();
    }
    g_free(uri_again);
    yapi_free_SocketAddress(again);
}

void check_address(SocketAddress *addr)
{
    char *uri = socket_uri(addr);
    if (strncmp(uri, uri_prefix(addr->type), strlen(uri_prefix(addr->type))) != 0) {
        abort();
    }

    SocketAddress *copy = yapi_clone_value(addr, visit_type_SocketAddress);
    char *copy_uri = socket_uri(copy);
    if (strcmp(uri, copy_uri) != 0) {
        abort();
    }
    g_free(copy_uri);
    yapi_free_SocketAddress(copy);

    check_round_trip(addr, uri);
    if (addr->type == SOCKET_ADDRESS_TYPE_VSOCK) {
        struct sockaddr_vm svm;
        Error *err = nullptr;
        if (vsock_parse_vaddr_to_sockaddr(&addr->u.vsock, &svm, &err) == (err != nullptr)) {
            abort();
        }
        error_free(err);
    }
    g_free(uri);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, strnlen((const char *)data, size));
    Error *err = nullptr;

    SocketAddress *addr = socket_parse(text.c_str(), &err);
    if ((addr == nullptr) == (err == nullptr)) {
        abort();
    }
    error_free(err);
    if (addr) {
        check_address(addr);
        yapi_free_SocketAddress(addr);
    }
    return 0;
}
