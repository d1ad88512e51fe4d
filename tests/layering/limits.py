#!/usr/bin/env python3
"""Size limits of the server core: no source file over 600 lines and no class or struct
with more than 60 public members (a comma-separated declaration counts each name), so that
no owner grows back into one object.
Usage: limits.py <src/server folder> | limits.py --selftest"""
import os
import re
import sys
import tempfile

MAX_LINES = 600
MAX_PUBLIC = 60


def public_members(text):
    """(class name, public member count) of every class and struct in a header's text."""
    text = re.sub(r'//[^\n]*', '', text)
    text = re.sub(r'"(?:\\.|[^"\\])*"', '""', text)
    found = []
    for m in re.finditer(r'(?:^|\n)\s*(class|struct) (\w+)(?: final)?(?: :[^{;]*)?\s*\{', text):
        kind, name = m.group(1), m.group(2)
        i = j = m.end()
        depth = 1
        while depth and j < len(text):
            depth += {'{': 1, '}': -1}.get(text[j], 0)
            j += 1
        flat, d = [], 0
        for ch in text[i:j - 1]:  # nested bodies (inline functions, nested types) drop out
            if ch == '{':
                d += 1
                if d == 1:
                    flat.append(';')
            elif ch == '}':
                d -= 1
            elif d == 0:
                flat.append(ch)
        access = 'public' if kind == 'struct' else 'private'
        count = 0
        for part in re.split(r'(public:|private:|protected:|;)', ''.join(flat)):
            if part in ('public:', 'private:', 'protected:'):
                access = part[:-1]
                continue
            decl = part.strip()
            if not decl or part == ';' or access != 'public' or decl.startswith(('using ', 'friend ')):
                continue
            paren = decl.find('(')
            if paren >= 0 and (decl.find('=') < 0 or paren < decl.find('=')):
                count += 1  # a function
                continue
            depth, names = 0, 1
            for ch in decl:
                depth += {'(': 1, '<': 1, '[': 1, ')': -1, '>': -1, ']': -1}.get(ch, 0)
                names += ch == ',' and depth == 0
            count += names
        found.append((name, count))
    return found


def check(folder):
    faults = []
    for root, _, files in os.walk(folder):
        for f in sorted(files):
            if not f.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(root, f)
            with open(path, encoding='utf-8') as fh:
                text = fh.read()
            lines = text.count('\n')
            if lines > MAX_LINES:
                faults.append(f'{path}: {lines} lines (at most {MAX_LINES})')
            if f.endswith('.h'):
                for name, count in public_members(text):
                    if count > MAX_PUBLIC:
                        faults.append(f'{path}: {name} has {count} public members (at most {MAX_PUBLIC})')
    return faults


def selftest():
    with tempfile.TemporaryDirectory() as d:
        ok = 'class Small {\npublic:\n    int a, b;\n    void f() { g(); }\nprivate:\n' + ''.join(
            f'    int p{i};\n' for i in range(80)) + '};\n'
        with open(os.path.join(d, 'ok.h'), 'w') as fh:
            fh.write(ok)
        if check(d):
            return ['a small class was refused']
        with open(os.path.join(d, 'wide.h'), 'w') as fh:
            fh.write('struct Wide {\n' + ''.join(f'    int m{i} = 0, n{i};\n' for i in range(31)) + '};\n')
        with open(os.path.join(d, 'long.cpp'), 'w') as fh:
            fh.write('\n' * (MAX_LINES + 1))
        faults = check(d)
        missed = [what for what in ('Wide', 'long.cpp') if not any(what in f for f in faults)]
        return [f'not caught: {what}' for what in missed]


if __name__ == '__main__':
    faults = selftest() if sys.argv[1:] == ['--selftest'] else check(sys.argv[1])
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)
