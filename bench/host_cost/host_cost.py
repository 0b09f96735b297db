#!/usr/bin/python3
"""What a session costs: a real session between two `tav` programs on screens of their own (the
host's showing the demo's moving picture), and the processor time of every process of both programs
while the session runs: `tav` itself and each of its WebKit web and network processes, on the host's
side and on the operator's (whose `tav` holds the viewer).

    host_cost.py [--seconds N] [--warmup N] <tav> <tav-signal> <tav-demo-screen>

Prints, for each side, one line per process (its part in the program, process ID, name and % of one
core over the sampled seconds), the sum of every process but `tav`, and the machine's load before
and after."""
import argparse
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'support'))
import tav_desk  # noqa: E402


def sample(pids, seconds):
    """% of one core each process used over `seconds` (processes that ended meanwhile are left out)."""
    first = {p: tav_desk.cpu_seconds(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    out = {}
    for p in pids:
        end = tav_desk.cpu_seconds(p)
        if first[p] is not None and end is not None:
            out[p] = 100.0 * (end - first[p]) / wall
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--seconds', type=float, default=20)
    ap.add_argument('--warmup', type=float, default=5)
    ap.add_argument('tav')
    ap.add_argument('signal')
    ap.add_argument('demo_screen')
    a = ap.parse_args()

    load_before = os.getloadavg()
    with tav_desk.Desks() as desks:
        server = desks.signal_server(a.signal)
        host = desks.desk('host', 1280, 720)
        desks.start([a.demo_screen], host.env)
        host_id, code = host.start_tav(a.tav, server, ident='111222333')
        tav_desk.wait_for('the host to register', lambda: 'жду оператора' in host.output(), host.output)
        op = desks.desk('operator', 1280, 800, a11y=True)
        op.start_tav(a.tav, server, ident='444555666')

        tav_desk.session(host, op, host_id, code)
        host.wait_window('Tavro — подключён')
        time.sleep(a.warmup)
        sides = [(desk, title, tav_desk.descendants(desk.tav.pid))
                 for desk, title in ((host, 'host'), (op, 'operator'))]
        names = {p: tav_desk.command_name(p) for _, _, pids in sides for p in pids}
        use = sample([p for _, _, pids in sides for p in pids], a.seconds)
        if 'Сессия закончилась' in host.output() or not host.window('Tavro — подключён'):
            sys.exit('the session ended while it was measured\n' + host.output()[-3000:])

    print('%d s of a session with the demo\'s moving picture (1280 x 720), the banner shown' % a.seconds)
    for desk, title, pids in sides:
        # The web processes in the order they started: the main window's, then those made in
        # advance that the next windows take (the host's banner; the operator's toolbar).
        web = sorted(p for p in pids if names[p].startswith('WebKitWebProc'))
        roles = ['main window', 'banner' if title == 'host' else 'toolbar']

        def part(p):
            if p == desk.tav.pid:
                return 'tav'
            if p not in web:
                return names[p]
            i = web.index(p)
            return '%s (%s)' % (names[p], roles[i] if i < len(roles) else 'made in advance')

        print('%s:' % title)
        print('  %-34s %8s  %s' % ('process', 'pid', '% of a core'))
        others = 0.0
        for p in sorted((p for p in pids if p in use), key=lambda p: (p != desk.tav.pid, p)):
            print('  %-34s %8d  %6.1f' % (part(p), p, use[p]))
            if p != desk.tav.pid:
                others += use[p]
        print('  %-34s %8s  %6.1f' % ('all but tav', '', others))
    print('load before %.1f, after %.1f (1-minute average, %d cores)' % (load_before[0], os.getloadavg()[0],
                                                                       os.cpu_count()))


if __name__ == '__main__':
    main()
