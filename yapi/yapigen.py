#!/usr/bin/env python3
"""Generates the C++ code of one interface-schema module.

    yapigen.py --schema-dir DIR [--schema-dir DIR ...] --output-dir DIR MODULE [--tests]

reads MODULE.schema from the first schema directory that has it (and the
modules it includes) and writes, into the output directory:

    yapi-types-MODULE.h/.cc    type definitions, enumeration tables, deallocators
    yapi-visit-MODULE.h/.cc    enumeration, members, visiting and list functions
    yapi-events-MODULE.h/.cc   event senders (not for the built-in module)
    yapi-cases-MODULE.cc       with --tests only: a table of every type of the
                               module with a maximal sample value, for tests

Files whose content did not change are left untouched, so an edit of one
schema recompiles only what it changed.

Schema file format
------------------
One declaration per block. A block starts with a header line in column 0
and continues with indented body lines. '#' starts a comment.

    module NAME                   first line: the module's name
    include MODULE                types of MODULE may be named here

    enum NAME [prefix PREFIX] [list] [external HEADER] [features]
        VALUE [deprecated] [unstable]
    struct NAME [base BASE] [list]
        MEMBER: TYPE [optional] [deprecated] [unstable]
    union NAME [base BASE] discriminator MEMBER [list]
        MEMBER: TYPE ...          the inline base (only without 'base')
        case VALUE: STRUCT        values without a case carry no members
    alternate NAME [list]
        FIELD: TYPE               a branch: str, null, an enumeration, a
                                  struct or a union
    command NAME
        MEMBER: TYPE ...          the argument record y_obj_NAME_arg
    event NAME
        MEMBER: TYPE ...          the data record y_obj_NAME_arg

TYPE is a built-in scalar (str, number, int, int8 .. int64, uint8 .. uint64,
size, bool, any, null), a type of this or an included module, or [TYPE] for
a list of it. A list type exists where the module of its element declares
it with 'list' or uses it itself; another module may only use existing
lists. 'external HEADER' declares an enumeration whose C++ type is defined
in HEADER; only its table and visitor are generated. 'prefix' replaces the
constant prefix derived from the type name. An enumeration's table has its
special-features array when a value has a feature, or with 'features' even
when none has.
"""

import argparse
import json
import os
import re
import sys

# ---------------------------------------------------------------------------
# Built-in scalars: C++ storage, visiting function, whether an optional member
# of the type carries a presence flag, the value's YType, and the value used
# in maximal samples (chosen at the edge of each type's range, so a listing
# shows the width the schema gave).

BUILTINS = {
    'str': ('char *', 'visit_type_str', False, 'YTYPE_YSTRING', None),
    'number': ('double', 'visit_type_number', True, 'YTYPE_YNUM', 1.5),
    'int': ('int64_t', 'visit_type_int', True, 'YTYPE_YNUM', -9223372036854775808),
    'int8': ('int8_t', 'visit_type_int8', True, 'YTYPE_YNUM', -128),
    'int16': ('int16_t', 'visit_type_int16', True, 'YTYPE_YNUM', -32768),
    'int32': ('int32_t', 'visit_type_int32', True, 'YTYPE_YNUM', -2147483648),
    'int64': ('int64_t', 'visit_type_int64', True, 'YTYPE_YNUM', -9223372036854775808),
    'uint8': ('uint8_t', 'visit_type_uint8', True, 'YTYPE_YNUM', 255),
    'uint16': ('uint16_t', 'visit_type_uint16', True, 'YTYPE_YNUM', 65535),
    'uint32': ('uint32_t', 'visit_type_uint32', True, 'YTYPE_YNUM', 4294967295),
    'uint64': ('uint64_t', 'visit_type_uint64', True, 'YTYPE_YNUM', 18446744073709551615),
    'size': ('uint64_t', 'visit_type_size', True, 'YTYPE_YNUM', 9007199254740993),
    'bool': ('bool', 'visit_type_bool', True, 'YTYPE_YBOOL', True),
    'any': ('YObject *', 'visit_type_any', False, None, None),
    'null': ('YNull *', 'visit_type_null', False, 'YTYPE_YNULL', None),
}

BUILTIN_ORDER = ['str', 'number', 'int', 'int8', 'int16', 'int32', 'int64', 'uint8',
                 'uint16', 'uint32', 'uint64', 'size', 'bool', 'any', 'null']

FEATURES = {'deprecated': 1, 'unstable': 2}

# Words a field may not be called in C++: the keywords, the alternative
# operator spellings and macros the C library or the compiler predefines.
CXX_RESERVED = frozenset('''
    alignas alignof and and_eq asm auto bitand bitor bool break case catch char
    char8_t char16_t char32_t class compl concept const consteval constexpr
    constinit const_cast continue co_await co_return co_yield decltype default
    delete do double dynamic_cast else enum explicit export extern false float
    for friend goto if inline int long mutable namespace new noexcept not
    not_eq nullptr operator or or_eq private protected public register
    reinterpret_cast requires return short signed sizeof static static_assert
    static_cast struct switch template this thread_local throw true try
    typedef typeid typename union unsigned using virtual void volatile wchar_t
    while xor xor_eq
    unix linux i386 errno assert major minor stdin stdout stderr NULL EOF
'''.split())

# The one escape of field names that clash with the words above.
ESCAPE_PREFIX = 'y_'


class SchemaError(Exception):
    def __init__(self, where, msg):
        super().__init__('%s: %s' % (where, msg))


def c_name(name):
    """The field, parameter or case name of a schema name."""
    name = name.replace('-', '_').replace('.', '_')
    if name in CXX_RESERVED:
        return ESCAPE_PREFIX + name
    return name


def enum_prefix(type_name):
    """The constant prefix of an enumeration: the type name in upper case
    with its words separated by '_'. A word starts at an upper-case letter
    after a lower-case letter or a digit, and at the last upper-case letter
    of a run that a lower-case letter follows (PCIELink -> PCIE_LINK). A
    leading 'Y' in front of an upper-case letter stays with the next word
    (YType -> YTYPE, YCryptoBlock -> YCRYPTO_BLOCK)."""
    words = []
    cur = ''
    n = len(type_name)
    for i, ch in enumerate(type_name):
        prev = type_name[i - 1] if i else ''
        nxt = type_name[i + 1] if i + 1 < n else ''
        split = False
        if cur and ch.isupper():
            if prev.islower() or prev.isdigit():
                split = True
            elif prev.isupper() and nxt.islower() and not (cur == 'Y' and i == 1):
                split = True
        if split:
            words.append(cur)
            cur = ''
        cur += ch
    words.append(cur)
    return '_'.join(w.upper() for w in words)


# ---------------------------------------------------------------------------
# Schema model


