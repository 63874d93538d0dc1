#!/usr/bin/env python3
"""Generates the MO data classes and the class registry from classes.txt.

usage: generate.py TABLE OUT_HEADER OUT_SOURCE
"""
import re
import sys

PRIMITIVES = {
    'string': 'std::string',
    'bool': 'bool',
    'byte': 'std::uint8_t',
    'int32': 'std::int32_t',
    'uint32': 'std::uint32_t',
    'strings': 'std::vector<std::string>',
    'bytes': 'std::vector<std::uint8_t>',
}


class Node:
    def __init__(self, kind, name, parent, ctor=False):
        self.kind, self.name, self.parent, self.ctor = kind, name, parent, ctor
        self.fields, self.records, self.enums = [], [], []

    def qualified(self):
        return self.name if self.parent is None else self.parent.qualified() + '::' + self.name

    def find(self, name):
        scope = self
        while scope is not None:
            for r in scope.records:
                if r.name == name:
                    return ('record', r)
            for e in scope.enums:
                if e[0] == name:
                    return ('enum', scope.qualified() + '::' + e[0])
            scope = scope.parent
        return None


def fail(lineno, text):
    sys.exit('classes.txt:%d: %s' % (lineno, text))


def parse(path):
    classes = []
    stack = []  # (indent, node)
    for lineno, raw in enumerate(open(path), 1):
        line = raw.rstrip('\n')
        if not line.strip() or line.lstrip().startswith('#'):
            continue
        indent = len(line) - len(line.lstrip(' '))
        words = line.split()
        while stack and stack[-1][0] >= indent:
            stack.pop()
        if words[0] == 'class':
            if indent != 0 or len(words) != 2:
                fail(lineno, 'bad class line')
            node = Node('class', words[1], None)
            classes.append(node)
            stack = [(0, node)]
            continue
        if not stack:
            fail(lineno, 'field outside a class')
        owner = stack[-1][1]
        if words[0] == 'record':
            node = Node('record', words[1], owner, ctor=(len(words) > 2 and words[2] == 'ctor'))
            owner.records.append(node)
            stack.append((indent, node))
        elif words[0] == 'enum':
            values = []
            for w in words[2:]:
                m = re.fullmatch(r'(\w+)=(\d+)', w)
                if not m:
                    fail(lineno, 'bad enum value ' + w)
                values.append((m.group(1), int(m.group(2))))
            owner.enums.append((words[1], values))
        else:
            if len(words) != 2:
                fail(lineno, 'a field is TYPE NAME')
            owner.fields.append((words[0], words[1], lineno))
    return classes


def cpp_type(node, t, lineno, qualified=False):
    """The C++ type of a field; qualified: as written outside the class (for codecs)."""
    if t in PRIMITIVES:
        return PRIMITIVES[t]
    m = re.fullmatch(r'optional<(\w+)>', t)
    if m:
        return 'boost::optional<%s>' % cpp_type(node, m.group(1), lineno, qualified)
    m = re.fullmatch(r'list<(\w+)>', t)
    if m:
        return 'std::vector<%s>' % cpp_type(node, m.group(1), lineno, qualified)
    found = node.find(t)
    if found is None:
        fail(lineno, 'unknown type ' + t)
    if not qualified:
        return t
    return found[1].qualified() if found[0] == 'record' else found[1]


def all_records(node):
    for r in node.records:
        yield from all_records(r)
        yield r


def emit_struct(out, node, indent):
    pad = '    ' * indent
    out.append('%sstruct %s {' % (pad, node.name))
    for name, values in node.enums:
        body = ', '.join('%s_%s = %d' % (name, v, n) for v, n in values)
        out.append('%s    enum %s : std::uint8_t { %s };' % (pad, name, body))
    for r in node.records:
        emit_struct(out, r, indent + 1)
    if node.ctor:
        out.append('%s    %s() = default;' % (pad, node.name))
        params = ', '.join('%s %s_' % (cpp_type(node, t, l), n) for t, n, l in node.fields)
        inits = ', '.join('%s(std::move(%s_))' % (n, n) for t, n, l in node.fields)
        out.append('%s    %s(%s) : %s {}' % (pad, node.name, params, inits))
    for t, n, l in node.fields:
        out.append('%s    %s %s{};' % (pad, cpp_type(node, t, l), n))
    out.append('%s};' % pad)


