#!/usr/bin/python3
"""The host's transfer window covers none of the main window's controls: two real programs in a
session (through tav-signal), the operator sends three files at once from the toolbar, and while the
host's transfer window is up the host's screen shows on top, as read from the X server's stacking,
the main window's own title bar buttons (minimise, maximise, close) and its journal, theme and
settings buttons, and the banner whole, with the transfer window above it; where the screen has room
beside the main window the transfer window lies clear of all of it. The main window in its usual
place, and moved into the screen's bottom right corner with its top low on the screen, under openbox
and with no window manager, at the usual text, at GDK_DPI_SCALE=1.5 on a 1280 x 800 screen, and at
GDK_SCALE=2 with it on 2560 x 1600. The window names the last file with the count of those received,
its line whole inside it.

    transfer_place.py <tav> <tav-signal> openbox|none place|corner"""
import os
import sys
import threading

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402
from toolbar_place import frame_of, main_buttons, on_top_at, until_none  # noqa: E402
from transfer import send_file  # noqa: E402

USUAL = ('the usual text on 1280 x 800', 1280, 800, 1, {})
LARGE = ('GDK_DPI_SCALE=1.5 on 1280 x 800', 1280, 800, 1, {'GDK_DPI_SCALE': '1.5'})
DOUBLE = ('GDK_SCALE=2 on 2560 x 1600', 2560, 1600, 2, {'GDK_SCALE': '2', 'GDK_DPI_SCALE': '1.5'})
# Window manager, where the main window is, the text and screen, and whether the screen has room for
# the transfer window clear of all of the main window (at 1.5 times the text the main window takes
# the whole screen).
CASES = [
    ('openbox', 'place', True) + USUAL,
    ('openbox', 'place', False) + DOUBLE,
    ('openbox', 'corner', True) + USUAL,
    ('openbox', 'corner', True) + LARGE,
    ('openbox', 'corner', True) + DOUBLE,
    ('none', 'corner', True) + USUAL,
    ('none', 'corner', True) + LARGE,
    ('none', 'corner', True) + DOUBLE,
]
WHERE = {'place': 'in its place', 'corner': 'in the corner'}
TRANSFER = 'Tavro — передача'
# How far above the banner a person left the main window's top, in the page's pixels: its title
# bar and its header's buttons lie where the transfer window goes, above the banner.
LOW = 86
FILES = ['first.bin', 'second.bin', 'third.bin']


def shown(reading):
    """What a reading of the transfer window shows, in short: its file and its line (a running
    file's figures left out), '(no transfer window)' when it read none, '(no reading)' when the
    reading failed."""
    if reading is None:
        return '(no reading)'
    if 'name' not in reading or 'sub' not in reading:
        return '(no transfer window)'
    # A block's text as read may end in the line break before the next one.
    sub = ' '.join(reading['sub']['text'].split())
    return '%s: %s' % (reading['name']['text'].strip(), 'Получаю…' if sub.startswith('Получаю') else sub)


def line_whole(sub, zoom):
    """Whether the box of the transfer window's second line holds its text whole: the text in the
    pages' default font (DejaVu Sans, 12 px, lines 1.3 times that), wrapped at the box's width,
    is no wider than the box, and the box holds its lines."""
    import gi
    gi.require_version('Pango', '1.0')
    gi.require_version('PangoCairo', '1.0')
    from gi.repository import Pango, PangoCairo
    x, y, w, h = (v / zoom for v in sub['box'])
    lay = Pango.Layout.new(PangoCairo.FontMap.get_default().create_context())
    font = Pango.FontDescription.from_string('DejaVu Sans')
    font.set_absolute_size(12 * Pango.SCALE)
    lay.set_font_description(font)
    lay.set_width(int(w * Pango.SCALE))
    lay.set_wrap(Pango.WrapMode.WORD_CHAR)
    lay.set_text(' '.join(sub['text'].split()), -1)
    return w > 0 and lay.get_extents()[1].width / Pango.SCALE <= w + 0.5 and h + 1 >= lay.get_line_count() * 12 * 1.3