class TypeRef:
    """A reference to a type from a member: a name, possibly a list."""

    def __init__(self, name, is_list, where):
        self.name = name
        self.is_list = is_list
        self.where = where
        self.target = None      # the element's Type (builtins included)

    def __str__(self):
        return '[%s]' % self.name if self.is_list else self.name


class Member:
    def __init__(self, name, typeref, optional, features, where):
        self.name = name
        self.typeref = typeref
        self.optional = optional
        self.features = features
        self.where = where
        self.c = c_name(name)

    def has_flag(self):
        """Whether an optional member carries a presence flag."""
        if not self.optional:
            return False
        if self.typeref.is_list:
            return True
        return self.typeref.target.scalar_flag()


class Type:
    kind = None

    def __init__(self, name, module, where):
        self.name = name
        self.module = module
        self.where = where
        self.want_list = False
        self.list_used = False

    def c_type(self):
        """How a member or list element of this type is stored."""
        return '%s *' % self.name

    def scalar_flag(self):
        return False

    def has_list(self):
        return self.want_list or self.list_used

    def list_name(self):
        return self.name + 'List'


class Builtin(Type):
    kind = 'builtin'

    def __init__(self, name):
        super().__init__(name, 'builtin', '<builtin>')
        self.storage, self.visit, self.flag, self.ytype, self.sample = BUILTINS[name]
        self.want_list = True

    def c_type(self):
        return self.storage

    def scalar_flag(self):
        return self.flag


class Enum(Type):
    kind = 'enum'

    def __init__(self, name, module, where):
        super().__init__(name, module, where)
        self.values = []        # (name, features)
        self.prefix = enum_prefix(name)
        self.external = None
        self.feature_table = False

    def c_type(self):
        return self.name

    def scalar_flag(self):
        return True

    def constant(self, value):
        return '%s_%s' % (self.prefix, value.replace('-', '_').replace('.', '_').upper())

    def value_names(self):
        return [v for v, _ in self.values]


class Struct(Type):
    kind = 'struct'

    def __init__(self, name, module, where, implicit=False, command=False):
        super().__init__(name, module, where)
        self.base_name = None
        self.base = None
        self.members = []
        self.implicit = implicit
        self.command = command

    def all_members(self):
        return (self.base.all_members() if self.base else []) + self.members


class Union(Type):
    kind = 'union'

    def __init__(self, name, module, where):
        super().__init__(name, module, where)
        self.base_name = None
        self.base = None        # a Struct: named, or the implicit inline base
        self.discriminator = None
        self.disc_member = None
        self.cases = []         # (value, type name, where)
        self.branches = {}      # value -> Struct

    def all_members(self):
        return self.base.all_members()


class Alternate(Type):
    kind = 'alternate'

    def __init__(self, name, module, where):
        super().__init__(name, module, where)
        self.branches = []      # Member (field name, type)

    def tag(self, member):
        t = member.typeref.target
        if isinstance(t, Enum):
            return 'YTYPE_YSTRING'
        if isinstance(t, (Struct, Union)):
            return 'YTYPE_YDICT'
        return t.ytype


class Event:
    def __init__(self, name, module, where):
        self.name = name
        self.module = module
        self.where = where
        self.data = None        # the implicit Struct


class Module:
    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.includes = []
        self.types = []         # in schema order, implicit ones included
        self.events = []


HEADER_WORDS = {
    'enum': {'prefix': 1, 'list': 0, 'external': 1, 'features': 0},
    'struct': {'base': 1, 'list': 0},
    'union': {'base': 1, 'discriminator': 1, 'list': 0},
    'alternate': {'list': 0},
    'command': {},
    'event': {},
}

NAME_RE = re.compile(r'^[A-Za-z_][A-Za-z0-9_.-]*$')
TYPE_NAME_RE = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')
VALUE_RE = re.compile(r'^[A-Za-z0-9_.-]+$')


def split_words(text):
    return text.split('#', 1)[0].split()


def parse_header_attrs(kind, words, where):
    allowed = HEADER_WORDS[kind]
    attrs = {}
    i = 0
    while i < len(words):
        w = words[i]
        if w not in allowed:
            raise SchemaError(where, "unknown word '%s' after %s" % (w, kind))
        if w in attrs:
            raise SchemaError(where, "'%s' given twice" % w)
        if allowed[w]:
            if i + 1 >= len(words):
                raise SchemaError(where, "'%s' needs a value" % w)
            attrs[w] = words[i + 1]
            i += 2
        else:
            attrs[w] = True
            i += 1
    return attrs


def parse_member(text, where, allow_flags=True):
    if ':' not in text:
        raise SchemaError(where, "expected 'NAME: TYPE', got '%s'" % text.strip())
    name, rest = text.split(':', 1)
    name = name.strip()
    if not NAME_RE.match(name):
        raise SchemaError(where, "bad member name '%s'" % name)
    words = split_words(rest)
    if not words:
        raise SchemaError(where, "member '%s' has no type" % name)
    tname = words[0]
    is_list = False
    if tname.startswith('['):
        if not tname.endswith(']'):
            raise SchemaError(where, "bad list type '%s'" % tname)
        tname = tname[1:-1]
        is_list = True
    if not TYPE_NAME_RE.match(tname):
        raise SchemaError(where, "bad type name '%s'" % tname)
    optional = False
    features = 0
    for w in words[1:]:
        if not allow_flags:
            raise SchemaError(where, "unexpected '%s'" % w)
        if w == 'optional' and not optional:
            optional = True
        elif w in FEATURES and not features & FEATURES[w]:
            features |= FEATURES[w]
        else:
            raise SchemaError(where, "unexpected '%s'" % w)
    return Member(name, TypeRef(tname, is_list, where), optional, features, where)


