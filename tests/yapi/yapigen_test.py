"""Tests of the schema generator: naming, parsing, checks and code shapes.

Run by CTest as `python3 -m unittest` with the generator's folder on the
module path; the C++ that the generator writes is compiled and exercised by
the schema tests of test-yapi.
"""

import json
import os
import re
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'yapi'))

import yapigen  # noqa: E402

SCHEMA_DIR = os.path.join(os.path.dirname(__file__), '..', '..', 'yapi')


class SchemaDir:
    """A temporary directory of schema files given as texts."""

    def __init__(self, **modules):
        self.tmp = tempfile.TemporaryDirectory()
        with open(os.path.join(SCHEMA_DIR, 'builtin.schema')) as f:
            builtin = f.read()
        self.write('builtin', builtin)
        for name, text in modules.items():
            self.write(name, textwrap.dedent(text))

    def write(self, name, text):
        with open(os.path.join(self.tmp.name, name + '.schema'), 'w') as f:
            f.write(text)

    def schema(self, module):
        return yapigen.Schema(self.tmp.name, module)

    def generate(self, module):
        out = os.path.join(self.tmp.name, 'out')
        return yapigen.generate(self.tmp.name, module, out, tests=True)

    def close(self):
        self.tmp.cleanup()


def compact(text):
    """Code with every run of white space made one blank, for matching."""
    return re.sub(r'\s+', ' ', text)


class NamingTest(unittest.TestCase):
    def test_enum_prefix(self):
        cases = {
            'JobStatus': 'JOB_STATUS',
            'JobVerb': 'JOB_VERB',
            'YType': 'YTYPE',
            'BlockdevDriver': 'BLOCKDEV_DRIVER',
            'BlockPermission': 'BLOCK_PERMISSION',
            'PCIELinkSpeed': 'PCIE_LINK_SPEED',
            'OffAutoPCIBAR': 'OFF_AUTO_PCIBAR',
            'YCryptoBlockFormat': 'YCRYPTO_BLOCK_FORMAT',
            'BlockdevQcow2Encryption': 'BLOCKDEV_QCOW2_ENCRYPTION',
            'IoOperationType': 'IO_OPERATION_TYPE',
            'OnOffAuto': 'ON_OFF_AUTO',
        }
        for name, prefix in cases.items():
            self.assertEqual(yapigen.enum_prefix(name), prefix, name)

    def test_field_names(self):
        cases = {
            'node-name': 'node_name',
            'vnet_hdr_support': 'vnet_hdr_support',
            '__fz_force-reopen': '__fz_force_reopen',
            '__fz_pull': '__fz_pull',
            '__fz_remove-on-pull': '__fz_remove_on_pull',
            'if': 'y_if',
            'template': 'y_template',
            'namespace': 'y_namespace',
            'export': 'y_export',
            'unix': 'y_unix',
            'default': 'y_default',
            'errno': 'y_errno',
            'string': 'string',
            'null': 'null',
        }
        for name, field in cases.items():
            self.assertEqual(yapigen.c_name(name), field, name)

    def test_enum_constants_keep_keywords(self):
        # Constants are upper case, so a keyword value needs no escape.
        with_keyword = yapigen.Enum('NetworkAddressFamily', 'm', 'here')
        self.assertEqual(with_keyword.constant('unix'), 'NETWORK_ADDRESS_FAMILY_UNIX')
        self.assertEqual(with_keyword.constant('io_uring'), 'NETWORK_ADDRESS_FAMILY_IO_URING')
        self.assertEqual(with_keyword.constant('snapshot-load'),
                         'NETWORK_ADDRESS_FAMILY_SNAPSHOT_LOAD')