def decode_field(node, t, n, l):
    p = 'path + ".%s"' % n
    if t in PRIMITIVES or re.fullmatch(r'optional<\w+>', t):
        return 'json::decode(*it, v.%s, %s);' % (n, p)
    m = re.fullmatch(r'list<(\w+)>', t)
    if m:
        q = cpp_type(node, m.group(1), l, qualified=True)
        return ('{ std::string const p = %s; json::expectArray(*it, p); v.%s.clear(); std::size_t i = 0; '
                'for (auto const& e : *it) { %s r; decodeRecord(e, r, p + "[" + std::to_string(i++) + "]"); '
                'v.%s.push_back(std::move(r)); } }' % (p, n, q, n))
    found = node.find(t)
    if found[0] == 'enum':
        return '{ std::uint8_t b; json::decode(*it, b, %s); v.%s = static_cast<%s>(b); }' % (p, n, found[1])
    return 'decodeRecord(*it, v.%s, %s);' % (n, p)


def encode_field(node, t, n, l):
    if t in PRIMITIVES or re.fullmatch(r'optional<\w+>', t):
        return 'json::encode(v.%s)' % n
    m = re.fullmatch(r'list<(\w+)>', t)
    if m:
        return '[&] { Json a = Json::array(); for (auto const& e : v.%s) a.push_back(encodeRecord(e)); return a; }()' % n
    found = node.find(t)
    if found[0] == 'enum':
        return 'static_cast<unsigned>(v.%s)' % n
    return 'encodeRecord(v.%s)' % n