def parse_module(path):
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    module = None
    current = None          # (kind, object) of the open block
    for lineno, line in enumerate(lines, 1):
        where = '%s:%d' % (os.path.basename(path), lineno)
        words = split_words(line)
        if not words:
            continue
        if line[0] not in ' \t':
            current = None
            keyword = words[0]
            if module is None:
                if keyword != 'module' or len(words) != 2:
                    raise SchemaError(where, "the file must start with 'module NAME'")
                module = Module(words[1], path)
                continue
            if keyword == 'module':
                raise SchemaError(where, "'module' given twice")
            if keyword == 'include':
                if len(words) != 2:
                    raise SchemaError(where, "expected 'include MODULE'")
                module.includes.append(words[1])
                continue
            if keyword not in HEADER_WORDS or len(words) < 2:
                raise SchemaError(where, "expected a declaration, got '%s'" % line.strip())
            name = words[1]
            attrs = parse_header_attrs(keyword, words[2:], where)
            if keyword in ('command', 'event'):
                if not NAME_RE.match(name):
                    raise SchemaError(where, "bad %s name '%s'" % (keyword, name))
            elif not TYPE_NAME_RE.match(name):
                raise SchemaError(where, "bad type name '%s'" % name)
            if keyword == 'enum':
                t = Enum(name, module.name, where)
                if 'prefix' in attrs:
                    t.prefix = attrs['prefix']
                t.external = attrs.get('external')
                t.feature_table = bool(attrs.get('features'))
            elif keyword == 'struct':
                t = Struct(name, module.name, where)
                t.base_name = attrs.get('base')
            elif keyword == 'union':
                t = Union(name, module.name, where)
                t.base_name = attrs.get('base')
                t.discriminator = attrs.get('discriminator')
                if not t.discriminator:
                    raise SchemaError(where, "union %s needs a discriminator" % name)
                if not t.base_name:
                    t.base = Struct('y_obj_%s_base' % name, module.name, where, implicit=True)
            elif keyword == 'alternate':
                t = Alternate(name, module.name, where)
            elif keyword == 'command':
                t = Struct('y_obj_%s_arg' % name.replace('-', '_'), module.name, where,
                           implicit=True, command=True)
            else:
                t = Event(name, module.name, where)
                t.data = Struct('y_obj_%s_arg' % name, module.name, where, implicit=True)
            if isinstance(t, Type):
                t.want_list = bool(attrs.get('list'))
            if isinstance(t, Event):
                module.events.append(t)
            elif isinstance(t, Union) and t.base:
                module.types.append(t.base)
                module.types.append(t)
            else:
                module.types.append(t)
            current = t
            continue
        if current is None:
            raise SchemaError(where, 'indented line outside a declaration')
        body = line.split('#', 1)[0].strip()
        if isinstance(current, Enum):
            if not VALUE_RE.match(words[0]):
                raise SchemaError(where, "bad enumeration value '%s'" % words[0])
            features = 0
            for w in words[1:]:
                if w not in FEATURES or features & FEATURES[w]:
                    raise SchemaError(where, "unexpected '%s'" % w)
                features |= FEATURES[w]
            current.values.append((words[0], features))
        elif isinstance(current, Union):
            if body.startswith('case ') or body.startswith('case\t'):
                m = parse_member(body[5:], where, allow_flags=False)
                if m.typeref.is_list:
                    raise SchemaError(where, 'a union branch cannot be a list')
                current.cases.append((m.name, m.typeref.name, where))
            elif current.base_name:
                raise SchemaError(where, 'union %s has a named base; members are not allowed'
                                  % current.name)
            else:
                current.base.members.append(parse_member(body, where))
        elif isinstance(current, Alternate):
            m = parse_member(body, where, allow_flags=False)
            current.branches.append(m)
        elif isinstance(current, Event):
            current.data.members.append(parse_member(body, where))
        else:
            current.members.append(parse_member(body, where))
    if module is None:
        raise SchemaError(path, 'empty schema file')
    # A command without arguments has no argument record.
    module.types = [t for t in module.types
                    if not (isinstance(t, Struct) and t.implicit and t.command
                            and not t.members)]
    return module