class ParseErrorTest(unittest.TestCase):
    """Every mistake in a schema stops the generator with the file and line."""

    CASES = [
        ('no module line', 'enum E\n    a\n', "must start with 'module NAME'"),
        ('unknown type', 'module m\nstruct S\n    a: Nope\n', "m.schema:3: unknown type 'Nope'"),
        ('unknown header word', 'module m\nstruct S sideways\n    a: int\n',
         "unknown word 'sideways'"),
        ('member without type', 'module m\nstruct S\n    a:\n', "member 'a' has no type"),
        ('member without colon', 'module m\nstruct S\n    a int\n', "expected 'NAME: TYPE'"),
        ('unknown member flag', 'module m\nstruct S\n    a: int sometimes\n',
         "unexpected 'sometimes'"),
        ('duplicate type', 'module m\nenum E\n    a\nstruct E\n    a: int\n',
         "type 'E' defined twice"),
        ('duplicate member', 'module m\nstruct S\n    a: int\n    a: str\n',
         "member 'a' of S clashes"),
        ('member clashes with base', 'module m\nstruct B\n    a: int\n'
         'struct S base B\n    a: int\n', "member 'a' of S clashes"),
        ('field clash', 'module m\nstruct S\n    a-b: int\n    a_b: int\n',
         "field 'a_b' of S clashes"),
        ('indented line first', 'module m\n    a: int\n', 'outside a declaration'),
        ('empty enum', 'module m\nenum E\n', 'has no values'),
        ('enum value clash', 'module m\nenum E\n    a-b\n    a_b\n', "value 'a_b' of E clashes"),
        ('union without discriminator', 'module m\nunion U\n    k: int\n',
         'needs a discriminator'),
        ('discriminator not a member', 'module m\nenum E\n    a\n'
         'union U discriminator k\n    j: E\n', "discriminator 'k' is not a member"),
        ('discriminator not an enum', 'module m\nunion U discriminator k\n    k: int\n',
         'must be a required enumeration'),
        ('optional discriminator', 'module m\nenum E\n    a\n'
         'union U discriminator k\n    k: E optional\n', 'must be a required enumeration'),
        ('case outside the enum', 'module m\nenum E\n    a\nstruct S\n    x: int\n'
         'union U discriminator k\n    k: E\n    case b: S\n', "'b' is not a value of E"),
        ('case given twice', 'module m\nenum E\n    a\nstruct S\n    x: int\n'
         'union U discriminator k\n    k: E\n    case a: S\n    case a: S\n',
         "case 'a' given twice"),
        ('branch not a struct', 'module m\nenum E\n    a\n'
         'union U discriminator k\n    k: E\n    case a: E\n', 'must be a struct'),
        ('branch member clashes with base', 'module m\nenum E\n    a\nstruct S\n    k: int\n'
         'union U discriminator k\n    k: E\n    case a: S\n',
         "member 'k' of branch 'a' clashes with the base of U"),
        ('alternate of int', 'module m\nalternate A\n    n: int\n', 'must be str, null'),
        ('alternate with two dictionaries', 'module m\nstruct S\n    x: int\n'
         'struct T\n    y: int\nalternate A\n    s: S\n    t: T\n', 'are both YTYPE_YDICT'),
        ('alternate with two strings', 'module m\nenum E\n    a\nalternate A\n    s: str\n'
         '    e: E\n', 'are both YTYPE_YSTRING'),
        ('base not a struct', 'module m\nenum E\n    a\nstruct S base E\n    x: int\n',
         'base of S must be a struct'),
        ('base cycle', 'module m\nstruct S base T\n    x: int\nstruct T base S\n    y: int\n',
         'base cycle'),
        ('contains itself by value', 'module m\nenum E\n    a\n'
         'union U discriminator k\n    k: E\n    case a: S\nalternate A\n    u: U\n'
         'struct S\n    x: int\n', None),
    ]

    def test_errors(self):
        for label, text, message in self.CASES:
            with self.subTest(label):
                d = SchemaDir(m=text)
                try:
                    if message is None:
                        d.schema('m')      # legal: by-value nesting without a loop
                        continue
                    with self.assertRaises(yapigen.SchemaError) as cm:
                        d.schema('m')
                    self.assertIn(message, str(cm.exception))
                finally:
                    d.close()

    def test_foreign_list_must_be_declared(self):
        d = SchemaDir(a='module a\nstruct S\n    x: int\n',
                      b='module b\ninclude a\nstruct T\n    l: [S]\n')
        try:
            with self.assertRaises(yapigen.SchemaError) as cm:
                d.schema('b')
            self.assertIn("list type SList is not declared by module a", str(cm.exception))
            d.write('a', 'module a\nstruct S list\n    x: int\n')
            self.assertIn('SList', [t.list_name() for t in d.schema('a').module_lists()])
            d.schema('b')
        finally:
            d.close()

    def test_types_of_modules_not_included_are_hidden(self):
        d = SchemaDir(a='module a\nstruct S\n    x: int\n',
                      b='module b\ninclude a\nstruct T\n    s: S\n',
                      c='module c\ninclude b\nstruct U\n    s: S\n',
                      d='module d\nstruct V\n    s: S\n')
        try:
            d.schema('c')       # includes reach further than one step
            with self.assertRaises(yapigen.SchemaError) as cm:
                d.schema('d')
            self.assertIn("unknown type 'S'", str(cm.exception))
        finally:
            d.close()

    def test_include_cycle(self):
        d = SchemaDir(a='module a\ninclude b\n', b='module b\ninclude a\n')
        try:
            with self.assertRaises(yapigen.SchemaError) as cm:
                d.schema('a')
            self.assertIn('include cycle: a -> b -> a', str(cm.exception))
        finally:
            d.close()


