/*
 * The replies of the stand-in's test-protocol server to requests it refuses,
 * shared with its tests.
 */
#ifndef STANDIN_YTEST_SERVER_MESSAGES_H
#define STANDIN_YTEST_SERVER_MESSAGES_H

/* Holds the replies the test-protocol server formats when it refuses a request. Each starts with
   "FAIL" and has no newline, which the sending function adds. "%.*s" takes an int length before
   the string, which limits how much of a client's word is quoted. */
inline constexpr char STANDIN_YTEST_UNKNOWN[] = "FAIL No command named '%.*s'";
inline constexpr char STANDIN_YTEST_BAD_ARGS[] = "FAIL Invalid arguments for '%s'";
inline constexpr char STANDIN_YTEST_NO_OBJECT[] = "FAIL No such object '%s'";
inline constexpr char STANDIN_YTEST_NO_GPIO[] = "FAIL No interrupt lines '%s' on '%s'";
inline constexpr char STANDIN_YTEST_INTERCEPT_TWICE[] =
    "FAIL Interrupt lines are intercepted already";
inline constexpr char STANDIN_YTEST_TOO_LARGE[] = "FAIL Transfer too large";
inline constexpr char STANDIN_YTEST_NO_MODULES[] = "FAIL Module loading is not supported";
inline constexpr char STANDIN_YTEST_NO_RTAS[] = "FAIL RTAS is not available on this machine";
/* Takes a length and the call's name, cut like an unknown command's. */
inline constexpr char STANDIN_YTEST_NO_RTAS_CALL[] = "FAIL No RTAS call named '%.*s'";
inline constexpr char STANDIN_YTEST_NO_CSR[] =
    "FAIL CSR access is not available on this target";

inline constexpr char STANDIN_YTEST_NO_VIRTIO[] = "FAIL No virtio device '%s'";
inline constexpr char STANDIN_YTEST_NO_CONFIG_CHANGE[] =
    "FAIL The configuration of '%s' cannot be changed";

/* Sent as it stands, without formatting, so it can hold no placeholders. */
inline constexpr char STANDIN_YTEST_LINE_TOO_LONG[] = "FAIL Command line too long";

inline constexpr char STANDIN_YTEST_PAST_END[] =
    "FAIL Access runs past the top of the address space";

#endif