class Schema:
    """A module with every module it includes, resolved."""

    def __init__(self, schema_dirs, name):
        self.schema_dirs = [schema_dirs] if isinstance(schema_dirs, str) else schema_dirs
        self.modules = {}
        self.order = []
        self._load(name, [])
        self.module = self.modules[name]
        self.types = {}
        for b in BUILTIN_ORDER:
            self.types[b] = Builtin(b)
        for mname in self.order:
            m = self.modules[mname]
            for t in m.types:
                if t.name in self.types:
                    raise SchemaError(t.where, "type '%s' defined twice" % t.name)
                self.types[t.name] = t
        for mname in self.order:
            self._resolve(self.modules[mname])
        self._check_lists()

    def _load(self, name, stack):
        if name in self.modules:
            return
        if name in stack:
            raise SchemaError(name, 'include cycle: %s' % ' -> '.join(stack + [name]))
        paths = [os.path.join(d, name + '.schema') for d in self.schema_dirs]
        paths = [p for p in paths if os.path.exists(p)]
        if not paths:
            raise SchemaError(stack[-1] if stack else name, "no schema module '%s'" % name)
        path = paths[0]
        m = parse_module(path)
        if m.name != name:
            raise SchemaError(path, "file declares module '%s'" % m.name)
        for inc in m.includes:
            self._load(inc, stack + [name])
        self.modules[name] = m
        self.order.append(name)

    def visible(self, module):
        """Names of the modules whose types module may name."""
        seen = set()

        def walk(n):
            if n in seen:
                return
            seen.add(n)
            for i in self.modules[n].includes:
                walk(i)
        walk(module.name)
        return seen

    def _lookup(self, ref, module, visible):
        t = self.types.get(ref.name)
        if t is None:
            raise SchemaError(ref.where, "unknown type '%s'" % ref.name)
        if not isinstance(t, Builtin) and t.module not in visible:
            raise SchemaError(ref.where, "type '%s' of module %s is not included"
                              % (ref.name, t.module))
        ref.target = t
        if ref.is_list:
            if t.module == module.name:
                t.list_used = True
        return t

    def _members(self, owner, members, module, visible):
        seen = {}
        for m in members:
            self._lookup(m.typeref, module, visible)
            for key, what in ((m.name, 'member'), (m.c, 'field')):
                if (what, key) in seen:
                    raise SchemaError(m.where, "%s '%s' of %s clashes with '%s'"
                                      % (what, m.name, owner, seen[(what, key)]))
                seen[(what, key)] = m.name

    def _resolve(self, module):
        visible = self.visible(module)
        for t in module.types:
            if isinstance(t, Enum):
                if not t.values:
                    raise SchemaError(t.where, 'enumeration %s has no values' % t.name)
                names = set()
                for v, _ in t.values:
                    c = t.constant(v)
                    if c in names:
                        raise SchemaError(t.where, "value '%s' of %s clashes" % (v, t.name))
                    names.add(c)
            elif isinstance(t, Struct):
                if t.base_name:
                    b = self._lookup(TypeRef(t.base_name, False, t.where), module, visible)
                    if not isinstance(b, Struct) or b.implicit:
                        raise SchemaError(t.where, "base of %s must be a struct" % t.name)
                    t.base = b
                    seen = set()
                    cur = b
                    while cur:
                        if cur is t or cur.name in seen:
                            raise SchemaError(t.where, 'base cycle at %s' % t.name)
                        seen.add(cur.name)
                        cur = cur.base
                for m in t.members:
                    self._lookup(m.typeref, module, visible)
            elif isinstance(t, Union):
                self._resolve_union(t, module, visible)
            elif isinstance(t, Alternate):
                self._resolve_alternate(t, module, visible)
        for t in module.types:
            if isinstance(t, Struct):
                self._members(t.name, t.all_members(), module, visible)
        for e in module.events:
            self._members(e.name, e.data.members, module, visible)

    def _resolve_union(self, t, module, visible):
        if t.base_name:
            b = self._lookup(TypeRef(t.base_name, False, t.where), module, visible)
            if not isinstance(b, Struct) or b.implicit:
                raise SchemaError(t.where, "base of %s must be a struct" % t.name)
            t.base = b
        else:
            for m in t.base.members:
                self._lookup(m.typeref, module, visible)
        disc = [m for m in t.base.all_members() if m.name == t.discriminator]
        if not disc:
            raise SchemaError(t.where, "discriminator '%s' is not a member of %s's base"
                              % (t.discriminator, t.name))
        d = disc[0]
        if not isinstance(d.typeref.target, Enum) or d.typeref.is_list or d.optional:
            raise SchemaError(t.where, "discriminator '%s' must be a required enumeration"
                              % t.discriminator)
        t.disc_member = d
        values = d.typeref.target.value_names()
        for value, tname, where in t.cases:
            if value not in values:
                raise SchemaError(where, "'%s' is not a value of %s"
                                  % (value, d.typeref.target.name))
            if value in t.branches:
                raise SchemaError(where, "case '%s' given twice" % value)
            b = self._lookup(TypeRef(tname, False, where), module, visible)
            if not isinstance(b, Struct) or b.implicit:
                raise SchemaError(where, "branch '%s' of %s must be a struct" % (value, t.name))
            t.branches[value] = b
            base_names = {m.name for m in t.base.all_members()}
            for m in b.all_members():
                if m.name in base_names:
                    raise SchemaError(where, "member '%s' of branch '%s' clashes with the "
                                      "base of %s" % (m.name, value, t.name))

    def _resolve_alternate(self, t, module, visible):
        if not t.branches:
            raise SchemaError(t.where, 'alternate %s has no branches' % t.name)
        tags = {}
        names = set()
        for m in t.branches:
            target = self._lookup(m.typeref, module, visible)
            if m.typeref.is_list:
                raise SchemaError(m.where, 'an alternate branch cannot be a list')
            ok = isinstance(target, (Enum, Struct, Union)) or target.name in ('str', 'null')
            if not ok or (isinstance(target, Struct) and target.implicit):
                raise SchemaError(m.where, "branch '%s' of %s must be str, null, an "
                                  "enumeration, a struct or a union" % (m.name, t.name))
            tag = t.tag(m)
            if tag in tags:
                raise SchemaError(m.where, "branches '%s' and '%s' of %s are both %s"
                                  % (tags[tag], m.name, t.name, tag))
            tags[tag] = m.name
            if m.c in names:
                raise SchemaError(m.where, "branch '%s' of %s given twice" % (m.name, t.name))
            names.add(m.c)

    def _check_lists(self):
        for mname in self.order:
            m = self.modules[mname]
            refs = []
            for t in m.types:
                if isinstance(t, Struct):
                    refs += [mb.typeref for mb in t.members]
                elif isinstance(t, Alternate):
                    refs += [mb.typeref for mb in t.branches]
            for e in m.events:
                refs += [mb.typeref for mb in e.data.members]
            for r in refs:
                if r.is_list and not r.target.has_list():
                    raise SchemaError(r.where, "list type %s is not declared by module %s; "
                                      "mark %s with 'list' there"
                                      % (r.target.list_name(), r.target.module, r.name))
            for t in m.types:
                if t.want_list and isinstance(t, Struct) and t.implicit:
                    raise SchemaError(t.where, 'implicit types have no list')

    def module_types(self):
        return self.module.types

    def module_lists(self):
        """Element types whose list type this module generates, in order."""
        if self.module.name == 'builtin':
            return [self.types[b] for b in BUILTIN_ORDER]
        return [t for t in self.module.types if t.has_list()]


# ---------------------------------------------------------------------------
# Code generation helpers


class Out:
    def __init__(self):
        self.parts = []

    def __call__(self, text=''):
        self.parts.append(text + '\n')

    def text(self):
        return ''.join(self.parts)


def member_c_type(m):
    if m.typeref.is_list:
        return '%s *' % m.typeref.target.list_name()
    return m.typeref.target.c_type()


def field_decl(ctype, name):
    if ctype.endswith('*'):
        return '%s%s;' % (ctype, name)
    return '%s %s;' % (ctype, name)


def struct_fields(members, indent='    '):
    lines = []
    for m in members:
        if m.has_flag():
            lines.append(indent + 'bool has_%s;' % m.c)
        lines.append(indent + field_decl(member_c_type(m), m.c))
    return lines


def guard(fname):
    return 'YAPI_' + re.sub(r'[^A-Za-z0-9]', '_', fname).upper()


def by_value_deps(t):
    """Types whose definition must precede t's: records held by value."""
    deps = []
    if isinstance(t, Union):
        deps = list(t.branches.values())
    elif isinstance(t, Alternate):
        deps = [m.typeref.target for m in t.branches
                if isinstance(m.typeref.target, (Struct, Union))]
    return deps


def definition_order(types):
    """Schema order, moved only as far as by-value embedding demands."""
    names = {t.name for t in types}
    done = set()
    order = []
    visiting = set()

    def visit(t):
        if t.name in done:
            return
        if t.name in visiting:
            raise SchemaError(t.where, '%s contains itself by value' % t.name)
        visiting.add(t.name)
        for d in by_value_deps(t):
            if d.name in names:
                visit(d)
        visiting.discard(t.name)
        done.add(t.name)
        order.append(t)
    for t in types:
        visit(t)
    return order


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def banner(what, module):
    return ('/*\n * %s of the "%s" schema module.\n'
            ' * Generated by yapi/yapigen.py from yapi/%s.schema; do not edit.\n */'
            % (what, module, module))


# ---------------------------------------------------------------------------
# Types unit


