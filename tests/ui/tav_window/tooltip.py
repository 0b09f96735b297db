#!/usr/bin/python3
"""A tooltip in the operator's main window does not outlive what it was shown for: the pointer rests on
a recent entry during a session until its tooltip («vm · Linux») is drawn; the host's user ends the
session from the banner; the main window's «Сеанс окончен» comes up under the resting pointer, and the
tooltip goes without the pointer moving. Two real programs through tav-signal, under openbox, at the
usual text size and at GDK_DPI_SCALE=1.5.

    tooltip.py <tav> <tav-signal>

The tooltip is the web view's own (a GTK tooltip window, which headless pages never draw); the end
view and the entry are read through the accessibility bus."""
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

RED = 0xC73A3A  # «Отключить» in the banner
LABEL = 'vm · Linux'


def tooltips(desk):
    """The tooltip windows mapped on a screen."""
    out = subprocess.run(['xwininfo', '-root', '-children'], env=desk.env, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        words = line.split()
        if not words or not words[0].startswith('0x'):
            continue
        kind = subprocess.run(['xprop', '-id', words[0], '_NET_WM_WINDOW_TYPE'], env=desk.env, capture_output=True,
                              text=True).stdout
        if 'TOOLTIP' not in kind:
            continue
        state = subprocess.run(['xwininfo', '-id', words[0]], env=desk.env, capture_output=True, text=True).stdout
        if 'IsViewable' in state:
            found.append(words[0])
    return found


def shown(desk, element):
    got = desk.elements([element])
    return bool(got and element in got and got[element]['box'][2] > 0 and got[element]['box'][3] > 0)


def one_run(tav, signal, scale):
    env = {'GDK_DPI_SCALE': scale} if scale else {}
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host, host_id, code = tav_desk.registered_host(desks, tav, server, 1280, 720)
        op = desks.desk('operator', 1280, 800, a11y=True)
        with open(os.path.join(op.data, 'recent.json'), 'w') as f:
            json.dump([{'at': int(time.time()), 'id': '555666777', 'label': LABEL}], f)
        op.start_tav(tav, server, ident='444555666', env=env)
        tav_desk.session(host, op, host_id, code)
        banner = host.wait_window('Tavro — подключён')
        off = tav_desk.wait_for('the banner\'s «Отключить»', lambda: host.colour_box(banner, RED))

        # The main window in front of the viewer, the pointer resting on the recent entry until its
        # tooltip is drawn.
        main = op.wait_window('Tavro')
        op.x('windowactivate', '--sync', main)
        entry = tav_desk.wait_for('the recent list', lambda: (op.elements(['recent']) or {}).get('recent'),
                                  lambda: op.last_reading)
        x, y, w, h = entry['box']
        op.x('mousemove', '--sync', str(x + w // 3), str(y + min(h // 2, 20)))
        # A hand on the mouse moves it by a pixel now and then: the view shows a tooltip only after a
        # motion that comes once it knows the element's title.
        nudge = [1]

        def tooltip_shown():
            if tooltips(op):
                return True
            op.x('mousemove_relative', '--sync', '--', str(nudge[0]), '0')
            nudge[0] = -nudge[0]
            time.sleep(1)
            return False
        tav_desk.wait_for('the entry\'s tooltip', tooltip_shown, lambda: op.output()[-3000:])

        # The host's user ends the session; the operator's pointer stays where it is.
        host.click(banner, off[0] + off[2] // 2, off[1] + off[3] // 2)
        tav_desk.wait_for('«Сеанс окончен»', lambda: shown(op, 'end-title'), lambda: op.last_reading)
        came = time.monotonic()
        tav_desk.wait_for('the tooltip to go with «Сеанс окончен» up (%s)' % (scale or 'usual text'),
                          lambda: not tooltips(op), lambda: op.output()[-3000:])
        print('%s: the tooltip went %.1f s after the end view was read' % (scale or 'usual text',
                                                                        time.monotonic() - came))


def main():
    tav, signal = sys.argv[1], sys.argv[2]
    for scale in [None, '1.5']:
        one_run(tav, signal, scale)
    print('no tooltip outlives the session')


if __name__ == '__main__':
    main()
