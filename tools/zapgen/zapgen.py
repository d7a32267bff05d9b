#!/usr/bin/env python3
"""Generates the data model sources from the description file.

zapgen.py <description> <firmware output dir> <stand-in output dir>

Firmware side: the tables (zap-generated/endpoint_config.cpp), the cluster
initialisation hook (app/cluster-init-callback.cpp) and the command
dispatcher (IMClusterCommandHandler.cpp).
Stack side: the ids of every cluster and of its attributes, commands and
events (app-common/zap-generated/ids.h), the decoded command forms with their
decoders (app-common/zap-generated/cluster-objects.{h,cpp}), the declarations of the
stack's handlers (app-common/zap-generated/callbacks.h) and their recording
stand-ins (recording-handlers.cpp).

zapgen.py --stack-handlers <description> <handlers.cpp> <cluster-inits.cpp> [served name ...]

The device's stack handlers: every cluster function and cluster
initialisation callback not served elsewhere does nothing; every command
handler must be served elsewhere, and one that is not ends the generation
with an error, as does a served name the data model does not have.
"""
import os
import sys

TYPES = {
    # name: (ZCL type id, C++ decoded type, SDK enumerator suffix)
    'boolean': (0x10, 'bool', 'BOOLEAN'),
    'bitmap8': (0x18, 'uint8_t', 'BITMAP8'),
    'bitmap32': (0x1B, 'uint32_t', 'BITMAP32'),
    'int8u': (0x20, 'uint8_t', 'INT8U'),
    'int16u': (0x21, 'uint16_t', 'INT16U'),
    'int32u': (0x23, 'uint32_t', 'INT32U'),
    'int64u': (0x27, 'uint64_t', 'INT64U'),
    'int8s': (0x28, 'int8_t', 'INT8S'),
    'int32s': (0x2B, 'int32_t', 'INT32S'),
    'enum8': (0x30, 'uint8_t', 'ENUM8'),
    'octet_string': (0x41, 'chip::ByteSpan', 'OCTET_STRING'),
    'char_string': (0x42, 'chip::CharSpan', 'CHAR_STRING'),
    'long_char_string': (0x44, 'chip::CharSpan', 'LONG_CHAR_STRING'),
    'array': (0x48, None, 'ARRAY'),
    'struct': (0x4C, None, 'STRUCT'),
    'vendor_id': (0xC2, 'uint16_t', 'VENDOR_ID'),
    'fabric_idx': (0xC5, 'uint8_t', 'FABRIC_IDX'),
    'epoch_us': (0xE3, 'uint64_t', 'EPOCH_US'),
}
MASKS = {'W': 0x01, 'NV': 0x02, 'MM': 0x04, 'X': 0x10, 'S': 0x20, 'N': 0x40}
FUNCTION_BITS = [('init', 0x01), ('attribute-changed', 0x02), ('shutdown', 0x10), ('pre-attribute-changed', 0x20)]
PRIVILEGES = {'View': 0x01, 'Operate': 0x04, 'Manage': 0x08, 'Administer': 0x10}


def fail(line_no, text):
    sys.exit('data model description, line %d: %s' % (line_no, text))


