#!/usr/bin/python3
"""The host's picture while an operator floods it with empty files of one name, with the real `tav`
program as the host (its windows under openbox on a screen of its own showing the demo's moving
picture, through tav-signal) and a session driver as the operator that sends N files named
"same.txt" of 0 bytes.

    app_flood.py [--files N] <tav> <tav-signal> <session_driver> <tav-demo-screen>

Prints the operator's decoded pictures per second during the flood, its longest stretch
without a new picture in the flood (to the 100 ms the driver reports at), the files the host saved
and the machine's load before and after."""
import argparse
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'support'))
import tav_desk  # noqa: E402


def load():
    with open('/proc/loadavg') as f:
        return float(f.read().split()[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--files', type=int, default=5000)
    ap.add_argument('tav')
    ap.add_argument('signal')
    ap.add_argument('driver')
    ap.add_argument('screen')
    a = ap.parse_args()
    load_before = load()
    with tav_desk.Desks() as desks:
        server = desks.signal_server(a.signal)
        host = desks.desk('host', 1280, 720)
        desks.start([a.screen], host.env)
        downloads = os.path.join(host.dir, 'downloads')
        os.makedirs(downloads)
        host_id, code = host.start_tav(a.tav, server, ident='111222333', env={'TAV_DOWNLOADS': downloads})
        tav_desk.wait_for('the host to register', lambda: 'жду оператора' in host.output(), host.output)
        same = os.path.join(desks.tmp, 'same.txt')
        open(same, 'w').close()
        out = os.path.join(desks.tmp, 'operator.log')
        op = desks.start([a.driver, 'operator', host_id, '--code', code, '--print-pictures', '--send-file', same,
                          '--send-repeat', str(a.files), '--close-when-sent'],
                         dict(host.env, TAV_SERVER=server, TAV_NO_TURN='1', DISPLAY=host.display), out)
        host_main = host.wait_window('Tavro')

        def started():
            if host.window('Tavro — подключён'):
                return True
            allow = host.colour_box(host_main, tav_desk.LIME)
            if allow and allow[2] < max(300, host.geometry(host_main)[2] // 3):
                host.click(host_main, allow[0] + allow[2] // 2, allow[1] + allow[3] // 2)
                time.sleep(2)
            return False
        tav_desk.wait_for('the host\'s banner', started, host.output, step=0.5)
        op.wait(timeout=1800)
        lines = open(out, encoding='utf-8', errors='replace').read().splitlines()
    pictures = []  # (µs, count)
    sent = []  # µs of each file's final notice, from the picture line before it
    last_t = None
    for line in lines:
        if line.startswith('PICTURES '):
            parts = line.split()
            last_t = int(parts[2])
            pictures.append((last_t, int(parts[1])))
        elif line.startswith('TRANSFER Done') and last_t is not None:
            sent.append(last_t)
    if len(sent) < 2 or len(pictures) < 2:
        raise SystemExit('no flood to measure\n' + '\n'.join(lines[-30:]))
    first, end = sent[0], sent[-1]

    def rate(a_, b_):
        at = lambda t: max([c for (w, c) in pictures if w <= t] or [0])  # noqa: E731
        return (at(b_) - at(a_)) / ((b_ - a_) / 1e6) if b_ > a_ else 0
    gap, since = 0, first
    for (t, _c) in pictures:
        if first < t <= end:
            gap = max(gap, t - since)
            since = t
    gap = max(gap, end - since)
    print('flood of %d empty files named same.txt into the real program (load %.1f before, %.1f after, %d cores)' % (
        a.files, load_before, load(), os.cpu_count()))
    print('pictures per second during the flood        %8.1f' % rate(first, end))
    print('longest time without a new picture in it    %8.2f s' % (gap / 1e6))
    print('flood (first to last file confirmed)        %8.2f s' % ((end - first) / 1e6))
    print('files confirmed by the host                 %8d of %d' % (len(sent), a.files))


if __name__ == '__main__':
    main()
