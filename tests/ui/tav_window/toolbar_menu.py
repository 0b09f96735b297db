#!/usr/bin/python3
"""The session toolbar's «…» menu in the real program behaves as a menu button does, over the viewer
as a window and in full screen, at the usual text, GDK_DPI_SCALE=1.5 and GDK_SCALE=2 with it (two real
programs in a session through tav-signal, openbox; the operator's screen small enough for parts of the
row to be in the menu): opened with a click, the keyboard focus is on its first item; Shift+Tab and
Tab go between «…» and the menu's items, never from «…» to «Отключить»; Escape closes it and the focus
is on «…» again, where Enter opens it; and while it is open no tooltip lies over it.

    toolbar_menu.py <tav> <tav-signal>

The focus and the parts' boxes are read the way a screen reader reads them, through the
accessibility bus (boxes in logical pixels); the menu's height and the tooltips from the X server."""
import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

CASES = [
    # what, the operator's screen, the scale of logical pixels, the environment
    ('usual text on 800 x 600', 800, 600, 1, {}),
    ('GDK_DPI_SCALE=1.5 on 1280 x 800', 1280, 800, 1, {'GDK_DPI_SCALE': '1.5'}),
    ('GDK_SCALE=2 and GDK_DPI_SCALE=1.5 on 2560 x 1600', 2560, 1600, 2, {'GDK_SCALE': '2', 'GDK_DPI_SCALE': '1.5'}),
]
# How long a tooltip is given to come up over the open menu, once one has come up over «…» alone.
TOOLTIP_WATCH = 4


def run(desk, *args):
    return subprocess.run(args, env=desk.env, capture_output=True, text=True).stdout


def tooltips(desk):
    """The boxes of the shown windows that no window manager placed (tooltips, menus)."""
    boxes = []
    for line in run(desk, 'xwininfo', '-root', '-children').splitlines():
        m = re.match(r'\s+(0x[0-9a-f]+) .*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s', line)
        if not m:
            continue
        info = run(desk, 'xwininfo', '-id', m.group(1))
        if 'IsViewable' in info and 'Override Redirect State: yes' in info:
            w, h, x, y = (int(v) for v in m.groups()[1:])
            boxes.append((x, y, w, h))
    return boxes


def overlap(a, b):
    return min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]) > 0 and min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]) > 0


def one_case(tav, signal, what, width, height, scale, env):
    failures = []
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host, host_id, code = tav_desk.registered_host(desks, tav, server, 1920, 1080)
        op = desks.desk('operator', width, height, a11y=True)
        op.start_tav(tav, server, ident='444555666', env=env)
        tav_desk.session(host, op, host_id, code)
        viewer = op.wait_window('Tavro — 111 222 333')
        toolbar = op.wait_window('Tavro — сеанс')

        placed = tav_desk.toolbar_placed(op, viewer, scale)

        def locate(ident, what):
            """The toolbar's parts, once it lies in its place and shows `ident`; the toolbar's rect."""
            return op.locate(toolbar, ident, what, also=['more-toggle', 'off', 'full'], ready=placed, scale=scale)

        def click(ident, what):
            op.press(toolbar, ident, what, also=['more-toggle'], ready=placed, scale=scale)

        def shown(got, ident):
            return ident in got and got[ident]['box'][2] > 0

        # The toolbar's height with the menu closed: one row.
        row = locate('off', 'the toolbar in its place')[1][3]

        def menu_open():
            bar = op.rect(toolbar)
            return bar and bar[3] > row + 8

        def focused():
            got = op.elements(['(focused)'])
            return got and got.get('(focused)')

        def wait_focus(want, test):
            last = [None]

            def check():
                last[0] = focused()
                return last[0] and test(last[0])
            try:
                got = tav_desk.wait_for('the focus ' + want, check, lambda: str(last[0]))
                print(what, how, 'the focus', want, flush=True)
                return got
            except SystemExit:
                failures.append('%s, %s: the focus is not %s but on %s' % (what, how, want, last[0] and (
                    last[0]['id'] or last[0]['name'] or last[0]['text'])))
                return None

        def press(*keys):
            op.x('key', '--clearmodifiers', *keys)

        for how in ['over the viewer', 'in full screen']:
            if how == 'in full screen':
                # «Весь экран», in the row or in the menu.
                if not shown(locate('off', 'the toolbar in its place')[0], 'full'):
                    click('more-toggle', 'the toolbar\'s «…»')
                    tav_desk.wait_for('the menu to open', menu_open)
                click('full', 'the toolbar\'s «Весь экран»')
                tav_desk.wait_for('the viewer in full screen', lambda: op.geometry(viewer)[2:] == (width, height))
                tav_desk.wait_for('the menu to close', lambda: not menu_open())
            got, bar = locate('off', 'the toolbar in its place %s' % how)
            if not shown(got, 'more-toggle'):
                failures.append('%s, %s: no «…» in the toolbar (the test needs parts in its menu)' % (what, how))
                continue
            box = got['more-toggle']['box']
            bar_bottom = bar[1] + row
            if how == 'over the viewer':
                # The pointer rests on «…» until its tooltip shows: tooltips come up on this desk.
                op.point(toolbar, [box[0] - 1, *box[1:]], bar, scale)
                op.point(toolbar, box, bar, scale)
                tav_desk.wait_for('the tooltip of «…»', lambda: tooltips(op))
            click('more-toggle', 'the toolbar\'s «…»')
            tav_desk.wait_for('the menu to open', menu_open, lambda: '%s, %s: the toolbar %s, one row %d, «…» at %s' % (
                what, how, op.rect(toolbar), row, box))
            tx, ty, tw, th = op.rect(toolbar)
            menu = (tx, bar_bottom, tw, ty + th - bar_bottom)
            wait_focus('on the menu\'s first item', lambda f: f['box'][1] * scale >= bar_bottom - 1)
            if how == 'over the viewer':
                # Whatever tooltip comes up under the resting pointer, none lies over the open menu.
                until = time.monotonic() + TOOLTIP_WATCH
                while time.monotonic() < until:
                    over = [b for b in tooltips(op) if overlap(b, menu)]
                    if over:
                        failures.append('%s: a tooltip %s lies over the open menu %s' % (what, over[0], menu))
                        break
                    time.sleep(0.2)
            press('shift+Tab')
            wait_focus('on «…» after Shift+Tab', lambda f: f['id'] == 'more-toggle')
            press('Tab')
            wait_focus('on the menu\'s first item after Tab from «…»', lambda f: f['box'][1] * scale >= bar_bottom - 1)
            press('Escape')
            try:
                tav_desk.wait_for('Escape to close the menu', lambda: not menu_open())
            except SystemExit:
                failures.append('%s, %s: Escape leaves the menu open' % (what, how))
                continue
            wait_focus('on «…» after Escape', lambda f: f['id'] == 'more-toggle')
            press('Return')
            try:
                tav_desk.wait_for('Enter on «…» to open the menu', menu_open)
            except SystemExit:
                failures.append('%s, %s: Enter after Escape does not open the menu again' % (what, how))
                continue
            press('Escape')
            tav_desk.wait_for('Escape to close the menu', lambda: not menu_open())
    return failures


def main():
    tav_desk.run_cases(CASES, one_case, 'the «…» menu opens with the focus inside, Escape closes it')


if __name__ == '__main__':
    main()