def watch_count(host, scale, zoom, seen):
    """Once the host has all three files, the transfer window names the last with their count,
    read whole inside the window, and closes by itself 15 s later, whatever the test is doing then:
    watched from the moment the files are sent, beside the placement checks. It is read once the
    host's log has the third file (the readings stay out of the way before that, when they could
    not see the count) and until it shows the count. seen['got'] is the reading that saw it, with
    seen['whole'] whether its second line lies whole inside the window; seen['failure'] what went
    wrong, with what the window showed meanwhile."""
    trace = []

    def counted():
        window = host.window(TRANSFER)
        before = window and host.rect(int(window, 0))
        got = host.elements(['name', 'sub'], window=TRANSFER)
        now = shown(got)
        if not trace or trace[-1] != now:
            trace.append(now)
        if not now.endswith(': Получено файлов: 3') or not before or host.rect(int(window, 0)) != before:
            return None
        x, y, w, h = before
        bx, by, bw, bh = (v * scale for v in got['sub']['box'])
        seen['whole'] = line_whole(got['sub'], zoom) and x <= bx and bx + bw <= x + w and y <= by and by + bh <= y + h
        return got
    try:
        tav_desk.wait_for('the host to receive three files', lambda: host.output().count('файл: получен «') >= 3,
                          lambda: host.output()[-3000:])
        seen['got'] = tav_desk.wait_for('the host\'s transfer window to count three files', counted,
                                        lambda: 'it showed: %s\n%s\n%s' % (
                                            ' → '.join(trace), host.last_reading, host.output()[-3000:]))
    except SystemExit as e:
        seen['failure'] = str(e)