def parse(path):
    model = {'endpoints': [], 'commands': [], 'structs': {}, 'functions': {}, 'access': [], 'init': [], 'names': []}
    cluster = None
    fields = None
    for no, raw in enumerate(open(path), 1):
        line = raw.split('#', 1)[0].rstrip()
        if not line.strip():
            continue
        w = line.split()
        kind = w[0]
        if kind == 'endpoint':
            model['endpoints'].append({'id': int(w[1]), 'type': int(w[3]), 'device': int(w[5], 16),
                                       'version': int(w[6]), 'parent': int(w[8], 16), 'clusters': []})
        elif kind == 'cluster':
            funcs = w[5].split(',') if len(w) > 5 and w[4] == 'functions' else []
            cluster = {'name': w[1], 'id': int(w[2], 16), 'role': w[3], 'functions': funcs, 'attrs': [],
                       'acc': [], 'gen': [], 'events': []}
            model['endpoints'][-1]['clusters'].append(cluster)
        elif kind == 'attr':
            tname, _, size = w[3].partition('/')
            if tname not in TYPES:
                fail(no, 'unknown type ' + tname)
            attr = {'name': w[1], 'id': int(w[2], 16), 'type': tname, 'size': int(size) if size else 0,
                    'mask': 0, 'default': 0, 'minmax': None}
            for flag in w[4:]:
                if flag.startswith('default='):
                    attr['default'] = int(flag[8:], 0)
                elif flag.startswith('minmax='):
                    attr['minmax'] = [int(v, 0) for v in flag[7:].split(',')]
                elif flag in MASKS:
                    attr['mask'] |= MASKS[flag]
                else:
                    fail(no, 'unknown flag ' + flag)
            if (attr['mask'] & MASKS['MM']) and not attr['minmax']:
                fail(no, 'min/max flag without a record')
            cluster['attrs'].append(attr)
        elif kind in ('acc', 'gen'):
            cluster[kind] = [int(v, 16) for v in w[1:]]
        elif kind == 'events':
            for v in w[1:]:
                name, _, event = v.rpartition('=')
                cluster['events'].append(int(event))
                if name:
                    model['names'].append({'cluster': cluster['name'], 'kind': 'Events', 'id': int(event), 'name': name})
        elif kind == 'name':
            if w[2] not in ('command', 'event'):
                fail(no, 'unknown kind of name ' + w[2])
            model['names'].append({'cluster': w[1], 'kind': 'Commands' if w[2] == 'command' else 'Events',
                                   'id': int(w[3], 16), 'name': w[4]})
        elif kind == 'init':
            model['init'] = w[1:]
        elif kind == 'command':
            fields = []
            model['commands'].append({'cluster': w[1], 'id': int(w[2], 16), 'name': w[3], 'fields': fields})
        elif kind == 'struct':
            fields = []
            model['structs'][(w[1], w[2])] = fields
        elif kind == 'field':
            fields.append({'tag': int(w[1]), 'name': w[2], 'type': w[3], 'optional': 'optional' in w[4:],
                           'nullable': 'nullable' in w[4:]})
        elif kind == 'functions':
            model['functions'][w[1]] = w[2:]
        elif kind == 'access':
            model['access'].append({'op': w[1], 'cluster': int(w[2], 16), 'item': int(w[3], 0),
                                    'privilege': PRIVILEGES[w[4]]})
        else:
            fail(no, 'unknown line ' + kind)
    return model


def cluster_ids(model):
    ids = {}
    for ep in model['endpoints']:
        for c in ep['clusters']:
            ids[c['name']] = c['id']
    return ids


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Unchanged output keeps its time stamp, so nothing rebuilds.
    if os.path.exists(path) and open(path).read() == text:
        return
    with open(path, 'w') as f:
        f.write(text)


HEADER = '// Generated by tools/zapgen/zapgen.py from lib/matter_zap/data_model.zapdesc. Do not edit.\n'


def c_list(values, fmt='0x%08X'):
    return ', '.join(fmt % v for v in values)


# ---------------------------------------------------------------------------
# Tables