def gen_types_h(s):
    mod = s.module
    o = Out()
    fname = 'yapi-types-%s.h' % mod.name
    o(banner('Types', mod.name))
    o('#ifndef %s' % guard(fname))
    o('#define %s' % guard(fname))
    o()
    o('#include <stdbool.h>')
    o('#include <stdint.h>')
    o()
    o('#include "yapi/yapi-util.h"')
    o('#include "yobject/yobject.h"')
    for t in mod.types:
        if isinstance(t, Enum) and t.external:
            o('#include "%s"' % t.external)
    if mod.name != 'builtin':
        o('#include "yapi/yapi-types-builtin.h"')
    for inc in mod.includes:
        o('#include "yapi/yapi-types-%s.h"' % inc)
    o()

    for t in mod.types:
        if isinstance(t, Enum):
            if not t.external:
                o('typedef enum %s : int32_t {' % t.name)
                for i, (v, _) in enumerate(t.values):
                    o('    %s = %d,' % (t.constant(v), i))
                o('    %s__MAX = %d,' % (t.prefix, len(t.values)))
                o('} %s;' % t.name)
            o('extern const YEnumLookup %s_lookup;' % t.name)
            o()

    records = [t for t in mod.types if isinstance(t, (Struct, Union, Alternate))]
    for t in records:
        o('typedef struct %s %s;' % (t.name, t.name))
    for e in mod.events:
        o('typedef struct %s %s;' % (e.data.name, e.data.name))
    for t in s.module_lists():
        o('typedef struct %s %s;' % (t.list_name(), t.list_name()))
    o()

    for t in definition_order(records):
        gen_record(o, t)
    for e in mod.events:
        gen_record(o, e.data)
    for t in s.module_lists():
        o('struct %s {' % t.list_name())
        o('    %s *next;' % t.list_name())
        o('    ' + field_decl(t.c_type(), 'value'))
        o('};')
        o()

    for t in records:
        if not (isinstance(t, Struct) and t.implicit):
            o('void yapi_free_%s(%s *obj);' % (t.name, t.name))
    for t in s.module_lists():
        o('void yapi_free_%s(%s *obj);' % (t.list_name(), t.list_name()))
    o()
    o('#endif')
    return o.text()


def gen_record(o, t):
    if isinstance(t, Struct):
        o('struct %s {' % t.name)
        for line in struct_fields(t.all_members()):
            o(line)
        o('};')
    elif isinstance(t, Union):
        o('struct %s {' % t.name)
        for line in struct_fields(t.all_members()):
            o(line)
        branches = [(v, b) for v, b in t.branches.items()]
        branches.sort(key=lambda vb: t.disc_member.typeref.target.value_names().index(vb[0]))
        if branches:
            o('    union {')
            for v, b in branches:
                o('        %s %s;' % (b.name, c_name(v)))
            o('    } u;')
        o('};')
    elif isinstance(t, Alternate):
        o('struct %s {' % t.name)
        o('    YType type;')
        o('    union {')
        for m in t.branches:
            target = m.typeref.target
            if isinstance(target, (Struct, Union)):
                o('        %s %s;' % (target.name, m.c))
            else:
                o('        ' + field_decl(target.c_type(), m.c))
        o('    } u;')
        o('};')
    o()


def gen_types_cc(s):
    mod = s.module
    o = Out()
    o(banner('Enumeration tables and deallocators', mod.name))
    o('#include "yapi/yapi-types-%s.h"' % mod.name)
    o()
    o('#include <stddef.h>')
    o()
    o('#include "yapi/yapi-dealloc-visitor.h"')
    o('#include "yapi/yapi-visit-%s.h"' % mod.name)
    o()
    for t in mod.types:
        if not isinstance(t, Enum):
            continue
        if t.external:
            for i, (v, _) in enumerate(t.values):
                o('static_assert(%s == %d, "%s disagrees with its schema");'
                  % (t.constant(v), i, t.name))
            o('static_assert(%s__MAX == %d, "%s disagrees with its schema");'
              % (t.prefix, len(t.values), t.name))
        o('static const char *const %s_strings[] = {' % t.name)
        for v, _ in t.values:
            o('    "%s",' % v)
        o('};')
        features = 'nullptr'
        if t.feature_table or any(f for _, f in t.values):
            o('static const uint64_t %s_features[] = {' % t.name)
            for v, f in t.values:
                o('    %d, /* %s */' % (f, v))
            o('};')
            features = '%s_features' % t.name
        o('const YEnumLookup %s_lookup = {' % t.name)
        o('    .array = %s_strings,' % t.name)
        o('    .special_features = %s,' % features)
        o('    .size = %s__MAX,' % t.prefix)
        o('};')
        o()

    # A record's base is laid out field by field at the record's start; prove
    # it, so the base's members function may be handed the record.
    for t in mod.types:
        base = t.base if isinstance(t, (Struct, Union)) else None
        if base is None:
            continue
        for m in base.all_members():
            fields = (['has_' + m.c] if m.has_flag() else []) + [m.c]
            for f in fields:
                o('static_assert(offsetof(%s, %s) == offsetof(%s, %s), '
                  '"%s must start like %s");' % (t.name, f, base.name, f, t.name, base.name))
    o()

    def dealloc(name):
        o('void yapi_free_%s(%s *obj)' % (name, name))
        o('{')
        o('    if (!obj) {')
        o('        return;')
        o('    }')
        o('    Visitor *v = yapi_dealloc_visitor_new();')
        o('    visit_type_%s(v, nullptr, &obj, nullptr);' % name)
        o('    visit_free(v);')
        o('}')
        o()
    for t in mod.types:
        if isinstance(t, (Struct, Union, Alternate)) and not getattr(t, 'implicit', False):
            dealloc(t.name)
    for t in s.module_lists():
        dealloc(t.list_name())
    return o.text()


# ---------------------------------------------------------------------------
# Visitor unit


def gen_visit_h(s):
    mod = s.module
    o = Out()
    fname = 'yapi-visit-%s.h' % mod.name
    o(banner('Visitors', mod.name))
    o('#ifndef %s' % guard(fname))
    o('#define %s' % guard(fname))
    o()
    o('#include "yapi/visitor.h"')
    o('#include "yapi/yapi-types-%s.h"' % mod.name)
    if mod.name != 'builtin':
        o('#include "yapi/yapi-visit-builtin.h"')
    for inc in mod.includes:
        o('#include "yapi/yapi-visit-%s.h"' % inc)
    o()
    for t in mod.types:
        if isinstance(t, Enum):
            o('bool visit_type_%s(Visitor *v, const char *name, %s *obj, Error **errp);'
              % (t.name, t.name))
        if isinstance(t, (Struct, Union)):
            o('bool visit_type_%s_members(Visitor *v, %s *obj, Error **errp);'
              % (t.name, t.name))
        if isinstance(t, (Struct, Union, Alternate)) and not getattr(t, 'implicit', False):
            o('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp);'
              % (t.name, t.name))
    for e in mod.events:
        o('bool visit_type_%s_members(Visitor *v, %s *obj, Error **errp);'
          % (e.data.name, e.data.name))
    for t in s.module_lists():
        o('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp);'
          % (t.list_name(), t.list_name()))
    o()
    o('#endif')
    return o.text()