def in_proportion(desk, window, width, height):
    """Whether a window has the proportions of a width x height picture (to a pixel)."""
    box = desk.rect(window)
    return box is not None and abs(box[2] * height - box[3] * width) <= max(width, height)


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def one_case(tav, signal, wm, where, room, text, width, height, scale, env):
    what = '%s, the main window %s, %s' % ('openbox' if wm == 'openbox' else 'no window manager', WHERE[where], text)
    failures = []
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host = desks.desk('host', width, height, wm=wm == 'openbox', a11y=True)
        downloads = os.path.join(host.dir, 'downloads')
        os.makedirs(downloads)
        host_id, code = host.start_tav(tav, server, ident='111222333', env=dict(env, TAV_DOWNLOADS=downloads))
        tav_desk.wait_for('the host to register', lambda: 'жду оператора' in host.output(), host.output)
        op = desks.desk('operator', 1280, 800, a11y=True)
        tav_desk.folder_file_dialogs(op)
        # The operator's documents, where its file dialogs open, hold the files it sends.
        documents = os.path.join(op.env['HOME'], 'Документы')
        os.makedirs(documents)
        with open(os.path.join(op.env['XDG_CONFIG_HOME'], 'user-dirs.dirs'), 'w') as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Документы"\n')
        for name in FILES:
            # Large enough for the window to stay up while its place is looked at: it goes by
            # itself only 15 s after the last has come, and the files take longer to come on a
            # machine too busy to look quickly.
            with open(os.path.join(documents, name), 'wb') as f:
                f.write(os.urandom(1 << 20) * 8)
        op.start_tav(tav, server, ident='444555666')
        tav_desk.session(host, op, host_id, code)
        op.wait_window('Tavro — сеанс')
        # The viewer takes the picture's size once the host's first picture has come, on a busy
        # machine seconds after the toolbar shows, and the toolbar moves with it: the files are
        # sent once the viewer shows the host's screen, where «Отправить файл» stays.
        viewer = int(op.wait_window('Tavro — 111 222 333'), 0)
        tav_desk.wait_for('the viewer to show the host\'s screen', lambda: in_proportion(op, viewer, width, height))
        main = host.wait_window('Tavro')
        banner = host.wait_window('Tavro — подключён')
        main_frame = frame_of(host, main)
        zoom = float(env.get('GDK_DPI_SCALE', '1'))
        # The header buttons where the page has them, from the window's top left corner (the page
        # stays as it is when the window moves).
        mx, my = host.rect(int(main, 0))[:2]
        inside = {name: (e['box'][0] * scale - mx, e['box'][1] * scale - my, e['box'][2] * scale, e['box'][3] * scale)
                  for name, e in main_buttons(host).items()}
        if where == 'corner':
            fx, fy, fw, fh = host.rect(main_frame)
            top = host.rect(frame_of(host, banner))[1] - round(LOW * zoom * scale)
            # Its right edge at the screen's, its top low: under openbox the window manager moves its
            # frame there as asked, as when a person drags it.
            host.x('windowmove', main, str(width - fw), str(top))
            tav_desk.wait_for('the main window in the corner', lambda: host.rect(main_frame)[1] > height // 2)

        send_file(op, every=FILES)
        count = {}
        watcher = threading.Thread(target=watch_count, args=(host, scale, zoom, count), daemon=True)
        watcher.start()
        transfer = tav_desk.wait_for('the host\'s transfer window', lambda: host.window(TRANSFER),
                                     lambda: host.output()[-3000:] + op.output()[-3000:])
        transfer_frame = frame_of(host, transfer)

        def check():
            boxes = [host.rect(w) for w in (main_frame, int(main, 0), transfer_frame, frame_of(host, banner))]
            if None in boxes:
                return ['%s: a window went before the transfer window was seen in its place: %s' % (what, boxes)]
            (fx, fy, fw, fh), (mx, my, _, _), got, banner_box = boxes
            wrong = []
            points = [(mx + x + w // 2, my + y + h // 2, name) for name, (x, y, w, h) in inside.items()]
            if wm == 'openbox':
                title_y = (fy + my) // 2
                points += [(fx + fw - 12, title_y, 'close'), (fx + fw - 30, title_y, 'maximise'),
                           (fx + fw - 48, title_y, 'minimise')]
            for x, y, part in points:
                top = on_top_at(host, x, y)
                if top != main_frame:
                    wrong.append('%s: the main window\'s %s at (%d, %d) lies under window %s'
                                 % (what, part, x, y, top and hex(top)))
            tx, ty, tw, th = got
            if room and overlap(got, (fx, fy, fw, fh)):
                wrong.append('%s: the transfer window %s lies over the main window %s' % (what, got, (fx, fy, fw, fh)))
            if overlap(got, banner_box) or ty + th > banner_box[1]:
                wrong.append('%s: the transfer window %s is not above the banner %s' % (what, got, banner_box))
            if not (0 <= tx and tx + tw <= width and 0 <= ty and ty + th <= height):
                wrong.append('%s: the transfer window %s leaves the screen' % (what, got))
            if not wrong:
                print(what, 'main window', (fx, fy, fw, fh), 'transfer window', got, 'banner', banner_box)
            return wrong
        failures += until_none(check)
        shots = os.environ.get('TAV_UI_SHOTS')
        if shots:
            os.makedirs(shots, exist_ok=True)
            host.screenshot(os.path.join(shots, 'transfer-place-host-%s-%s-%dx%d-%s.png' % (
                wm, where, width, height, env.get('GDK_DPI_SCALE', '1'))))

        watcher.join()
        if 'failure' in count:
            failures.append('%s: %s' % (what, count['failure']))
        elif count['got']['name']['text'].strip() not in FILES:
            failures.append('%s: the transfer window names «%s», none of the files' % (
                what, count['got']['name']['text']))
        elif not count['whole']:
            failures.append('%s: the transfer window cuts its line «%s» %s' % (
                what, count['got']['sub']['text'], count['got']['sub']['box']))
    return failures


def main():
    # The table's rows of one window manager and one place of the main window: each run in a test
    # of its own, whose time stays well within its bound on a busy machine.
    wm, where = sys.argv[3:5]
    tav_desk.run_cases([c for c in CASES if c[:2] == (wm, where)], one_case,
                       'the host\'s transfer window covers none of the main window\'s controls (%s, %s)' % (wm, where))


if __name__ == '__main__':
    main()