def gen_tables(model):
    out = [HEADER, '#include <app/util/af-types.h>\n', '#include <app-common/zap-generated/callbacks.h>\n\n',
           'namespace {\n\n']
    attrs, clusters, types, long_defaults, minmax = [], [], [], [], []
    lists = []
    func_tables = []

    def id_list(name, values):
        if not values:
            return 'nullptr'
        lists.append('const chip::CommandId %s[] = {%s, 0xFFFFFFFF};\n' % (name, c_list(values)))
        return name

    for ep in model['endpoints']:
        cluster_start = len(clusters)
        ep_size = 0
        for c in ep['clusters']:
            first = len(attrs)
            size = 0
            for a in c['attrs']:
                zcl = TYPES[a['type']][0]
                default = a['default']
                if a['mask'] & MASKS['MM']:
                    default = len(minmax)
                    minmax.append(a['minmax'])
                elif a['size'] > 4:
                    if a['default'] != 0 and a['type'] not in ('int64u', 'epoch_us'):
                        sys.exit('long default of %s not supported' % a['name'])
                    if a['type'] in ('int64u', 'epoch_us'):
                        default = len(long_defaults)
                        long_defaults.extend((a['default'] >> (8 * i)) & 0xFF for i in range(8))
                    else:
                        default = 0
                attrs.append('    {0x%08X, 0x%08X, %d, 0x%02X, 0x%02X}, // %s::%s\n'
                             % (default, a['id'], a['size'], zcl, a['mask'], c['name'], a['name']))
                if not a['mask'] & MASKS['X']:
                    size += a['size']
            mask = 0x40 if c['role'] == 'server' else 0x80
            for fname, bit in FUNCTION_BITS:
                if fname in c['functions']:
                    mask |= bit
            functions = 'nullptr'
            if c['functions']:
                functions = 'kFunctions%s' % c['name']
                if functions not in func_tables:
                    func_tables.append(functions)
            base = 'kEp%d%s' % (ep['id'], c['name'])
            acc = id_list(base + 'Accepted', c['acc'])
            gen = id_list(base + 'Generated', c['gen'])
            events = 'nullptr'
            if c['events']:
                lists.append('const chip::EventId %sEvents[] = {%s};\n' % (base, c_list(c['events'])))
                events = base + 'Events'
            clusters.append('    {0x%08X, &kAttributes[%d], %d, %d, 0x%02X, %s, %s, %s, %s, %d}, // %s\n'
                            % (c['id'], first, len(c['attrs']), size, mask, functions, acc, gen, events,
                               len(c['events']), c['name']))
            ep_size += size
        types.append('    {&kClusters[%d], %d, %d},\n' % (cluster_start, len(ep['clusters']), ep_size))
        ep['size'] = ep_size

    for name, fns in model['functions'].items():
        out.append('const EmberAfGenericClusterFunction kFunctions%s[] = {\n%s};\n'
                   % (name, ''.join('    reinterpret_cast<EmberAfGenericClusterFunction>(&%s),\n' % f for f in fns)))
    out.append('\n' + ''.join(lists) + '\n')
    out.append('constexpr EmberAfAttributeMetadata kAttributes[] = {\n%s};\n' % ''.join(attrs))
    out.append('static_assert(sizeof(kAttributes) / sizeof(kAttributes[0]) == %d);\n\n' % len(attrs))
    out.append('const EmberAfCluster kClusters[] = {\n%s};\n\n' % ''.join(clusters))
    out.append('const EmberAfEndpointType kEndpointTypes[] = {\n%s};\n\n' % ''.join(types))
    dt = ''.join('const EmberAfDeviceType kDeviceTypesEp%d[] = {{0x%04X, %d}};\n'
                 % (ep['id'], ep['device'], ep['version']) for ep in model['endpoints'])
    out.append(dt)
    out.append('const EmberAfDefinedEndpoint kEndpoints[] = {\n%s};\n\n' % ''.join(
        '    {%d, %d, kDeviceTypesEp%d, 1, 0x%04X, true},\n' % (ep['id'], ep['type'], ep['id'], ep['parent'])
        for ep in model['endpoints']))
    out.append('const uint8_t kLongDefaults[] = {%s};\n' % (', '.join('%d' % b for b in long_defaults) or '0'))
    out.append('const EmberAfAttributeMinMaxValue kMinMaxDefaults[] = {\n%s};\n\n' % ''.join(
        '    {%d, %d, %d},\n' % tuple(m) for m in minmax))
    for op in ('read_attribute', 'write_attribute', 'invoke', 'read_event'):
        entries = [a for a in model['access'] if a['op'] == op]
        out.append('const EmberAfAccessEntry kAccess_%s[] = {\n%s};\n' % (op, ''.join(
            '    {0x%08X, 0x%08X, 0x%02X},\n' % (a['cluster'], a['item'], a['privilege']) for a in entries)))
    singleton = sum(a['size'] for ep in model['endpoints'][:1] for c in ep['clusters'] for a in c['attrs']
                    if (a['mask'] & MASKS['S']) and not (a['mask'] & MASKS['X']))
    out.append('\n} // namespace\n\n')
    out.append('''const EmberAfDataModel kGeneratedDataModel = {
    kAttributes, sizeof(kAttributes) / sizeof(kAttributes[0]),
    kClusters, sizeof(kClusters) / sizeof(kClusters[0]),
    kEndpointTypes, sizeof(kEndpointTypes) / sizeof(kEndpointTypes[0]),
    kEndpoints, sizeof(kEndpoints) / sizeof(kEndpoints[0]),
    kLongDefaults, kMinMaxDefaults,
    {
        {kAccess_read_attribute, sizeof(kAccess_read_attribute) / sizeof(kAccess_read_attribute[0])},
        {kAccess_write_attribute, sizeof(kAccess_write_attribute) / sizeof(kAccess_write_attribute[0])},
        {kAccess_invoke, sizeof(kAccess_invoke) / sizeof(kAccess_invoke[0])},
        {kAccess_read_event, sizeof(kAccess_read_event) / sizeof(kAccess_read_event[0])},
    },
    %d,
};
''' % singleton)
    return ''.join(out)