FIXTURE = '''\
module fx
include base

enum Kind prefix KND
    plain
    if
    odd-one deprecated
    new unstable

struct Inner list
    n: int8

struct Flags base Shared
    count: int optional
    ratio: number optional
    kind: Kind optional
    items: [Inner] optional
    label: str optional
    inner: Inner optional
    blob: any optional
    if: bool
    old: bool optional deprecated
    shaky: str unstable
    both: uint16 deprecated unstable

union Choice discriminator what
    what: Kind
    name: str optional
    case plain: Inner
    case if: Flags

union Named base Shared discriminator tag
    case on: Inner

alternate Ref
    text: str
    definition: Choice
    none: null

alternate KindOrFlags
    kind: Kind
    flags: Flags

command do-thing
    what: Ref
command nothing

event THING_HAPPENED
    what: str
    level: int optional
    note: str optional
    kind: Kind
'''

BASE = '''\
module base

enum Switch
    off
    on

struct Shared list
    tag: Switch
    unix: str
'''


class ShapeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = SchemaDir(fx=FIXTURE, base=BASE)
        cls.files = cls.dir.generate('fx')
        cls.types_h = compact(cls.files['yapi-types-fx.h'])
        cls.types_cc = compact(cls.files['yapi-types-fx.cc'])
        cls.visit_h = compact(cls.files['yapi-visit-fx.h'])
        cls.visit_cc = compact(cls.files['yapi-visit-fx.cc'])
        cls.events_h = compact(cls.files['yapi-events-fx.h'])
        cls.events_cc = compact(cls.files['yapi-events-fx.cc'])
        cls.cases = cls.files['yapi-cases-fx.cc']

    @classmethod
    def tearDownClass(cls):
        cls.dir.close()

    def function(self, text, signature):
        """The body of the function whose signature starts with signature."""
        start = text.index(signature)
        end = text.index(' } ', text.index('{', start))
        depth = 0
        i = text.index('{', start)
        while True:
            if text[i] == '{':
                depth += 1
            elif text[i] == '}':
                depth -= 1
                if depth == 0:
                    return text[start:i + 1]
            i += 1
        return text[start:end]

    def test_enumeration(self):
        self.assertIn('typedef enum Kind : int32_t { KND_PLAIN = 0, KND_IF = 1, KND_ODD_ONE = 2, '
                      'KND_NEW = 3, KND__MAX = 4, } Kind;', self.types_h)
        self.assertIn('static const char *const Kind_strings[] = { "plain", "if", "odd-one", '
                      '"new", };', self.types_cc)
        self.assertIn('static const uint64_t Kind_features[] = { 0, /* plain */ 0, /* if */ '
                      '1, /* odd-one */ 2, /* new */ };', self.types_cc)
        self.assertIn('.special_features = Kind_features,', self.types_cc)
        self.assertIn('.special_features = nullptr,', compact(self.dir.generate('base')
                                                              ['yapi-types-base.cc']))

    def test_feature_table_on_request(self):
        # 'features' keeps the table although no value has a feature.
        d = SchemaDir(e='module e\nenum Plain features\n    a\n    b\nenum Bare\n    c\n')
        try:
            types_cc = compact(d.generate('e')['yapi-types-e.cc'])
        finally:
            d.close()
        self.assertIn('static const uint64_t Plain_features[] = { 0, /* a */ 0, /* b */ };',
                      types_cc)
        self.assertIn('.array = Plain_strings, .special_features = Plain_features,', types_cc)
        self.assertIn('.array = Bare_strings, .special_features = nullptr,', types_cc)

    def test_struct_layout(self):
        # Base fields first; presence flags only for scalars, enumerations
        # and lists; keywords and macros escaped.
        self.assertIn('struct Flags { Switch tag; char *y_unix; bool has_count; int64_t count; '
                      'bool has_ratio; double ratio; bool has_kind; Kind kind; bool has_items; '
                      'InnerList *items; char *label; Inner *inner; YObject *blob; bool y_if; '
                      'bool has_old; bool old; char *shaky; uint16_t both; };', self.types_h)
        self.assertIn('static_assert(offsetof(Flags, y_unix) == offsetof(Shared, y_unix), '
                      '"Flags must start like Shared");', self.types_cc)

    def test_union_layout(self):
        self.assertIn('struct y_obj_Choice_base { Kind what; char *name; };', self.types_h)
        self.assertIn('struct Choice { Kind what; char *name; union { Inner plain; Flags y_if; } '
                      'u; };', self.types_h)
        # A union whose base is a named struct lays that struct out first.
        self.assertIn('struct Named { Switch tag; char *y_unix; union { Inner on; } u; };',
                      self.types_h)

    def test_alternate_layout(self):
        self.assertIn('struct Ref { YType type; union { char *text; Choice definition; '
                      'YNull *none; } u; };', self.types_h)
        # Records held by value are defined before their holders.
        self.assertLess(self.types_h.index('struct Inner {'), self.types_h.index('struct Choice {'))
        self.assertLess(self.types_h.index('struct Flags {'), self.types_h.index('struct Choice {'))
        self.assertLess(self.types_h.index('struct Choice {'), self.types_h.index('struct Ref {'))

    def test_lists(self):
        self.assertIn('struct InnerList { InnerList *next; Inner *value; };', self.types_h)
        self.assertIn('void yapi_free_InnerList(InnerList *obj);', self.types_h)
        self.assertIn('bool visit_type_InnerList(Visitor *v, const char *name, InnerList **obj, '
                      'Error **errp);', self.visit_h)
        # ShareList belongs to module base, which declares it.
        self.assertNotIn('SharedList', self.types_h)

    def test_implicit_types_have_members_function_only(self):
        for name in ('y_obj_Choice_base', 'y_obj_do_thing_arg', 'y_obj_THING_HAPPENED_arg'):
            self.assertIn('bool visit_type_%s_members(' % name, self.visit_h)
            self.assertNotIn('bool visit_type_%s(' % name, self.visit_h)
            self.assertNotIn('yapi_free_%s' % name, self.types_h)
            self.assertNotIn('%sList' % name, self.types_h)
        self.assertNotIn('y_obj_nothing_arg', self.types_h)

    def test_members_order(self):
        body = self.function(self.visit_cc, 'bool visit_type_Flags_members(')
        calls = re.findall(r'(visit_\w+)\(v, (?:reinterpret_cast<Shared \*>\(obj\)|"([^"]*)")',
                           body)
        self.assertEqual(calls, [
            ('visit_type_Shared_members', ''),
            ('visit_optional', 'count'), ('visit_type_int', 'count'),
            ('visit_optional', 'ratio'), ('visit_type_number', 'ratio'),
            ('visit_optional', 'kind'), ('visit_type_Kind', 'kind'),
            ('visit_optional', 'items'), ('visit_type_InnerList', 'items'),
            ('visit_optional', 'label'), ('visit_type_str', 'label'),
            ('visit_optional', 'inner'), ('visit_type_Inner', 'inner'),
            ('visit_optional', 'blob'), ('visit_type_any', 'blob'),
            ('visit_type_bool', 'if'),
            ('visit_optional', 'old'), ('visit_policy_reject', 'old'),
            ('visit_policy_skip', 'old'), ('visit_type_bool', 'old'),
            ('visit_policy_reject', 'shaky'), ('visit_policy_skip', 'shaky'),
            ('visit_type_str', 'shaky'),
            ('visit_policy_reject', 'both'), ('visit_policy_skip', 'both'),
            ('visit_type_uint16', 'both'),
        ])
        # Pointer members get a local flag computed before anything is visited.
        self.assertTrue(body.index('bool has_label = !!obj->label;')
                        < body.index('visit_type_Shared_members'))
        self.assertIn('visit_optional(v, "count", &obj->has_count)', body)
        self.assertIn('visit_optional(v, "label", &has_label)', body)
        self.assertIn('visit_policy_reject(v, "old", 1u, errp)', body)
        self.assertIn('visit_policy_reject(v, "shaky", 2u, errp)', body)
        self.assertIn('visit_policy_reject(v, "both", 3u, errp)', body)

    def test_union_members(self):
        body = self.function(self.visit_cc, 'bool visit_type_Choice_members(')
        self.assertIn('visit_type_y_obj_Choice_base_members(v, reinterpret_cast<y_obj_Choice_base '
                      '*>(obj), errp)', body)
        self.assertIn('case KND_PLAIN: return visit_type_Inner_members(v, &obj->u.plain, errp);',
                      body)
        self.assertIn('case KND_IF: return visit_type_Flags_members(v, &obj->u.y_if, errp);', body)
        self.assertIn('case KND_ODD_ONE: break; case KND_NEW: break; default: '
                      'g_assert_not_reached();', body)

    def test_alternate_visit(self):
        body = self.function(self.visit_cc, 'bool visit_type_Ref(')
        self.assertIn('case YTYPE_YSTRING: ok = visit_type_str(v, name, &(*obj)->u.text, errp); '
                      'break;', body)
        self.assertIn('case YTYPE_YDICT: if (!visit_start_struct(v, name, nullptr, 0, errp)) { '
                      'break; } ok = visit_type_Choice_members(v, &(*obj)->u.definition, errp);',
                      body)
        self.assertIn('case YTYPE_YNULL: ok = visit_type_null(v, name, &(*obj)->u.none, errp);',
                      body)
        self.assertIn('case YTYPE_NONE: g_assert_not_reached();', body)
        self.assertIn('error_setg(errp, YAPI_MSG_INVALID_TYPE, name ? name : YAPI_UNNAMED, "Ref");',
                      body)
        enum_branch = self.function(self.visit_cc, 'bool visit_type_KindOrFlags(')
        self.assertIn('case YTYPE_YSTRING: ok = visit_type_Kind(v, name, &(*obj)->u.kind, errp);',
                      enum_branch)

    def test_input_failure_frees(self):
        for sig, free in (('bool visit_type_Flags(', 'yapi_free_Flags(*obj);'),
                          ('bool visit_type_Choice(', 'yapi_free_Choice(*obj);'),
                          ('bool visit_type_InnerList(', 'yapi_free_InnerList(*obj);'),
                          ('bool visit_type_Ref(', 'yapi_free_Ref(*obj);')):
            body = self.function(self.visit_cc, sig)
            self.assertIn('if (!ok && visit_is_input(v)) { %s *obj = nullptr; }' % free, body)

    def test_deallocator(self):
        body = self.function(self.types_cc, 'void yapi_free_Flags(')
        self.assertEqual(body, 'void yapi_free_Flags(Flags *obj) { if (!obj) { return; } '
                         'Visitor *v = yapi_dealloc_visitor_new(); '
                         'visit_type_Flags(v, nullptr, &obj, nullptr); visit_free(v); }')

    def test_event_sender(self):
        self.assertIn('void yapi_event_send_thing_happened(const char *what, bool has_level, '
                      'int64_t level, const char *note, Kind kind);', self.events_h)
        body = self.function(self.events_cc, 'void yapi_event_send_thing_happened(')
        self.assertIn('y_obj_THING_HAPPENED_arg param = { .what = const_cast<char *>(what), '
                      '.has_level = has_level, .level = level, .note = const_cast<char *>(note), '
                      '.kind = kind, };', body)
        order = ['ymp_event_build_dict("THING_HAPPENED")', 'yobject_output_visitor_new_ymp(&data)',
                 'visit_start_struct(v, "THING_HAPPENED", nullptr, 0, &error_abort)',
                 'visit_type_y_obj_THING_HAPPENED_arg_members(v, &param, &error_abort)',
                 'visit_check_struct(v, &error_abort)', 'visit_end_struct(v, nullptr)',
                 'visit_complete(v, &data)', 'yapi_event_put_data(event, data)',
                 'yapi_event_emit("THING_HAPPENED", event)', 'visit_free(v)',
                 'yobject_unref(event)']
        positions = [body.index(step) for step in order]
        self.assertEqual(positions, sorted(positions))

    def test_samples(self):
        samples = {}
        for m in re.finditer(r'\.type = "(\w+)",\s*\.kind = "(\w+)",\s*\.variant = "([^"]*)",'
                             r'\s*\.json = ("(?:[^"\\]|\\.)*")', self.cases):
            samples[(m.group(1), m.group(3))] = json.loads(json.loads(m.group(4)))
        # One sample per union branch value, branch-less values included.
        self.assertEqual(samples[('Choice', 'what=plain')],
                         {'what': 'plain', 'name': 'text', 'n': -128})
        self.assertEqual(samples[('Choice', 'what=new')], {'what': 'new', 'name': 'text'})
        # One per alternate branch; the recursive definition ends.
        self.assertEqual(samples[('Ref', 'text')], 'text')
        self.assertIsNone(samples[('Ref', 'none')])
        self.assertEqual(samples[('Ref', 'definition')]['what'], 'plain')
        flags = samples[('Flags', '')]
        self.assertEqual(flags['items'], [{'n': -128}, {'n': -128}])
        self.assertEqual(flags['both'], 65535)
        self.assertEqual(set(flags), {'tag', 'unix', 'count', 'ratio', 'kind', 'items', 'label',
                                      'inner', 'blob', 'if', 'old', 'shaky', 'both'})
        self.assertEqual(samples[('y_obj_do_thing_arg', '')], {'what': 'text'})

    def test_recursive_alternate_terminates(self):
        d = SchemaDir(r='''\
            module r
            enum Drv
                a
                b
            struct Leaf
                file: Ref
            union Opts discriminator driver
                driver: Drv
                case a: Leaf
            alternate Ref
                definition: Opts
                reference: str
            ''')
        try:
            cases = d.generate('r')['yapi-cases-r.cc']
            self.assertIn(r'.json = "{\"driver\": \"a\", \"file\": \"text\"}"', cases)
        finally:
            d.close()