def visit_value(m, target_expr, name_expr):
    """A call that visits one value stored at target_expr (an lvalue)."""
    t = m.typeref.target
    if m.typeref.is_list:
        return 'visit_type_%s(v, %s, &%s, errp)' % (t.list_name(), name_expr, target_expr)
    if isinstance(t, Builtin):
        return '%s(v, %s, &%s, errp)' % (t.visit, name_expr, target_expr)
    return 'visit_type_%s(v, %s, &%s, errp)' % (t.name, name_expr, target_expr)


def gen_members(o, t, members, base):
    o('bool visit_type_%s_members(Visitor *v, %s *obj, Error **errp)' % (t.name, t.name))
    o('{')
    local_flags = [m for m in members if m.optional and not m.has_flag()]
    for m in local_flags:
        o('    bool has_%s = !!obj->%s;' % (m.c, m.c))
    if local_flags:
        o()
    if base is None and not members and not isinstance(t, Union):
        o('    (void)v;')
        o('    (void)obj;')
        o('    (void)errp;')
    if base is not None:
        o('    if (!visit_type_%s_members(v, reinterpret_cast<%s *>(obj), errp)) {'
          % (base.name, base.name))
        o('        return false;')
        o('    }')
    for m in members:
        name = '"%s"' % m.name
        indent = '    '
        if m.optional:
            flag = ('&obj->has_%s' if m.has_flag() else '&has_%s') % m.c
            o('    if (visit_optional(v, %s, %s)) {' % (name, flag))
            indent = '        '
        if m.features:
            o('%sif (visit_policy_reject(v, %s, %du, errp)) {' % (indent, name, m.features))
            o('%s    return false;' % indent)
            o('%s}' % indent)
            o('%sif (!visit_policy_skip(v, %s, %du)) {' % (indent, name, m.features))
            indent += '    '
        o('%sif (!%s) {' % (indent, visit_value(m, 'obj->' + m.c, name)))
        o('%s    return false;' % indent)
        o('%s}' % indent)
        if m.features:
            indent = indent[:-4]
            o('%s}' % indent)
        if m.optional:
            o('    }')
    if isinstance(t, Union):
        d = t.disc_member
        enum = d.typeref.target
        o('    switch (obj->%s) {' % d.c)
        for v in enum.value_names():
            o('    case %s:' % enum.constant(v))
            if v in t.branches:
                o('        return visit_type_%s_members(v, &obj->u.%s, errp);'
                  % (t.branches[v].name, c_name(v)))
            else:
                o('        break;')
        o('    default:')
        o('        g_assert_not_reached();')
        o('    }')
    o('    return true;')
    o('}')
    o()


def gen_struct_visit(o, t):
    o('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp)'
      % (t.name, t.name))
    o('{')
    o('    bool ok = false;')
    o()
    o('    if (!visit_start_struct(v, name, reinterpret_cast<void **>(obj), sizeof(%s), errp)) {'
      % t.name)
    o('        return false;')
    o('    }')
    o('    if (!*obj) {')
    o('        /* Only freeing meets a record whose construction never began. */')
    o('        g_assert(visit_is_dealloc(v));')
    o('        ok = true;')
    o('        goto out_obj;')
    o('    }')
    o('    if (!visit_type_%s_members(v, *obj, errp)) {' % t.name)
    o('        goto out_obj;')
    o('    }')
    o('    ok = visit_check_struct(v, errp);')
    o('out_obj:')
    o('    visit_end_struct(v, reinterpret_cast<void **>(obj));')
    o('    if (!ok && visit_is_input(v)) {')
    o('        yapi_free_%s(*obj);' % t.name)
    o('        *obj = nullptr;')
    o('    }')
    o('    return ok;')
    o('}')
    o()


def gen_alternate_visit(o, t):
    o('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp)'
      % (t.name, t.name))
    o('{')
    o('    bool ok = false;')
    o()
    o('    if (!visit_start_alternate(v, name, reinterpret_cast<GenericAlternate **>(obj),')
    o('                               sizeof(%s), errp)) {' % t.name)
    o('        return false;')
    o('    }')
    o('    if (!*obj) {')
    o('        /* Only freeing meets an alternate whose construction never began. */')
    o('        g_assert(visit_is_dealloc(v));')
    o('        ok = true;')
    o('        goto out_obj;')
    o('    }')
    o('    switch ((*obj)->type) {')
    for m in t.branches:
        target = m.typeref.target
        o('    case %s:' % t.tag(m))
        if isinstance(target, (Struct, Union)):
            o('        if (!visit_start_struct(v, name, nullptr, 0, errp)) {')
            o('            break;')
            o('        }')
            o('        ok = visit_type_%s_members(v, &(*obj)->u.%s, errp);' % (target.name, m.c))
            o('        if (ok) {')
            o('            ok = visit_check_struct(v, errp);')
            o('        }')
            o('        visit_end_struct(v, nullptr);')
        else:
            o('        ok = %s;' % visit_value(m, '(*obj)->u.' + m.c, 'name'))
        o('        break;')
    o('    case YTYPE_NONE:')
    o('        g_assert_not_reached();')
    o('    default:')
    o('        /* Only data read from outside can be of another kind. */')
    o('        g_assert(visit_is_input(v));')
    o('        error_setg(errp, YAPI_MSG_INVALID_TYPE, name ? name : YAPI_UNNAMED, "%s");' % t.name)
    o('        /* Nothing was filled in yet. */')
    o('        g_free(*obj);')
    o('        *obj = nullptr;')
    o('    }')
    o('out_obj:')
    o('    visit_end_alternate(v, reinterpret_cast<void **>(obj));')
    o('    if (!ok && visit_is_input(v)) {')
    o('        yapi_free_%s(*obj);' % t.name)
    o('        *obj = nullptr;')
    o('    }')
    o('    return ok;')
    o('}')
    o()


def gen_list_visit(o, t):
    ln = t.list_name()
    o('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp)' % (ln, ln))
    o('{')
    o('    bool ok = false;')
    o('    %s *tail;' % ln)
    o()
    o('    if (!visit_start_list(v, name, reinterpret_cast<GenericList **>(obj), sizeof(%s),'
      % ln)
    o('                          errp)) {')
    o('        return false;')
    o('    }')
    o('    for (tail = *obj; tail;')
    o('         tail = reinterpret_cast<%s *>(' % ln)
    o('             visit_next_list(v, reinterpret_cast<GenericList *>(tail), sizeof(%s)))) {'
      % ln)
    if isinstance(t, Builtin):
        call = '%s(v, nullptr, &tail->value, errp)' % t.visit
    else:
        call = 'visit_type_%s(v, nullptr, &tail->value, errp)' % t.name
    o('        if (!%s) {' % call)
    o('            goto out_obj;')
    o('        }')
    o('    }')
    o('    ok = visit_check_list(v, errp);')
    o('out_obj:')
    o('    visit_end_list(v, reinterpret_cast<void **>(obj));')
    o('    if (!ok && visit_is_input(v)) {')
    o('        yapi_free_%s(*obj);' % ln)
    o('        *obj = nullptr;')
    o('    }')
    o('    return ok;')
    o('}')
    o()