# ---------------------------------------------------------------------------
# Cluster initialisation

def init_name(cluster):
    return 'emberAf%sClusterInitCallback' % cluster


def gen_cluster_init(model):
    ids = cluster_ids(model)
    cases = ''.join('    case 0x%08X:\n        %s(endpoint);\n        break;\n' % (ids[c], init_name(c))
                    for c in model['init'])
    return (HEADER + '#include <app-common/zap-generated/callbacks.h>\n\n'
            'void emberAfClusterInitCallback(chip::EndpointId endpoint, chip::ClusterId clusterId) {\n'
            '    switch(clusterId) {\n' + cases + '    default:\n        break;\n    }\n}\n')


# ---------------------------------------------------------------------------
# Decoded command forms

def cxx_field_type(model, cluster, field):
    t = field['type']
    if t.startswith('list:'):
        inner = t[5:]
        base = 'chip::app::DataModel::DecodableList<%s>' % element_type(model, cluster, inner)
    elif t.startswith('struct:'):
        base = 'Structs::%s::DecodableType' % t[7:]
    else:
        base = TYPES[t][1]
    if field['nullable']:
        base = 'chip::app::DataModel::Nullable<%s>' % base
    if field['optional']:
        base = 'chip::Optional<%s>' % base
    return base


def element_type(model, cluster, inner):
    if (cluster, inner) in model['structs']:
        return 'Structs::%s::DecodableType' % inner
    return TYPES[inner][1]


def mandatory_tags(fields):
    for f in fields:
        if f['tag'] >= 64:
            sys.exit('field %s: tag %d beyond the mandatory mask' % (f['name'], f['tag']))
    return 'chip::app::DataModel::MandatoryTags({%s})' % ', '.join(str(f['tag']) for f in fields if not f['optional'])


def decode_fields(fields):
    # Every field not marked optional must come (null where it is nullable).
    mask = mandatory_tags(fields)
    if not fields:
        return ('CHIP_ERROR DecodableType::Decode(chip::TLV::TLVReader& reader) {\n'
                '    return chip::app::DataModel::DecodeStruct(reader, 0, [](uint8_t, chip::TLV::TLVReader&) { return CHIP_NO_ERROR; });\n}\n')
    cases = ''.join('        case %d:\n            return chip::app::DataModel::Decode(r, %s);\n' % (f['tag'], f['name'])
                    for f in fields)
    return ('CHIP_ERROR DecodableType::Decode(chip::TLV::TLVReader& reader) {\n'
            '    return chip::app::DataModel::DecodeStruct(reader, ' + mask + ', [this](uint8_t tag, chip::TLV::TLVReader& r) -> CHIP_ERROR {\n'
            '        switch(tag) {\n' + cases + '        default:\n            return CHIP_NO_ERROR;\n        }\n    });\n}\n')


def struct_decl(model, cluster, name, fields, extra=''):
    members = ''.join('    %s %s = {};\n' % (cxx_field_type(model, cluster, f), f['name']) for f in fields)
    return ('namespace %s {\nstruct DecodableType {\n%s%s    CHIP_ERROR Decode(chip::TLV::TLVReader& reader);\n};\n}\n'
            % (name, extra, members))


def sample_members(model, cluster, fields, depth=0):
    """C++ statements writing each mandatory field at its type's zero (null
    where nullable, a list empty, a structure with its own mandatory members)."""
    out = []
    for f in fields:
        if f['optional']:
            continue
        tag = 'chip::TLV::ContextTag(%d)' % f['tag']
        t = f['type']
        if f['nullable']:
            out.append('if(err == CHIP_NO_ERROR) err = w.PutNull(%s);' % tag)
        elif t.startswith('list:'):
            out.append('if(err == CHIP_NO_ERROR) err = w.StartContainer(%s, chip::TLV::kTLVType_Array, outer%d);' % (tag, depth))
            out.append('if(err == CHIP_NO_ERROR) err = w.EndContainer(outer%d);' % depth)
        elif t.startswith('struct:'):
            out.append('if(err == CHIP_NO_ERROR) err = w.StartContainer(%s, chip::TLV::kTLVType_Structure, outer%d);'
                       % (tag, depth))
            out.extend(sample_members(model, cluster, model['structs'][(cluster, t[7:])], depth + 1))
            out.append('if(err == CHIP_NO_ERROR) err = w.EndContainer(outer%d);' % depth)
        elif t == 'boolean':
            out.append('if(err == CHIP_NO_ERROR) err = w.PutBoolean(%s, false);' % tag)
        elif t in ('char_string', 'long_char_string'):
            out.append('if(err == CHIP_NO_ERROR) err = w.PutString(%s, "");' % tag)
        elif t == 'octet_string':
            out.append('if(err == CHIP_NO_ERROR) err = w.PutBytes(%s, nullptr, 0);' % tag)
        elif TYPES[t][1].startswith('int'):
            out.append('if(err == CHIP_NO_ERROR) err = w.Put(%s, int64_t{0});' % tag)
        else:
            out.append('if(err == CHIP_NO_ERROR) err = w.Put(%s, uint64_t{0});' % tag)
    return out


