/*
 * Dynamic values: the common base of null, numbers, strings, booleans,
 * lists and dictionaries, their reference counting and generic operations.
 *
 * Every kind is a separate heap record whose first member is the base, so a
 * kind pointer and a YObject pointer name the same address. Counts are plain
 * integers, a value tree belonging to one thread at a time, except the count
 * of the null singleton, which all threads share. Getters hand out
 * borrowed pointers; "put", "append" and the creators hand over one
 * reference.
 */
#ifndef YOBJECT_YOBJECT_H
#define YOBJECT_YOBJECT_H

#include <assert.h>
#include <stddef.h>


typedef enum YType {
    YTYPE_NONE = 0,
    YTYPE_YNULL = 1,
    YTYPE_YNUM = 2,
    YTYPE_YSTRING = 3,
    YTYPE_YDICT = 4,
    YTYPE_YLIST = 5,
    YTYPE_YBOOL = 6,
    YTYPE__MAX = 7,
} YType;

struct YObjectBase_ {
    YType type;
    size_t refcnt;
};

typedef struct YObject {
    struct YObjectBase_ base;
} YObject;

typedef struct YNull YNull;
typedef struct YNum YNum;
typedef struct YString YString;
typedef struct YDict YDict;
typedef struct YList YList;
typedef struct YBool YBool;

/* The YType of each kind, for the checked conversions below. */
template <typename T>
struct YTypeOf;
template <>
struct YTypeOf<YNull> {
    static constexpr YType value = YTYPE_YNULL;
};
template <>
struct YTypeOf<YNum> {
    static constexpr YType value = YTYPE_YNUM;
};
template <>
struct YTypeOf<YString> {
    static constexpr YType value = YTYPE_YSTRING;
};
template <>
struct YTypeOf<YDict> {
    static constexpr YType value = YTYPE_YDICT;
};
template <>
struct YTypeOf<YList> {
    static constexpr YType value = YTYPE_YLIST;
};
template <>
struct YTypeOf<YBool> {
    static constexpr YType value = YTYPE_YBOOL;
};

/* Any kind (or YObject itself) viewed as its base; null stays null. */
template <typename T>
inline YObject *YOBJECT(T *obj)
{
    return reinterpret_cast<YObject *>(obj);
}
template <typename T>
inline const YObject *YOBJECT(const T *obj)
{
    return reinterpret_cast<const YObject *>(obj);
}

/* Sets up the base of a freshly allocated value: its kind and one reference. */
inline void yobject_init(YObject *obj, YType type)
{
    obj->base.type = type;
    obj->base.refcnt = 1;
}

void yobject_destroy(YObject *obj);

inline YType yobject_type(const YObject *obj)
{
    assert(YTYPE_NONE < obj->base.type && obj->base.type < YTYPE__MAX);
    return obj->base.type;
}

/*
 * The count of the null singleton, which every thread hands out, is the one
 * count changed atomically; the singleton is never destroyed, so nothing
 * needs ordering against its releases. Every other value belongs to one
 * thread at a time. (Compiler built-ins rather than <atomic>, which would
 * cost every unit including this header its parse.)
 */
inline void yobject_ref_impl(YObject *obj)
{
    if (!obj) {
        return;
    }
    if (obj->base.type == YTYPE_YNULL) {
        __atomic_fetch_add(&obj->base.refcnt, 1, __ATOMIC_RELAXED);
    } else {
        obj->base.refcnt++;
    }
}

inline void yobject_unref_impl(YObject *obj)
{
    if (obj && obj->base.type == YTYPE_YNULL) {
        /* Reaching zero stops the program in yobject_destroy. */
        if (__atomic_fetch_sub(&obj->base.refcnt, 1, __ATOMIC_RELAXED) == 1) {
            yobject_destroy(obj);
        }
        return;
    }
    assert(!obj || obj->base.refcnt);
    if (obj && --obj->base.refcnt == 0) {
        yobject_destroy(obj);
    }
}

/* Takes a new reference; returns its argument so calls can be chained. */
template <typename T>
inline T *yobject_ref(T *obj)
{
    yobject_ref_impl(YOBJECT(obj));
    return obj;
}

template <typename T>
inline void yobject_unref(T *obj)
{
    yobject_unref_impl(YOBJECT(obj));
}

/* The value as kind T, or null when it is null or of another kind. */
template <typename T>
inline T *yobject_to(YObject *obj)
{
    if (obj && yobject_type(obj) == YTypeOf<T>::value) {
        return reinterpret_cast<T *>(obj);
    }
    return nullptr;
}
template <typename T>
inline const T *yobject_to(const YObject *obj)
{
    if (obj && yobject_type(obj) == YTypeOf<T>::value) {
        return reinterpret_cast<const T *>(obj);
    }
    return nullptr;
}

bool yobject_is_equal(const YObject *x, const YObject *y);

/*
 * Owns one reference and releases it on scope exit; moves, never copies.
 * A small class of its own rather than std::unique_ptr: <memory> costs more
 * to parse than everything else most units of this tree include.
 */
template <typename T>
class YRef {
public:
    YRef() = default;
    YRef(decltype(nullptr)) {}
    explicit YRef(T *obj) : obj_(obj) {}
    YRef(YRef &&other) : obj_(other.release()) {}
    template <typename U>
    YRef(YRef<U> &&other) : obj_(other.release())
    {
    }
    YRef(const YRef &) = delete;
    YRef &operator=(const YRef &) = delete;
    YRef &operator=(YRef &&other)
    {
        reset(other.release());
        return *this;
    }
    ~YRef() { reset(); }

    T *get() const { return obj_; }
    T *operator->() const { return obj_; }
    T &operator*() const { return *obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    bool operator==(decltype(nullptr)) const { return obj_ == nullptr; }

    /* Gives the reference up to the caller. */
    T *release()
    {
        T *obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    void reset(T *obj = nullptr)
    {
        T *old = obj_;
        obj_ = obj;
        if (old) {
            yobject_unref(old);
        }
    }

private:
    T *obj_ = nullptr;
};

#endif