def main():
    table, header_path, source_path = sys.argv[1:4]
    classes = sorted(parse(table), key=lambda c: c.name)
    names = [c.name for c in classes]
    if len(set(names)) != len(names):
        sys.exit('classes.txt: a class is listed twice')

    h = ['// Generated by platform/mave/classes/generate.py from classes.txt. Do not edit.',
         '#pragma once', '',
         '#include "mave/MoBaseT.h"', '',
         '#include <boost/optional.hpp>', '',
         '#include <cstdint>', '#include <string>', '#include <vector>', '',
         'namespace mave {', '']
    for c in classes:
        emit_struct(h, c, 0)
        h.append('')
    for c in classes:
        for q in [r.qualified() for r in all_records(c)] + [c.name]:
            h.append('bool operator==(%s const& a, %s const& b);' % (q, q))
            h.append('inline bool operator!=(%s const& a, %s const& b) { return !(a == b); }' % (q, q))
    h.append('')
    for c in classes:
        h.append('template <>')
        h.append('ClassName const MoBaseT<%s>::className;' % c.name)
    h += ['', '} // namespace mave', '']

    s = ['// Generated by platform/mave/classes/generate.py from classes.txt. Do not edit.',
         '#include "mave/Classes.h"', '#include "mave/ClassRegistry.h"', '#include "mave/detail/Json.h"', '',
         '#include <boost/make_shared.hpp>', '#include <algorithm>', '#include <cstring>', '',
         'namespace mave {', '']
    nodes = []
    for c in classes:
        nodes += list(all_records(c)) + [c]
    for n in nodes:
        q = n.qualified()
        cmp = ' && '.join('a.%s == b.%s' % (f, f) for t, f, l in n.fields) or 'true'
        unused = '' if n.fields else '(void)a; (void)b; '
        s.append('bool operator==(%s const& a, %s const& b) { %sreturn %s; }' % (q, q, unused, cmp))
    s += ['', 'namespace detail {', 'namespace generated {', 'using json::Json;', '']
    for n in nodes:
        q = n.qualified()
        s.append('void decodeRecord(Json const& j, %s& v, std::string const& path);' % q)
        s.append('Json encodeRecord(%s const& v);' % q)
    s.append('')
    for n in nodes:
        q = n.qualified()
        s.append('void decodeRecord(Json const& j, %s& v, std::string const& path)' % q)
        s.append('{')
        s.append('    json::expectObject(j, path);')
        if not n.fields:
            s.append('    (void)v;')
        for t, f, l in n.fields:
            s.append('    if (auto it = j.find("%s"); it != j.end())' % f)
            s.append('        %s' % decode_field(n, t, f, l))
        known = ', '.join('"%s"' % f for t, f, l in n.fields)
        s.append('    json::refuseUnknown(j, {%s}, path);' % known)
        s.append('}')
        s.append('Json encodeRecord(%s const& v)' % q)
        s.append('{')
        s.append('    Json j = Json::object();')
        if not n.fields:
            s.append('    (void)v;')
        for t, f, l in n.fields:
            s.append('    j["%s"] = %s;' % (f, encode_field(n, t, f, l)))
        s.append('    return j;')
        s.append('}')
    s += ['',
          'template <class T>',
          'storage::MoBasePtr makeMo(Json const& data, boost::optional<DistName> const& dn, bool named, std::string const& path)',
          '{',
          '    T record{};',
          '    decodeRecord(data, record, path);',
          '    return boost::make_shared<MoBaseT<T>>(dn, named, record);',
          '}',
          'template <class T>',
          'Json encodeMo(storage::MoBase const& mo)',
          '{',
          '    return encodeRecord(static_cast<MoBaseT<T> const&>(mo).data);',
          '}',
          '} // namespace generated', '',
          'namespace {',
          'ClassEntry const table[] = {']
    for c in classes:
        s.append('    {"%s", &generated::makeMo<%s>, &generated::encodeMo<%s>},' % (c.name, c.name, c.name))
    s += ['};', '} // namespace', '',
          'std::size_t classCount() { return sizeof(table) / sizeof(table[0]); }',
          'boost::string_view classText(std::size_t index) { return index < classCount() ? boost::string_view(table[index].name) : boost::string_view(); }',
          'ClassEntry const* classEntry(std::size_t index) { return index < classCount() ? &table[index] : nullptr; }',
          'bool findClass(boost::string_view text, std::size_t& index)',
          '{',
          '    auto end = table + classCount();',
          '    auto it = std::lower_bound(table, end, text, [](ClassEntry const& e, boost::string_view t) { return boost::string_view(e.name) < t; });',
          '    if (it == end || boost::string_view(it->name) != text)',
          '        return false;',
          '    index = static_cast<std::size_t>(it - table);',
          '    return true;',
          '}',
          '} // namespace detail', '']
    # Constant initialisation: the constants hold their names before any dynamic
    # initialiser runs, so static objects of other files may copy them.
    s += ['#if defined(__clang__)',
          '#define MAVE_CONSTANT_INIT [[clang::require_constant_initialization]]',
          '#elif defined(__GNUC__) && __GNUC__ >= 10',
          '#define MAVE_CONSTANT_INIT __constinit',
          '#else',
          '#define MAVE_CONSTANT_INIT',
          '#endif']
    for i, c in enumerate(classes):
        s.append('template <>')
        s.append('MAVE_CONSTANT_INIT ClassName const MoBaseT<%s>::className{ClassName::TableIndex{%d}};' % (c.name, i))
    s += ['', '} // namespace mave', '']

    for path, lines in ((header_path, h), (source_path, s)):
        text = '\n'.join(lines)
        try:
            if open(path).read() == text:
                continue
        except OSError:
            pass
        with open(path, 'w') as f:
            f.write(text)


main()