def container_depth(model, cluster, fields):
    """How deep sample_members nests containers in `fields`, plus one."""
    inner = [0]
    for f in fields:
        if f['optional'] or f['nullable']:
            continue
        if f['type'].startswith('list:'):
            inner.append(1)
        elif f['type'].startswith('struct:'):
            inner.append(container_depth(model, cluster, model['structs'][(cluster, f['type'][7:])]))
    return 1 + max(inner)


def gen_cluster_objects(model):
    ids = cluster_ids(model)
    h = [HEADER, '#pragma once\n\n#include <app-common/zap-generated/ids.h>\n#include <app/data-model/Decode.h>\n'
         '#include <app/util/af-types.h>\n\n',
         'namespace chip::app::Clusters {\n\n']
    cpp = [HEADER, '#include <app-common/zap-generated/cluster-objects.h>\n\nnamespace chip::app::Clusters {\n\n']
    by_cluster = {}
    for cmd in model['commands']:
        by_cluster.setdefault(cmd['cluster'], []).append(cmd)
    for cluster, cmds in by_cluster.items():
        h.append('namespace %s {\n' % cluster)
        cpp.append('namespace %s {\n' % cluster)
        structs = [(n, f) for (c, n), f in model['structs'].items() if c == cluster]
        if structs:
            h.append('namespace Structs {\n')
            cpp.append('namespace Structs {\n')
            for name, fields in structs:
                h.append(struct_decl(model, cluster, name, fields))
                cpp.append('namespace %s {\n%s}\n' % (name, decode_fields(fields)))
            h.append('} // namespace Structs\n')
            cpp.append('} // namespace Structs\n')
        h.append('namespace Commands {\n')
        cpp.append('namespace Commands {\n')
        for cmd in cmds:
            extra = ('    static constexpr CommandId GetCommandId() { return 0x%08X; }\n'
                     '    static constexpr ClusterId GetClusterId() { return 0x%08X; }\n' % (cmd['id'], ids[cluster]))
            h.append(struct_decl(model, cluster, cmd['name'], cmd['fields'], extra))
            cpp.append('namespace %s {\n%s}\n' % (cmd['name'], decode_fields(cmd['fields'])))
        h.append('} // namespace Commands\n} // namespace %s\n\n' % cluster)
        cpp.append('} // namespace Commands\n} // namespace %s\n\n' % cluster)
    h.append('// Every dispatched command by cluster and command id: decodes `reader` into\n'
             '// its form and drops it (fuzzing and tests).\n'
             'CHIP_ERROR DecodeCommandForTest(ClusterId cluster, CommandId command, TLV::TLVReader& reader);\n'
             'inline constexpr size_t kDispatchedCommandCount = %d;\n' % len(model['commands']))
    h.append('struct DispatchedCommand {\n    ClusterId cluster;\n    CommandId command;\n};\n'
             'extern const DispatchedCommand kDispatchedCommands[kDispatchedCommandCount];\n'
             '// A dispatched command\'s fields as a structure tagged `tag`, each mandatory\n'
             '// field at its zero (null where nullable), optional ones left out (tests).\n'
             'CHIP_ERROR EncodeMandatoryFieldsForTest(ClusterId cluster, CommandId command, TLV::TLVWriter& w, TLV::Tag tag);\n')
    h.append('\n} // namespace chip::app::Clusters\n')
    cpp.append('CHIP_ERROR DecodeCommandForTest(ClusterId cluster, CommandId command, TLV::TLVReader& reader) {\n')
    for cmd in model['commands']:
        cpp.append('    if(cluster == 0x%08X && command == 0x%08X) {\n        %s::Commands::%s::DecodableType d;\n'
                   '        return d.Decode(reader);\n    }\n' % (ids[cmd['cluster']], cmd['id'], cmd['cluster'], cmd['name']))
    cpp.append('    return CHIP_ERROR_INVALID_ARGUMENT;\n}\n\n')
    cpp.append('CHIP_ERROR EncodeMandatoryFieldsForTest(ClusterId cluster, CommandId command, TLV::TLVWriter& w, TLV::Tag tag) {\n'
               '    TLV::TLVType fields;\n')
    for cmd in model['commands']:
        depth = container_depth(model, cmd['cluster'], cmd['fields'])
        body = ['TLV::TLVType outer%d;' % d for d in range(depth - 1)]
        body.append('CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_Structure, fields);')
        body.extend(sample_members(model, cmd['cluster'], cmd['fields']))
        body.append('return err == CHIP_NO_ERROR ? w.EndContainer(fields) : err;')
        cpp.append('    if(cluster == 0x%08X && command == 0x%08X) {\n%s    }\n'
                   % (ids[cmd['cluster']], cmd['id'], ''.join('        %s\n' % b for b in body)))
    cpp.append('    return CHIP_ERROR_INVALID_ARGUMENT;\n}\n\n')
    cpp.append('const DispatchedCommand kDispatchedCommands[kDispatchedCommandCount] = {\n%s};\n'
               % ''.join('    {0x%08X, 0x%08X},\n' % (ids[c['cluster']], c['id']) for c in model['commands']))
    cpp.append('\n} // namespace chip::app::Clusters\n')
    return ''.join(h), ''.join(cpp)