class ModulesTest(unittest.TestCase):
    """The system's own schema modules."""

    def generate(self, module):
        with tempfile.TemporaryDirectory() as out:
            return yapigen.generate(SCHEMA_DIR, module, out)

    def test_constants_the_job_core_indexes_by(self):
        job = compact(self.generate('job')['yapi-types-job.h'])
        self.assertIn('JOB_STATUS_NULL = 10, JOB_STATUS__MAX = 11,', job)
        self.assertIn('JOB_VERB_CHANGE = 7, JOB_VERB__MAX = 8,', job)
        self.assertIn('JOB_TYPE_SNAPSHOT_DELETE = 8, JOB_TYPE__MAX = 9,', job)

    def test_block_core_vocabulary(self):
        files = self.generate('block-core')
        types_h = compact(files['yapi-types-block-core.h'])
        types_cc = compact(files['yapi-types-block-core.cc'])
        self.assertIn('BLOCKDEV_DRIVER_COPY_BEFORE_WRITE = 7,', types_h)
        self.assertIn('BLOCKDEV_DRIVER_VVFAT = 45, BLOCKDEV_DRIVER__MAX = 46,', types_h)
        # Only the driver names carry a feature table, every entry 0.
        self.assertEqual(re.findall(r'(\w+)_features\[\]', types_cc), ['BlockdevDriver'])
        self.assertEqual(types_cc.count('0, /* '), 46)
        self.assertEqual(len(re.findall(r'void yapi_free_\w+\(', types_h)), 163)
        # Names starting with "__" are escaped no further.
        self.assertIn('bool has___fz_pull; bool __fz_pull; bool has___fz_remove_on_pull; '
                      'bool __fz_remove_on_pull;', types_h)
        # The qcow2 encryption's LUKS branch is the crypto record, in place.
        self.assertIn('union { YCryptoBlockInfoLUKS luks; } u;', types_h)
        self.assertIn('union { BlockStatsSpecificFile file; BlockStatsSpecificFile host_device; '
                      'BlockStatsSpecificNvme nvme; } u;', types_h)

    def test_node_options(self):
        types_h = compact(self.generate('block-core')['yapi-types-block-core.h'])
        # Keywords and the errno macro take the escape; their keys do not change.
        for field in ('Qcow2OverlapCheckMode y_template;', 'int64_t y_namespace;',
                      'char *y_namespace;', 'char *y_export;', 'int64_t y_errno;',
                      'BdrvChildRefExport y_export;'):
            self.assertIn(field, types_h)
        self.assertIn('BLKDBG_L2_LOAD = 4,', types_h)
        self.assertIn('BLKDBG_NONE = 47, BLKDBG__MAX = 48,', types_h)
        # A record held by value is complete before its holder: the option
        # records, then the union of them, then the references holding it.
        order = [types_h.index('struct %s {' % name) for name in
                 ('BlockdevOptionsQcow2', 'BlockdevOptions', 'BlockdevRef',
                  'BlockdevRefOrNull')]
        self.assertEqual(order, sorted(order))
        self.assertIn('struct BlockdevRef { YType type; union { BlockdevOptions definition; '
                      'char *reference; } u; };', types_h)
        self.assertIn('union { BlockdevOptions definition; char *reference; YNull *null; } u;',
                      types_h)
        self.assertIn('union { Qcow2OverlapCheckFlags flags; Qcow2OverlapCheckMode mode; } u;',
                      types_h)
        # The parent encryption is held by pointer: the union nests itself.
        self.assertIn('RbdImageEncryptionFormat format; RbdEncryptionOptions *parent;', types_h)
        # An optional list keeps its presence flag, like every optional list.
        self.assertIn('bool has_inject_error; BlkdebugInjectErrorOptionsList *inject_error;',
                      types_h)

    def test_block_events(self):
        events_h = compact(self.generate('block')['yapi-events-block.h'])
        self.assertIn('void yapi_event_send_device_tray_moved(const char *device, const char *id, '
                      'bool tray_open);', events_h)
        self.assertIn('void yapi_event_send_pr_manager_status_changed(const char *id, '
                      'bool connected);', events_h)

    def test_block_core_events(self):
        events_h = compact(self.generate('block-core')['yapi-events-block-core.h'])
        self.assertIn('void yapi_event_send_block_io_error(const char *yom_path, '
                      'const char *device, const char *node_name, IoOperationType operation, '
                      'BlockErrorAction action, bool has_nospace, bool nospace, '
                      'const char *reason, uint64_t offset, uint64_t bytes);', events_h)
        self.assertIn('void yapi_event_send_block_image_corrupted(const char *device, '
                      'const char *node_name, const char *msg, bool has_offset, int64_t offset, '
                      'bool has_size, int64_t size, bool fatal);', events_h)
        self.assertEqual(len(re.findall(r'void yapi_event_send_\w+\(', events_h)), 10)

    def test_builtin_module(self):
        files = self.generate('builtin')
        types_h = compact(files['yapi-types-builtin.h'])
        types_cc = compact(files['yapi-types-builtin.cc'])
        # YType itself belongs to the value layer; only its table is ours.
        self.assertNotIn('typedef enum YType', types_h)
        self.assertIn('static_assert(YTYPE__MAX == 7, "YType disagrees with its schema");',
                      types_cc)
        for name, ctype in (('str', 'char *'), ('number', 'double'), ('int', 'int64_t'),
                            ('int8', 'int8_t'), ('uint64', 'uint64_t'), ('size', 'uint64_t'),
                            ('bool', 'bool'), ('any', 'YObject *'), ('null', 'YNull *')):
            value = '%svalue;' % ctype if ctype.endswith('*') else '%s value;' % ctype
            self.assertIn('struct %sList { %sList *next; %s };' % (name, name, value), types_h)
        self.assertNotIn('yapi-events-builtin.h', files)

    def test_every_module_generates(self):
        for module in ('builtin', 'common', 'job', 'authz', 'yank', 'crypto', 'sockets',
                       'block-core', 'block', 'yom'):
            with self.subTest(module):
                with tempfile.TemporaryDirectory() as out:
                    yapigen.generate(SCHEMA_DIR, module, out, tests=True)


class WriteTest(unittest.TestCase):
    def test_unchanged_output_is_not_rewritten(self):
        with tempfile.TemporaryDirectory() as out:
            yapigen.generate(SCHEMA_DIR, 'common', out)
            path = os.path.join(out, 'yapi-types-common.h')
            os.utime(path, (1, 1))
            yapigen.generate(SCHEMA_DIR, 'common', out)
            self.assertEqual(os.stat(path).st_mtime, 1)

    def test_main_reports_schema_errors(self):
        d = SchemaDir(m='module m\nstruct S\n    a: Nope\n')
        try:
            with tempfile.TemporaryFile('w+') as err:
                saved = sys.stderr
                sys.stderr = err
                try:
                    rc = yapigen.main(['--schema-dir', d.tmp.name, '--output-dir',
                                       os.path.join(d.tmp.name, 'out'), 'm'])
                finally:
                    sys.stderr = saved
                err.seek(0)
                self.assertEqual(rc, 1)
                self.assertEqual(err.read(), "yapigen: m.schema:3: unknown type 'Nope'\n")
        finally:
            d.close()


if __name__ == '__main__':
    unittest.main()