def gen_enum_visit(o, t):
    o('bool visit_type_%s(Visitor *v, const char *name, %s *obj, Error **errp)'
      % (t.name, t.name))
    o('{')
    o('    int value = *obj;')
    o('    bool ok = visit_type_enum(v, name, &value, &%s_lookup, errp);' % t.name)
    o('')
    o('    *obj = static_cast<%s>(value);' % t.name)
    o('    return ok;')
    o('}')
    o()


def gen_visit_cc(s):
    mod = s.module
    o = Out()
    o(banner('Visitors', mod.name))
    o('#include "yapi/yapi-visit-%s.h"' % mod.name)
    o()
    o('#include <glib.h>')
    o()
    o('#include "util/error.h"')
    o('#include "yapi/visitor-messages.h"')
    o()
    for t in mod.types:
        if isinstance(t, Enum):
            gen_enum_visit(o, t)
        elif isinstance(t, Struct):
            gen_members(o, t, t.members, t.base)
            if not t.implicit:
                gen_struct_visit(o, t)
        elif isinstance(t, Union):
            gen_members(o, t, [], t.base)
            gen_struct_visit(o, t)
        elif isinstance(t, Alternate):
            gen_alternate_visit(o, t)
    for e in mod.events:
        gen_members(o, e.data, e.data.members, None)
    for t in s.module_lists():
        gen_list_visit(o, t)
    return o.text()


# ---------------------------------------------------------------------------
# Event unit


def event_params(e):
    params = []
    for m in e.data.members:
        if m.has_flag():
            params.append('bool has_%s' % m.c)
        ctype = member_c_type(m)
        if not m.typeref.is_list and isinstance(m.typeref.target, Builtin) \
                and m.typeref.target.name == 'str':
            ctype = 'const char *'
        params.append(field_decl(ctype, m.c)[:-1])
    return params


def sender_name(e):
    return 'yapi_event_send_%s' % e.name.lower().replace('-', '_')


def gen_events_h(s):
    mod = s.module
    o = Out()
    fname = 'yapi-events-%s.h' % mod.name
    o(banner('Event senders', mod.name))
    o('#ifndef %s' % guard(fname))
    o('#define %s' % guard(fname))
    o()
    o('#include "yapi/yapi-types-%s.h"' % mod.name)
    o()
    for e in mod.events:
        o('void %s(%s);' % (sender_name(e), ', '.join(event_params(e)) or 'void'))
    o()
    o('#endif')
    return o.text()


def gen_events_cc(s):
    mod = s.module
    o = Out()
    o(banner('Event senders', mod.name))
    o('#include "yapi/yapi-events-%s.h"' % mod.name)
    o()
    if mod.events:
        o('#include "util/error.h"')
        o('#include "yapi/yapi-gen.h"')
        o('#include "yapi/yapi-visit-%s.h"' % mod.name)
        o('#include "yapi/ymp-dispatch.h"')
        o('#include "yobject/ydict.h"')
        o()
    for e in mod.events:
        o('void %s(%s)' % (sender_name(e), ', '.join(event_params(e)) or 'void'))
        o('{')
        o('    %s param = {' % e.data.name)
        for m in e.data.members:
            if m.has_flag():
                o('        .has_%s = has_%s,' % (m.c, m.c))
            if not m.typeref.is_list and isinstance(m.typeref.target, Builtin) \
                    and m.typeref.target.name == 'str':
                # the output visitor only reads the caller's text
                o('        .%s = const_cast<char *>(%s),' % (m.c, m.c))
            else:
                o('        .%s = %s,' % (m.c, m.c))
        o('    };')
        o('    YObject *data = nullptr;')
        o('    YDict *event = ymp_event_build_dict("%s");' % e.name)
        o('    Visitor *v = yobject_output_visitor_new_ymp(&data);')
        o()
        o('    visit_start_struct(v, "%s", nullptr, 0, &error_abort);' % e.name)
        o('    visit_type_%s_members(v, &param, &error_abort);' % e.data.name)
        o('    visit_check_struct(v, &error_abort);')
        o('    visit_end_struct(v, nullptr);')
        o('    visit_complete(v, &data);')
        o('    yapi_event_put_data(event, data);')
        o('    yapi_event_emit("%s", event);' % e.name)
        o('    visit_free(v);')
        o('    yobject_unref(event);')
        o('}')
        o()
    return o.text()


# ---------------------------------------------------------------------------
# Test cases: every type with maximal sample values, for the tests.

SAMPLE_DEPTH = 4


class JsonNull:
    """The JSON null of a sample (None means: leave the member out)."""


JSON_NULL = JsonNull()


def sample_value(ref, depth, stack):
    """A maximal JSON value of a member's type, or None when it has none."""
    t = ref.target
    if ref.is_list:
        elem = TypeRef(t.name, False, ref.where)
        elem.target = t
        one = sample_value(elem, depth, stack)
        return [] if one is None else [one, one]
    return sample_of(t, depth, stack)


def sample_of(t, depth, stack, branch=None):
    if isinstance(t, Builtin):
        if t.name == 'str':
            return 'text'
        if t.name == 'any':
            return {'any': ['value', 1]}
        if t.name == 'null':
            return JSON_NULL
        return t.sample
    if isinstance(t, Enum):
        return t.values[-1][0]
    nested = t.name in stack or depth > SAMPLE_DEPTH
    stack = stack + [t.name]
    if isinstance(t, Alternate):
        # Nested alternates take a scalar branch where they have one, and
        # only that where they recur, so recursive definitions end.
        choices = sorted(t.branches,
                         key=lambda m: (m.typeref.target.name == 'null',
                                        isinstance(m.typeref.target, (Struct, Union))))
        if nested:
            choices = [m for m in choices
                       if not isinstance(m.typeref.target, (Struct, Union))]
        for m in choices:
            v = sample_value(m.typeref, depth + 1, stack)
            if v is not None:
                return v
        return None
    if nested:
        return None
    if isinstance(t, Union):
        enum = t.disc_member.typeref.target
        if branch is None:
            with_data = [v for v in enum.value_names() if v in t.branches]
            branch = with_data[0] if with_data else enum.value_names()[0]
        d = members_sample(t.base.all_members(), depth, stack)
        if d is None:
            return None
        d[t.disc_member.name] = branch
        if branch in t.branches:
            b = members_sample(t.branches[branch].all_members(), depth, stack)
            if b is None:
                return None
            d.update(b)
        return d
    return members_sample(t.all_members(), depth, stack)