def gen_ids(model):
    clusters = {}
    for ep in model['endpoints']:
        for c in ep['clusters']:
            entry = clusters.setdefault(c['name'], {'id': c['id'], 'Attributes': {}, 'Commands': {}, 'Events': {}})
            for a in c['attrs']:
                entry['Attributes'][a['name']] = a['id']
    for cmd in model['commands']:
        clusters[cmd['cluster']]['Commands'][cmd['name']] = cmd['id']
    for n in model['names']:
        if n['cluster'] not in clusters:
            sys.exit('a name of an unknown cluster: ' + n['cluster'])
        clusters[n['cluster']][n['kind']][n['name']] = n['id']
    types = {'Attributes': 'AttributeId', 'Commands': 'CommandId', 'Events': 'EventId'}
    out = [HEADER, '// Every cluster\'s id, and the ids of its attributes, commands and events.\n#pragma once\n\n'
           '#include <lib/core/DataModelTypes.h>\n\nnamespace chip::app::Clusters {\n\n']
    for name, c in sorted(clusters.items(), key=lambda kv: kv[1]['id']):
        out.append('namespace %s {\ninline constexpr ClusterId Id = 0x%08X;\n' % (name, c['id']))
        for kind in ('Attributes', 'Commands', 'Events'):
            if not c[kind]:
                continue
            out.append('namespace %s {\n' % kind)
            for item, value in sorted(c[kind].items(), key=lambda kv: kv[1]):
                out.append('namespace %s {\ninline constexpr %s Id = 0x%08X;\n}\n' % (item, types[kind], value))
            out.append('} // namespace %s\n' % kind)
        out.append('} // namespace %s\n\n' % name)
    out.append('} // namespace chip::app::Clusters\n')
    return ''.join(out)


def handler_name(cmd):
    return 'emberAf%sCluster%sCallback' % (cmd['cluster'], cmd['name'])


FUNCTION_SIGNATURES = {
    'InitCallback': ('void', 'chip::EndpointId endpoint'),
    'AttributeChangedCallback': ('void', 'const chip::app::ConcreteAttributePath& path'),
    'ShutdownCallback': ('void', 'chip::EndpointId endpoint'),
    'PreAttributeChangedCallback': ('chip::Protocols::InteractionModel::Status',
                                    'const chip::app::ConcreteAttributePath& path, EmberAfAttributeType type, uint16_t size, uint8_t* value'),
}


def function_signature(name):
    for suffix, sig in FUNCTION_SIGNATURES.items():
        if name.endswith('ClusterServer' + suffix):
            return sig
    sys.exit('unknown cluster function ' + name)


