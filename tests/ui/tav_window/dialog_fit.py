#!/usr/bin/python3
"""Our dialogs fit the screen.

- The request that decides who gets in: with an operator asking (two real programs through
  tav-signal, the host under openbox), «Отклонить» and «Разрешить» lie whole inside the request as it
  is drawn, inside the main window, whose frame lies inside the screen, at the usual text, at
  GDK_DPI_SCALE=1.5 and at GDK_SCALE=2, on the small screens these are used on; and the screen shows
  «Разрешить»'s whole face.
- At large text (GDK_DPI_SCALE=1.5) on a 1280 x 800 screen, under openbox and with no window
  manager, the file dialog that «Сохранить отчёт для поддержки» in the journal view opens lies whole
  inside the screen's work area, its frame included, and has its own title. It opens in a folder of
  the user's, not in the one the program was started from: Enter saves the report in the documents
  folder of the desktop's user folders, or in the home folder when there is none.

    dialog_fit.py <tav> <tav-signal>

The request's parts are read the way a screen reader reads them, through the accessibility bus
(boxes in logical pixels, half the screen's at GDK_SCALE=2)."""
import json
import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402
from large_text import lime_band  # noqa: E402

WIDTH, HEIGHT = 1280, 800
TITLE = 'Сохранить отчёт для поддержки'
# The request: what, the screen, the scale of logical pixels, the programs' environment.
REQUESTS = [
    ('the usual text on 1280 x 720', 1280, 720, 1, {}),
    ('GDK_DPI_SCALE=1.5 on 1280 x 720', 1280, 720, 1, {'GDK_DPI_SCALE': '1.5'}),
    ('GDK_DPI_SCALE=1.5 on 1366 x 768', 1366, 768, 1, {'GDK_DPI_SCALE': '1.5'}),
    ('GDK_SCALE=2 on 2560 x 1440', 2560, 1440, 2, {'GDK_SCALE': '2'}),
    ('GDK_SCALE=2 and GDK_DPI_SCALE=1.5 on 2560 x 1440', 2560, 1440, 2, {'GDK_SCALE': '2', 'GDK_DPI_SCALE': '1.5'}),
]
ANSWERS = ['allow-btn', 'deny-btn']