def members_sample(members, depth, stack):
    d = {}
    for m in members:
        v = sample_value(m.typeref, depth + 1, stack)
        if v is None:
            if m.optional:
                continue
            return None
        d[m.name] = v
    return d


def variants(t):
    """(label, sample) pairs: one per union branch and alternate branch."""
    if isinstance(t, Union):
        return [('%s=%s' % (t.disc_member.name, v), sample_of(t, 0, [], branch=v))
                for v in t.disc_member.typeref.target.value_names()]
    if isinstance(t, Alternate):
        return [(m.name, sample_value(m.typeref, 1, [t.name])) for m in t.branches]
    return [('', sample_of(t, 0, []))]


def sample_json(sample):
    return json.dumps(sample, default=lambda o: None)


def reaches_any(t, seen=None):
    """Whether a value of t may hold an arbitrary dynamic value, which the
    clone visitor cannot copy."""
    seen = set() if seen is None else seen
    if t.name in seen:
        return False
    seen.add(t.name)
    if isinstance(t, Builtin):
        return t.name == 'any'
    if isinstance(t, Struct):
        return any(reaches_any(m.typeref.target, seen) for m in t.all_members())
    if isinstance(t, Union):
        return any(reaches_any(x, seen) for x in [t.base] + list(t.branches.values()))
    if isinstance(t, Alternate):
        return any(reaches_any(m.typeref.target, seen) for m in t.branches)
    return False


def cxx_string(text):
    return '"%s"' % text.replace('\\', '\\\\').replace('"', '\\"')


def gen_cases_cc(s):
    mod = s.module
    o = Out()
    o(banner('Test table', mod.name))
    o('#include "tests/support/schema-cases.h"')
    o('#include "yapi/yapi-visit-%s.h"' % mod.name)
    o()
    have_cases = any(not isinstance(t, Enum) for t in mod.types) or mod.events \
        or s.module_lists()
    have_enums = any(isinstance(t, Enum) for t in mod.types)
    if have_cases:
        o('static const SchemaCase cases[] = {')

    def case(name, kind, label, sample, visit, members, free, size, clonable):
        text = sample_json(sample)
        o('    {')
        o('        .type = %s,' % cxx_string(name))
        o('        .kind = %s,' % cxx_string(kind))
        o('        .variant = %s,' % cxx_string(label))
        o('        .json = %s,' % cxx_string(text))
        o('        .visit = %s,' % visit)
        o('        .members = %s,' % members)
        o('        .free = %s,' % free)
        o('        .size = %s,' % size)
        o('        .clonable = %s,' % ('true' if clonable else 'false'))
        o('    },')

    def visit_fn(name):
        return ('[](Visitor *v, const char *n, void **obj, Error **errp) {\n'
                '            return visit_type_%s(v, n, reinterpret_cast<%s **>(obj), errp);\n'
                '        }' % (name, name))

    def members_fn(name):
        return ('[](Visitor *v, void *obj, Error **errp) {\n'
                '            return visit_type_%s_members(v, static_cast<%s *>(obj), errp);\n'
                '        }' % (name, name))

    def free_fn(name):
        return '[](void *obj) { yapi_free_%s(static_cast<%s *>(obj)); }' % (name, name)

    for t in mod.types:
        if isinstance(t, Enum):
            continue
        implicit = isinstance(t, Struct) and t.implicit
        for label, sample in variants(t):
            if sample is None:
                raise SchemaError(t.where, 'no finite sample of %s' % t.name)
            case(t.name, t.kind if not implicit else 'implicit', label, sample,
                 'nullptr' if implicit else visit_fn(t.name),
                 members_fn(t.name) if isinstance(t, (Struct, Union)) else 'nullptr',
                 'nullptr' if implicit else free_fn(t.name),
                 'sizeof(%s)' % t.name, not reaches_any(t))
    for e in mod.events:
        case(e.data.name, 'implicit', '', sample_of(e.data, 0, []), 'nullptr',
             members_fn(e.data.name), 'nullptr', 'sizeof(%s)' % e.data.name,
             not reaches_any(e.data))
    for t in s.module_lists():
        ref = TypeRef(t.name, True, t.where)
        ref.target = t
        case(t.list_name(), 'list', '', sample_value(ref, 0, []), visit_fn(t.list_name()),
             'nullptr', free_fn(t.list_name()), 'sizeof(%s)' % t.list_name(),
             not reaches_any(t))
    if have_cases:
        o('};')
        o()
    if have_enums:
        o('static const SchemaEnumCase enums[] = {')
    for t in mod.types:
        if not isinstance(t, Enum):
            continue
        o('    {')
        o('        .type = %s,' % cxx_string(t.name))
        o('        .lookup = &%s_lookup,' % t.name)
        o('        .visit = [](Visitor *v, const char *n, int *value, Error **errp) {')
        o('            auto e = static_cast<%s>(*value);' % t.name)
        o('            bool ok = visit_type_%s(v, n, &e, errp);' % t.name)
        o('            *value = e;')
        o('            return ok;')
        o('        },')
        o('        .max = %s__MAX,' % t.prefix)
        o('    },')
    if have_enums:
        o('};')
        o()
    o('static SchemaModuleCases module_cases(%s, %s, %s);'
      % (cxx_string(mod.name), 'cases' if have_cases else '{}', 'enums' if have_enums else '{}'))
    return o.text()


# ---------------------------------------------------------------------------


def generate(schema_dirs, module, output_dir, tests=False):
    s = Schema(schema_dirs, module)
    files = {
        'yapi-types-%s.h' % module: gen_types_h(s),
        'yapi-types-%s.cc' % module: gen_types_cc(s),
        'yapi-visit-%s.h' % module: gen_visit_h(s),
        'yapi-visit-%s.cc' % module: gen_visit_cc(s),
    }
    if module != 'builtin':
        files['yapi-events-%s.h' % module] = gen_events_h(s)
        files['yapi-events-%s.cc' % module] = gen_events_cc(s)
    if tests:
        files['yapi-cases-%s.cc' % module] = gen_cases_cc(s)
    os.makedirs(output_dir, exist_ok=True)
    for name, text in files.items():
        write_if_changed(os.path.join(output_dir, name), text)
    return files


def main(argv):
    p = argparse.ArgumentParser(description='Generate one schema module.')
    p.add_argument('--schema-dir', required=True, action='append')
    p.add_argument('--output-dir', required=True)
    p.add_argument('--tests', action='store_true', help='also write the test table')
    p.add_argument('module')
    args = p.parse_args(argv)
    try:
        generate(args.schema_dir, args.module, args.output_dir, args.tests)
    except SchemaError as e:
        print('yapigen: %s' % e, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