def gen_callbacks_h(model):
    out = [HEADER, '#pragma once\n\n#include <app-common/zap-generated/cluster-objects.h>\n'
           '#include <app/CommandHandler.h>\n#include <app/ConcreteAttributePath.h>\n#include <app/ConcreteCommandPath.h>\n'
           '#include <app/util/af-types.h>\n#include <protocols/interaction_model/StatusCode.h>\n\n']
    out.append('void emberAfClusterInitCallback(chip::EndpointId endpoint, chip::ClusterId clusterId);\n')
    out.extend('void %s(chip::EndpointId endpoint);\n' % init_name(c) for c in model['init'])
    out.append('\n// The stack\'s cluster-server functions of the function tables.\n')
    for fns in model['functions'].values():
        for f in fns:
            ret, args = function_signature(f)
            out.append('%s %s(%s);\n' % (ret, f, args))
    out.append('\n// The stack\'s command handlers.\n')
    for cmd in model['commands']:
        out.append('bool %s(chip::app::CommandHandler* commandObj, const chip::app::ConcreteCommandPath& commandPath,\n'
                   '    const chip::app::Clusters::%s::Commands::%s::DecodableType& commandData);\n'
                   % (handler_name(cmd), cmd['cluster'], cmd['name']))
    out.append('\nnamespace chip::app {\nvoid DispatchSingleClusterCommand(const ConcreteCommandPath& aCommandPath, '
               'TLV::TLVReader& aReader, CommandHandler* apCommandObj);\n}\n')
    return ''.join(out)


def gen_recording(model):
    out = [HEADER, '#include <app-common/zap-generated/callbacks.h>\n#include <app/recording.h>\n\n']
    for fns in model['functions'].values():
        for f in fns:
            ret, args = function_signature(f)
            if ret == 'void' and args.startswith('chip::EndpointId'):
                body = '    chip::app::Recording::RecordFunction("%s", endpoint, 0);\n' % f
            elif ret == 'void':
                body = '    chip::app::Recording::RecordFunction("%s", path.mEndpointId, path.mAttributeId);\n' % f
            else:
                body = ('    (void)type;\n    (void)size;\n    (void)value;\n'
                        '    chip::app::Recording::RecordFunction("%s", path.mEndpointId, path.mAttributeId);\n'
                        '    return chip::Protocols::InteractionModel::Status::Success;\n' % f)
            out.append('%s %s(%s) {\n%s}\n' % (ret, f, args, body))
    for cmd in model['commands']:
        out.append('bool %s(chip::app::CommandHandler* commandObj, const chip::app::ConcreteCommandPath& commandPath,\n'
                   '    const chip::app::Clusters::%s::Commands::%s::DecodableType&) {\n'
                   '    return chip::app::Recording::RecordCommand("%s", commandObj, commandPath);\n}\n'
                   % (handler_name(cmd), cmd['cluster'], cmd['name'], handler_name(cmd)))
    return ''.join(out)


def gen_init_stubs(model, served):
    return (HEADER + '#include <app-common/zap-generated/callbacks.h>\n\n'
            '// Nothing to do at the start of a cluster no code of the stack serves.\n'
            + ''.join('void %s(chip::EndpointId) {}\n' % init_name(c) for c in model['init'] if init_name(c) not in served))


def gen_stack_handlers(model, served):
    known = {init_name(c) for c in model['init']} | {handler_name(cmd) for cmd in model['commands']}
    known |= {f for fns in model['functions'].values() for f in fns}
    if served - known:
        sys.exit('served functions the data model does not have: ' + ', '.join(sorted(served - known)))
    out = [HEADER, '#include <app-common/zap-generated/callbacks.h>\n\n'
           'using chip::Protocols::InteractionModel::Status;\n\n']
    for fns in model['functions'].values():
        for f in fns:
            if f in served:
                continue
            ret, args = function_signature(f)
            body = '    return Status::Success;\n' if ret != 'void' else ''
            out.append('%s %s(%s) {\n%s}\n' % (ret, f, ', '.join(a.rsplit(' ', 1)[0] for a in args.split(', ')), body))
    # A command the data model accepts is served, never answered Failure.
    unserved = [handler_name(cmd) for cmd in model['commands'] if handler_name(cmd) not in served]
    if unserved:
        sys.exit('command handlers served nowhere: ' + ', '.join(unserved))
    return ''.join(out)


# ---------------------------------------------------------------------------
# Dispatcher

