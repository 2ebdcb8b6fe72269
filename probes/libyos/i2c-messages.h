/*
 * The lines the I2C adapter drivers print when asked for an interface they
 * do not have, shared with their tests.
 */
#ifndef PROBES_LIBYOS_I2C_MESSAGES_H
#define PROBES_LIBYOS_I2C_MESSAGES_H

inline constexpr char YI2C_MSG_NOT_PRESENT_IMX[] = "%s not present in imx-i2c\n";
inline constexpr char YI2C_MSG_NOT_PRESENT_OMAP[] = "%s not present in omap_i2c\n";

#endif
