/*
 * The texts of yova-img, the test programs' disk-image tool. Shared with
 * its tests.
 */
#ifndef STANDIN_YOVA_IMG_MESSAGES_H
#define STANDIN_YOVA_IMG_MESSAGES_H

inline constexpr char YOVA_IMG_USAGE[] = "usage: %s create -f FORMAT FILE SIZE\n";
inline constexpr char YOVA_IMG_MSG_SIZE[] = "Invalid image size specified: '%s'";

#endif
