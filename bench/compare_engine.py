#!/usr/bin/env python3
# Runs two builds of bench_engine alternately (OLD NEW [ROUNDS] [bench_engine options]) and prints
# the new ÷ old ratio of the engine's seconds per row of its table: the median, and each round.
import subprocess, sys, re, statistics
old, new = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
args = sys.argv[4:] or ['--files', '3000', '--small', '10000', '--copy', '1000', '--clash', '0', '--reps', '3']
def run(binary):
    out = subprocess.run([binary] + args, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        cells = [c.strip() for c in line.strip().strip('|').split('|')]
        if len(cells) >= 5 and re.match(r'^[0-9.]+$', cells[3] or 'x'):
            rows[(cells[0], cells[1])] = float(cells[3])
    return rows
ratios = {}
for r in range(rounds):
    pair = [(old, 'old'), (new, 'new')] if r % 2 == 0 else [(new, 'new'), (old, 'old')]
    got = {}
    for binary, name in pair:
        got[name] = run(binary)
    for key, v in got['new'].items():
        if key in got['old'] and got['old'][key] > 0:
            ratios.setdefault(key, []).append(v / got['old'][key])
    print(f'round {r + 1} done', file=sys.stderr, flush=True)
print('| tree | step | new ÷ old (median) | each round |')
print('|---|---|---:|---|')
for (tree, step), vals in ratios.items():
    print(f'| {tree} | {step} | {statistics.median(vals):.3f} | ' + ', '.join(f'{v:.3f}' for v in vals) + ' |')
