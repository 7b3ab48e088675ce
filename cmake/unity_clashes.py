#!/usr/bin/env python3
"""Lists the pairs of test sources that cannot share a unity file.

Groups the sources the way cmake/unity.cmake does, syntax-checks each group with the target's own
compile command, and for each file that fails finds the earlier file of its group it clashes with;
repeats with those pairs kept apart until every group compiles. Print-out: the APART pairs.

  python3 cmake/unity_clashes.py BUILD_DIR TARGET BATCH [APART_FILE]

BUILD_DIR is a configured build whose target's precompiled header is built; TARGET one of
varnoke, varnoke_tests, varnoke_e2e_tests, varnoke_test_support. APART_FILE holds known pairs, one
a line, as relative paths like the printed ones.
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

build, target, batch = sys.argv[1], sys.argv[2], int(sys.argv[3])
source = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
known = set()
if len(sys.argv) > 4:
    for line in open(sys.argv[4]):
        if line.split():
            known.add(frozenset(line.split()))

command = None
sources = []
for entry in json.load(open(os.path.join(build, 'compile_commands.json'))):
    if f'/{target}.dir/Unity/' in entry['command']:
        command = command or entry['command']
# The target's folder in the build tree mirrors its folder in the source tree, where the APART
# paths start.
unity_dir = next((os.path.join(d, f'{target}.dir', 'Unity') for d, _, _ in os.walk(build)
                  if os.path.isdir(os.path.join(d, f'{target}.dir', 'Unity'))), '')
tests = os.path.relpath(os.path.dirname(os.path.dirname(unity_dir)), build)
tests = os.path.realpath(os.path.join(source, os.path.dirname(tests) if tests.endswith('CMakeFiles') else tests)) + '/'
for name in sorted(n for n in os.listdir(unity_dir) if n.endswith('.cxx')) if os.path.isdir(unity_dir) else []:
    for m in re.finditer(r'#include "([^"]+)"', open(os.path.join(unity_dir, name)).read()):
        sources.append(os.path.relpath(m.group(1), tests))
if not command or not sources:
    sys.exit(f'no unity sources of {target} in {build}')
# The build's own order, so that the groups found here are the groups it makes.
sources.sort()
command = re.sub(r' -o \S+ -c \S+$', ' -fsyntax-only -w', command)


def groups():
    result = []
    for source in sources:
        for group in result:
            if len(group) < batch and not any(frozenset((source, m)) in known for m in group):
                group.append(source)
                break
        else:
            result.append([source])
    return result


def check(files):
    with tempfile.NamedTemporaryFile('w', suffix='.cpp', delete=False) as f:
        for x in files:
            f.write(f'#include "{tests}{x}"\n')
    run = subprocess.run(f'{command} {f.name}', shell=True, cwd=build, capture_output=True, text=True)
    os.unlink(f.name)
    failing = []
    for m in re.finditer('^' + re.escape(tests) + r'(\S+?\.cpp):\d+:\d+: error:', run.stderr, re.M):
        if m.group(1) not in failing:
            failing.append(m.group(1))
    return run.returncode == 0, failing, run.stderr


pool = concurrent.futures.ThreadPoolExecutor(int(os.environ.get('JOBS', '3')))
while True:
    found = set()
    current = groups()
    for group, (ok, failing, stderr) in zip(current, pool.map(check, current)):
        if ok:
            continue
        culprit = next((f for f in group if f in failing), group[-1])
        earlier = group[:group.index(culprit)]
        partners = [k for k, r in zip(earlier, pool.map(lambda k: check([k, culprit]), earlier)) if not r[0]]
        if not partners:  # a clash of three: the shortest prefix that breaks the file names its partner
            partners = next(([earlier[i - 1]] for i in range(1, len(earlier) + 1)
                             if not check(earlier[:i] + [culprit])[0]), [])
        if not partners:
            sys.exit(f'{culprit} fails in its group but with none of the files before it:\n{stderr[:4000]}')
        found |= {frozenset((k, culprit)) for k in partners}
    if not found:
        break
    known |= found
for a, b in sorted(tuple(sorted(p)) for p in known):
    print(f'  {a} {b}')
