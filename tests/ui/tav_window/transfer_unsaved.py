#!/usr/bin/python3
"""A file the host cannot save, in a real session between two real programs (host and operator on
screens of their own under openbox, through tav-signal), sent from the operator's toolbar through
its file dialog, with the host's download folder read-only (also at a large text) and on a full disk:

- the operator's transfer window never says «Отправлен»: it shows the host's reason, without the
  host's folder; the host's shows its own reason naming the folder, wrapped whole inside the window;
- both logs name the file and the reason;
- both journals count no file, and the file is nowhere on the host's disk.

    transfer_unsaved.py <tav> <tav-signal>

The pages' texts are read through the accessibility bus of each screen. The host's program runs
without the right to write to a folder it does not own (as an ordinary user does, also when the test
runs as root), or in a mount namespace of its own whose download folder is a full tmpfs."""
import contextlib
import os
import sys
import threading

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402
import transfer as sending  # noqa: E402

TRANSFER = 'Tavro — передача'
# ASCII: the name is typed into the file dialog.
NAME = 'note.txt'
# A failed item closes by itself 10 s after it showed: each side's texts are read meanwhile.
READ_ONLY = (lambda d: (['setpriv', '--inh-caps=-all', '--bounding-set=-dac_override,-dac_read_search,-fowner',
                          '--'] if os.geteuid() == 0 else []),
             lambda d: os.chmod(d, 0o555),
             lambda d: 'не удалось создать файл: нет прав на доступ к ' + d,
             'на том компьютере не удалось создать файл: нет прав доступа')
CASES = [
    ('a read-only download folder', {}) + READ_ONLY,
    ('a read-only download folder at a large text', {'GDK_DPI_SCALE': '1.5'}) + READ_ONLY,
    ('a full disk', {},
     lambda d: ['unshare', '--user', '--map-root-user', '--mount', 'sh', '-c',
                'mount -t tmpfs -o size=64k tav-full "$0" && (cat /dev/zero > "$0/filler" 2>/dev/null; true) && '
                'exec "$@"', d],
     lambda d: None,
     lambda d: 'не удалось записать в папку ' + d + ': на диске не осталось места',
     'на том компьютере не удалось записать файл: на диске не осталось места'),
]


def geometry(desk):
    """The transfer window's place and size, or None when it is not there (it may go at any time)."""
    w = desk.window(TRANSFER)
    try:
        return desk.geometry(w) if w else None
    except (AttributeError, ValueError):
        return None


def shows(desk, reason):
    """(reading, window geometry) once the transfer window names the file with `reason`, else None."""
    before = geometry(desk)
    if not before:
        return None
    # Only that window is read: all of the program's take too long on a busy machine.
    got = desk.elements(['name', 'sub'], window=TRANSFER)
    if not got or 'name' not in got or 'sub' not in got:
        return None
    # A block's text as read may end in the line break before the next one.
    if got['name']['text'].strip() != NAME or got['sub']['text'].strip() != reason:
        return None
    # The size once the text is there (the window grows for it), unless it went meanwhile.
    return got, geometry(desk) or before


def journal(desk):
    import json
    path = os.path.join(desk.data, 'journal.jsonl')
    if not os.path.exists(path):
        return []
    with open(path, encoding='utf-8') as f:
        return [json.loads(line) for line in f if line.strip()]


def one_case(desks, server, tav, n, what, scale, wrapper, prepare, host_reason, op_reason):
    failures = []
    host = desks.desk('host%d' % n, 1280, 720, a11y=True)
    downloads = os.path.join(host.dir, 'downloads')
    os.makedirs(downloads)
    prepare(downloads)
    host_id, code = host.start_tav(tav, server, ident='11122233%d' % n, env=dict(scale, TAV_DOWNLOADS=downloads),
                                   wrapper=wrapper(downloads))
    tav_desk.wait_for('the host to register', lambda: 'жду оператора' in host.output(), host.output)
    op = desks.desk('operator%d' % n, 1280, 800, a11y=True)
    tav_desk.folder_file_dialogs(op)
    op.start_tav(tav, server, ident='44455566%d' % n, env=scale)
    tav_desk.session(host, op, host_id, code)
    op.wait_window('Tavro — сеанс')
    path = os.path.join(op.dir, NAME)
    with open(path, 'w') as f:
        f.write('строка заметки\n' * 1500)

    # Each side's window is read as soon as it shows the outcome, both at once, watched from before
    # the file is sent: it closes by itself 10 s later.
    seen = {}
    expected = {'host': (host, host_reason(downloads)), 'operator': (op, op_reason)}

    def watch(side):
        desk, reason = expected[side]
        with contextlib.suppress(SystemExit):
            seen[side] = tav_desk.wait_for('the %s\'s transfer window to show why' % side,
                                           lambda: shows(desk, reason))
    watchers = [threading.Thread(target=watch, args=(side,), daemon=True) for side in expected]
    for t in watchers:
        t.start()
    sending.send_file(op, path)
    for t in watchers:
        t.join()
    if len(seen) < 2:
        return ['%s: the transfer windows never showed the reasons (seen: %s; last readings %s / %s)\n%s\n%s' % (
            what, sorted(seen), getattr(host, 'last_reading', ''), getattr(op, 'last_reading', ''), host.output()[-2000:], op.output()[-2000:])]
    shots = os.environ.get('TAV_UI_SHOTS')
    if shots:
        os.makedirs(shots, exist_ok=True)
        for side, desk in (('host', host), ('operator', op)):
            desk.screenshot(os.path.join(shots, 'transfer-unsaved-%d-%s.png' % (n, side)))
    if 'host' in seen:
        got, (x, y, w, h) = seen['host']
        bx, by, bw, bh = got['sub']['box']
        # Wrapped, not cut: two lines at least, all of them inside the window.
        if bh < 2 * 12 or by + bh > y + h or bx + bw > x + w:
            failures.append('%s: the host\'s reason is not shown whole: %s in a window at %s' % (
                what, got['sub']['box'], (x, y, w, h)))
    for desk, line in ((host, 'файл «%s» не сохранён: %s' % (NAME, host_reason(downloads))),
                       (op, 'передача: «%s» не принята: %s' % (NAME, op_reason))):
        if line not in desk.output():
            failures.append('%s: the log has no «%s»\n%s' % (what, line, desk.output()[-3000:]))
    if 'передача: «%s» передана' % NAME in op.output():
        failures.append('%s: the operator logged the file as sent' % what)

    # The session ends from the toolbar: both journals count no file.
    tav_desk.press_toolbar(op, 'off', 'the toolbar\'s «Отключить»')
    tav_desk.wait_for('both journals', lambda: journal(host) and journal(op),
                      lambda: host.output()[-2000:] + op.output()[-2000:])
    for side, desk, key in (('host', host, 'files_in'), ('operator', op, 'files_out')):
        record = journal(desk)[-1]
        if record.get(key, 0) != 0:
            failures.append('%s: the %s\'s journal counts a file: %s' % (what, side, record))
    # The folder as the host's program sees it (its own mount of the full disk).
    leftovers = [f for f in os.listdir('/proc/%d/root%s' % (host.tav.pid, downloads)) if f != 'filler']
    if leftovers:
        failures.append('%s: left in the download folder: %s' % (what, leftovers))
    return failures


def main():
    tav, signal = sys.argv[1], sys.argv[2]
    failures = []
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        for n, case in enumerate(CASES):
            failures += one_case(desks, server, tav, n, *case)
    if failures:
        raise SystemExit('\n'.join(failures))
    print('a file the host cannot save is not sent, and both sides say why')


if __name__ == '__main__':
    main()