def gen_dispatch(model):
    ids = cluster_ids(model)
    by_cluster = {}
    for cmd in model['commands']:
        by_cluster.setdefault(cmd['cluster'], []).append(cmd)
    out = [HEADER, '#include <app-common/zap-generated/callbacks.h>\n#include <lib/support/logging/CHIPLogging.h>\n\n'
           'namespace chip::app {\n\nusing Protocols::InteractionModel::Status;\n\nnamespace Clusters {\n\n']
    for cluster, cmds in by_cluster.items():
        cases = ''
        for cmd in cmds:
            cases += ('        case %s::Commands::%s::DecodableType::GetCommandId(): {\n'
                      '            %s::Commands::%s::DecodableType commandData;\n'
                      '            TLVError = commandData.Decode(aDataTlv);\n'
                      '            if(TLVError == CHIP_NO_ERROR) wasHandled = %s(apCommandObj, aCommandPath, commandData);\n'
                      '            break;\n        }\n' % (cluster, cmd['name'], cluster, cmd['name'], handler_name(cmd)))
        out.append('''namespace %s {
void DispatchServerCommand(CommandHandler* apCommandObj, const ConcreteCommandPath& aCommandPath, TLV::TLVReader& aDataTlv) {
    CHIP_ERROR TLVError = CHIP_NO_ERROR;
    bool wasHandled = false;
    switch(aCommandPath.mCommandId) {
%s        default:
            apCommandObj->AddStatus(aCommandPath, Status::UnsupportedCommand);
            ChipLogError(Zcl, "Unknown command 0x%%04X_%%04X for cluster 0x%%04X_%%04X",
                static_cast<unsigned>(aCommandPath.mCommandId >> 16), static_cast<unsigned>(aCommandPath.mCommandId & 0xFFFF),
                static_cast<unsigned>(aCommandPath.mClusterId >> 16), static_cast<unsigned>(aCommandPath.mClusterId & 0xFFFF));
            return;
    }
    if(TLVError != CHIP_NO_ERROR || !wasHandled) {
        apCommandObj->AddStatus(aCommandPath, Status::InvalidCommand);
        ChipLogProgress(Zcl, "Failed to dispatch command, TLVError=%%lx", static_cast<unsigned long>(TLVError));
    }
}
} // namespace %s

''' % (cluster, cases, cluster))
    out.append('} // namespace Clusters\n\n')
    cases = ''.join('    case Clusters::%s::Id:\n        Clusters::%s::DispatchServerCommand(apCommandObj, aCommandPath, aReader);\n'
                    '        break;\n' % (c, c) for c in by_cluster)
    out.append('''void DispatchSingleClusterCommand(const ConcreteCommandPath& aCommandPath, TLV::TLVReader& aReader, CommandHandler* apCommandObj) {
    switch(aCommandPath.mClusterId) {
%s    default:
        ChipLogError(Zcl, "Unknown cluster 0x%%04X_%%04X", static_cast<unsigned>(aCommandPath.mClusterId >> 16),
            static_cast<unsigned>(aCommandPath.mClusterId & 0xFFFF));
        apCommandObj->AddStatus(aCommandPath, Protocols::InteractionModel::Status::UnsupportedCluster);
        break;
    }
}

} // namespace chip::app
''' % cases)
    return ''.join(out)


def main():
    if sys.argv[1] == '--stack-handlers':
        desc, out, init_out = sys.argv[2:5]
        model, served = parse(desc), set(sys.argv[5:])
        write(out, gen_stack_handlers(model, served))
        write(init_out, gen_init_stubs(model, served))
        return
    desc, fw_dir, sdk_dir = sys.argv[1:4]
    model = parse(desc)
    if len(model['commands']) != len({(c['cluster'], c['id']) for c in model['commands']}):
        sys.exit('a command is described twice')
    write(os.path.join(fw_dir, 'zap-generated/endpoint_config.cpp'), gen_tables(model))
    write(os.path.join(fw_dir, 'zap-generated/app/cluster-init-callback.cpp'), gen_cluster_init(model))
    write(os.path.join(fw_dir, 'zap-generated/IMClusterCommandHandler.cpp'), gen_dispatch(model))
    h, cpp = gen_cluster_objects(model)
    write(os.path.join(sdk_dir, 'app-common/zap-generated/ids.h'), gen_ids(model))
    write(os.path.join(sdk_dir, 'app-common/zap-generated/cluster-objects.h'), h)
    write(os.path.join(sdk_dir, 'app-common/zap-generated/cluster-objects.cpp'), cpp)
    write(os.path.join(sdk_dir, 'app-common/zap-generated/callbacks.h'), gen_callbacks_h(model))
    write(os.path.join(sdk_dir, 'recording-handlers.cpp'), gen_recording(model))


if __name__ == '__main__':
    main()