def press(desk, element):
    """Clicks a page element found through the accessibility bus."""
    got = tav_desk.wait_for('«%s»' % element, lambda: (lambda g: g and g.get(element) and g[element]['box'][2] > 0
                                                        and g[element])(desk.elements([element])),
                            lambda: desk.last_reading)
    x, y, w, h = got['box']
    desk.x('mousemove', '--sync', str(x + w // 2), str(y + h // 2), 'click', '1')


def outer_box(desk, window):
    """(x, y, width, height) of a window on the screen with the frame a window manager gave it."""
    x, y, w, h = desk.rect(window)
    extents = subprocess.run(['xprop', '-id', window, '_NET_FRAME_EXTENTS'], env=desk.env, capture_output=True,
                             text=True).stdout
    m = re.search(r'= (\d+), (\d+), (\d+), (\d+)', extents)
    left, right, top, bottom = (int(v) for v in m.groups()) if m else (0, 0, 0, 0)
    return x - left, y - top, w + left + right, h + top + bottom


def inside(inner, outer, slack=1):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return w > 0 and h > 0 and x >= ox - slack and y >= oy - slack and x + w <= ox + ow + slack and y + h <= oy + oh + slack


def request_fits(tav, signal, what, width, height, scale, env):
    """An operator asks; the host's request shows both answers whole. Its failures."""
    failures = []
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host, host_id, code = tav_desk.registered_host(desks, tav, server, width, height, env=env, a11y=True)
        op = desks.desk('operator', 1280, 800, a11y=True)
        op.start_tav(tav, server, ident='444555666', env={'USER': 'Александра Константинова'})
        tav_desk.type_connect(op, op.wait_window('Tavro'), host_id, code)
        op.x('key', 'Return')
        tav_desk.wait_for('the host to see the request', lambda: 'оператор без пропуска' in host.output(),
                          lambda: host.output()[-3000:] + op.output()[-3000:])
        main = host.wait_window('Tavro')
        last = [None]

        def settled():
            # The window takes the request's height once the page has it: read until two readings
            # in a row find the window and the request where they were.
            before = outer_box(host, main), host.rect(main)
            got = host.elements(['incoming-dialog'] + ANSWERS, window='Tavro')
            if not got or any(k not in got for k in ['incoming-dialog'] + ANSWERS):
                last[0] = None
                return None
            now = (before, {k: got[k]['box'] for k in got})
            same, last[0] = now == last[0] and now[0] == (outer_box(host, main), host.rect(main)), now
            return same and now
        (frame, window), boxes = tav_desk.wait_for(what + ': the request in its place', settled,
                                                   lambda: host.last_reading)
        boxes = {k: [v * scale for v in b] for k, b in boxes.items()}
        print(what, 'window', window, 'frame', frame, json.dumps(boxes))
        if not inside(frame, (0, 0, width, height), 0):
            failures.append('%s: the main window %s leaves the %d x %d screen' % (what, frame, width, height))
        for k in ANSWERS:
            if not inside(boxes[k], boxes['incoming-dialog']) or not inside(boxes[k], window):
                failures.append('%s: %s %s is cut: the request %s, the window %s' % (
                    what, k, boxes[k], boxes['incoming-dialog'], window))
        # The screen shows «Разрешить»'s face whole: its lime as tall as the button.
        band = lime_band(host, main)
        allow = boxes['allow-btn']
        if not band or abs(band[3] - allow[3]) > 2 * scale:
            failures.append('%s: the screen shows «Разрешить» %s as a lime band %s' % (what, allow, band))
        shots = os.environ.get('TAV_UI_SHOTS')
        if shots:
            os.makedirs(shots, exist_ok=True)
            host.screenshot(os.path.join(shots, 'request-%dx%d-%s-%s.png' % (
                width, height, env.get('GDK_SCALE', '1'), env.get('GDK_DPI_SCALE', '1'))))
    return failures


def main():
    tav, signal = sys.argv[1], sys.argv[2]
    failures = []
    for case in REQUESTS:
        failures += request_fits(tav, signal, *case)
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        # The window manager or none, and whether the user's folders name a documents folder.
        for wm, documents in [(True, True), (False, False)]:
            where = 'under openbox' if wm else 'without a window manager'
            desk = desks.desk('wm' if wm else 'bare', WIDTH, HEIGHT, wm=wm, a11y=True)
            home = desk.env['HOME']
            expected = os.path.join(home, 'Документы') if documents else home
            if documents:
                os.makedirs(expected)
                os.makedirs(desk.env['XDG_CONFIG_HOME'], exist_ok=True)
                with open(os.path.join(desk.env['XDG_CONFIG_HOME'], 'user-dirs.dirs'), 'w') as f:
                    f.write('XDG_DOCUMENTS_DIR="$HOME/Документы"\n')
            started_in = os.path.join(desk.dir, 'started-here')
            os.makedirs(started_in)
            desk.start_tav(tav, server, ident='111222333', env={'GDK_DPI_SCALE': '1.5'}, cwd=started_in)
            desk.wait_window('Tavro')
            press(desk, 'journal-btn')
            press(desk, 'report-btn')
            dialog = desk.wait_window(TITLE)

            def settled():
                # The dialog takes its size and place in a few steps: read until two readings agree.
                first = outer_box(desk, dialog)
                time.sleep(0.5)
                return first == outer_box(desk, dialog) and first
            box = tav_desk.wait_for('the dialog to settle', settled)
            x, y, w, h = box
            print(where, 'dialog', box)
            if x < 0 or y < 0 or x + w > WIDTH or y + h > HEIGHT:
                failures.append('%s: the file dialog %s leaves the %d x %d screen' % (where, box, WIDTH, HEIGHT))
            # Enter takes the proposed name in the folder the dialog shows.
            desk.x('windowactivate' if wm else 'windowfocus', '--sync', dialog)
            desk.x('key', 'Return')
            tav_desk.wait_for('the dialog to close', lambda: not desk.window(TITLE))
            report = os.path.join(expected, 'Отчёт Tavro.txt')
            try:
                tav_desk.wait_for('the report in ' + expected, lambda: os.path.isfile(report))
            except SystemExit:
                failures.append('%s: the report is not in %s; the folder it was started from holds %s' % (
                    where, expected, os.listdir(started_in)))
    if failures:
        raise SystemExit('\n'.join(failures))
    print('the request\'s answers and the file dialog fit the screen')


if __name__ == '__main__':
    main()
