#!/usr/bin/env python3
"""Checks the include edges between the tree's folders against
scripts/layering.txt.

Every `#include "<folder>/..."` from a file of one folder to a header of
another is an edge. An edge passes when the allow-list names it. Folders are
listed there in layer order; an edge from a folder to one listed after it
goes upward, and its line must carry the reason that justifies it (prefer a
seam, a hook the lower layer calls, to an upward include). Tests, benchmarks
and fuzz targets may include anything and are not checked.

Usage: check-layering.py [source-root]
"""
import os
import re
import subprocess
import sys

UNCHECKED = ('tests', 'bench', 'fuzz')
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    """The layer a source path or include path belongs to."""
    parts = path.split('/')
    if len(parts) == 1:
        return '.'
    if parts[0] == 'util' and parts[1] == 'async' and len(parts) > 2:
        return 'util/async'
    if parts[0] == 'probes' and len(parts) > 2:
        return 'probes/' + parts[1]
    return parts[0]


def read_allow_list(path):
    order, allowed, errors = [], {}, []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            if line.startswith('order:'):
                order = line.split()[1:]
                continue
            fields = line.split(None, 2)
            if len(fields) < 2:
                errors.append(f'{path}:{number}: expected "<from> <to> [reason]"')
                continue
            src, dst = fields[0], fields[1]
            allowed[(src, dst)] = fields[2] if len(fields) > 2 else ''
    rank = {name: i for i, name in enumerate(order)}
    for (src, dst), reason in allowed.items():
        for name in (src, dst):
            if name not in rank:
                errors.append(f'{path}: folder {name} is not in the order line')
        if src in rank and dst in rank and rank[dst] > rank[src] and not reason:
            errors.append(f'{path}: upward edge {src} -> {dst} needs its reason')
    return rank, allowed, errors


def collect_edges(root):
    files = subprocess.run(['git', '-C', root, 'ls-files', '*.cc', '*.h'],
                           capture_output=True, text=True, check=True).stdout.split()
    edges = {}
    for name in files:
        src = folder_of(name)
        if src in UNCHECKED:
            continue
        with open(os.path.join(root, name), errors='replace') as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                dst = folder_of(match.group(1))
                if dst != src:
                    edges.setdefault((src, dst), f'{name}:{number}')
    return edges


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    rank, allowed, errors = read_allow_list(os.path.join(root, 'scripts', 'layering.txt'))
    for (src, dst), where in sorted(collect_edges(root).items()):
        if (src, dst) not in allowed:
            errors.append(f'{where}: include edge {src} -> {dst} is not in scripts/layering.txt')
    for message in errors:
        print(message, file=sys.stderr)
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
