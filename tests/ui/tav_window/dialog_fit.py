#!/usr/bin/python3
"""Our dialogs fit the screen: at large text (GDK_DPI_SCALE=1.5) on a 1280 x 800 screen, under openbox
and with no window manager, the file dialog that «Сохранить отчёт для поддержки» in the journal view
opens lies whole inside the screen's work area, its frame included, and has its own title. It opens
in a folder of the user's, not in the one the program was started from: Enter saves the report in
the documents folder of the desktop's user folders, or in the home folder when there is none.

    dialog_fit.py <tav> <tav-signal>"""
import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

WIDTH, HEIGHT = 1280, 800
TITLE = 'Сохранить отчёт для поддержки'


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


def main():
    tav, signal = sys.argv[1], sys.argv[2]
    failures = []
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
    print('the file dialog fits the screen with and without a window manager')


if __name__ == '__main__':
    main()
