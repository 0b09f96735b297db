#!/usr/bin/python3
"""The host's transfer window covers none of the host's other windows' controls: two real programs
in a session (through tav-signal, openbox), the operator sends a file from the toolbar, and while
the host's «Получен» window is up the host's screen shows on top, as read from the X server's
stacking, the main window's own title bar buttons (minimise, maximise, close) and its journal,
theme and settings buttons, and the banner whole. At the usual text, at GDK_DPI_SCALE=1.5 on a
1280 x 800 screen, and at GDK_SCALE=2 with it on 2560 x 1600.

    transfer_place.py <tav> <tav-signal>"""
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402
from toolbar_place import buttons_under, frame_of, main_buttons, on_top_at, settled  # noqa: E402
from transfer import send_file  # noqa: E402

CASES = [
    ('the usual text on 1280 x 800', 1280, 800, 1, {}),
    ('GDK_DPI_SCALE=1.5 on 1280 x 800', 1280, 800, 1, {'GDK_DPI_SCALE': '1.5'}),
    ('GDK_SCALE=2 on 2560 x 1600', 2560, 1600, 2, {'GDK_SCALE': '2', 'GDK_DPI_SCALE': '1.5'}),
]
TRANSFER = 'Tavro — передача'


def one_case(tav, signal, what, width, height, scale, env):
    failures = []
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host = desks.desk('host', width, height, a11y=True)
        downloads = os.path.join(host.dir, 'downloads')
        os.makedirs(downloads)
        host_id, code = host.start_tav(tav, server, ident='111222333', env=dict(env, TAV_DOWNLOADS=downloads))
        tav_desk.wait_for('the host to register', lambda: 'жду оператора' in host.output(), host.output)
        op = desks.desk('operator', 1280, 800, a11y=True)
        tav_desk.folder_file_dialogs(op)
        op.start_tav(tav, server, ident='444555666')
        tav_desk.session(host, op, host_id, code)
        op.wait_window('Tavro — сеанс')
        main = host.wait_window('Tavro')
        banner = host.wait_window('Tavro — подключён')
        # A file large enough for the window to stay up while it is looked at.
        sent = os.path.join(op.dir, 'report.bin')
        with open(sent, 'wb') as f:
            f.write(os.urandom(1 << 20) * 16)
        send_file(op, sent)
        transfer = tav_desk.wait_for('the host\'s transfer window', lambda: host.window(TRANSFER),
                                     lambda: host.output()[-3000:] + op.output()[-3000:], 120)
        main_frame = frame_of(host, main)
        (fx, fy, fw, fh), (mx, my, mw, mh), got, banner_box = settled(
            host, [main_frame, int(main, 0), frame_of(host, transfer), frame_of(host, banner)])
        print(what, 'main window', (fx, fy, fw, fh), 'transfer window', got, 'banner', banner_box)
        title_y = (fy + my) // 2
        for x, part in [(fx + fw - 12, 'close'), (fx + fw - 30, 'maximise'), (fx + fw - 48, 'minimise')]:
            top = on_top_at(host, x, title_y)
            if top != main_frame:
                failures.append('%s: the main window\'s %s button at (%d, %d) lies under window %s'
                                % (what, part, x, title_y, top and hex(top)))
        failures += buttons_under(host, what, main_buttons(host), main_frame, scale)
        tx, ty, tw, th = got
        bx, by, bw, bh = banner_box
        if tx < bx + bw and bx < tx + tw and ty < by + bh and by < ty + th:
            failures.append('%s: the transfer window %s lies over the banner %s' % (what, got, banner_box))
        if not (0 <= tx and tx + tw <= width and 0 <= ty and ty + th <= height):
            failures.append('%s: the transfer window %s leaves the screen' % (what, got))
        shots = os.environ.get('TAV_UI_SHOTS')
        if shots:
            os.makedirs(shots, exist_ok=True)
            host.screenshot(os.path.join(shots, 'transfer-place-host-%dx%d-%s.png' % (
                width, height, env.get('GDK_DPI_SCALE', '1'))))
    return failures


def main():
    tav_desk.run_cases(CASES, one_case, 'the host\'s transfer window covers none of its other windows\' controls')


if __name__ == '__main__':
    main()
