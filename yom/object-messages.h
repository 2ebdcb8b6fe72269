/*
 * Every text the object model prints or reports, in one place so that the
 * code and its tests say the same words.
 */
#ifndef YOM_OBJECT_MESSAGES_H
#define YOM_OBJECT_MESSAGES_H

/* Type registry and object life: standard-error lines before an abort. */
inline constexpr char YOM_MSG_ILLEGAL_TYPE_NAME[] = "Registering '%s' with illegal type name\n";
inline constexpr char YOM_MSG_TYPE_EXISTS[] = "Registering `%s' which already exists\n";
inline constexpr char YOM_MSG_MISSING_PARENT[] = "Type '%s' is missing its parent '%s'\n";
inline constexpr char YOM_MSG_MISSING_INTERFACE[] = "missing interface '%s' for object '%s'";
inline constexpr char YOM_MSG_BAD_CAST[] =
    "%s:%d:%s: Object %p is not an instance of type %s\n";

/* Type lookup for creation. */
inline constexpr char YOM_MSG_TYPE_NULL[] = "type is NULL";
inline constexpr char YOM_MSG_NO_MODULE_FOR_TYPE[] = "could not load a module for type '%s'";
inline constexpr char YOM_MSG_UNKNOWN_TYPE[] = "unknown type '%s'";

/* Property tables and value access. */
inline constexpr char YOM_MSG_PROP_NOT_FOUND[] = "Property '%s.%s' not found";
inline constexpr char YOM_MSG_CLASS_PROP_NOT_FOUND[] = "Property '.%s' not found";
inline constexpr char YOM_MSG_PROP_NOT_READABLE[] = "Property '%s.%s' is not readable";
inline constexpr char YOM_MSG_PROP_NOT_WRITABLE[] = "Property '%s.%s' is not writable";
inline constexpr char YOM_MSG_PROP_DUPLICATE[] =
    "attempt to add duplicate property '%s' to object (type '%s')";
inline constexpr char YOM_MSG_INVALID_TYPE[] = "Invalid parameter type for '%s', expected: %s";
inline constexpr char YOM_MSG_NOT_ENUM_TYPE[] = "Property %s on %s is not '%s' enum type";
inline constexpr char YOM_MSG_INVALID_VALUE[] = "invalid parameter value: %s";
inline constexpr char YOM_MSG_GLOBAL_PREFIX[] = "can't apply global %s.%s=%s: ";

/* Composition tree. */
inline constexpr char YOM_MSG_TYPE_AMBIGUOUS[] = "More than one object of type %s";
inline constexpr char YOM_MSG_TYPE_NOT_FOUND[] = "No object found of type %s";

/* Link properties. */
inline constexpr char YOM_MSG_PATH_AMBIGUOUS[] =
    "Path '%s' does not uniquely identify an object";
inline constexpr char YOM_MSG_DEVICE_NOT_FOUND[] = "Device '%s' not found";

#endif
