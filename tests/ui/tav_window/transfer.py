#!/usr/bin/python3
"""The operator's transfer window in a real session between two real programs (host and operator on
screens of their own under openbox, through tav-signal), files sent from the toolbar's «Отправить
файл» through its file dialog:

- with the viewer in full screen, a large file reaches the host, and the transfer window, shown
  meanwhile, goes away by itself while the viewer stays in full screen;
- once the host's user has switched «Файлы» off in the banner, a file sent is refused, and the
  transfer window shows it: the file's name and the reason in its text, the danger colour of a
  failed item on the screen. The file's name carries a tag character and a right-to-left override
  (it reads «счётexe.png» where it is drawn raw): the sender's window and both programs' logs name
  it by the one safe form, the marks made "_".

    transfer.py <tav> <tav-signal>

The pages' elements are read the way a screen reader reads them, through the accessibility bus of
each screen: their texts, states and boxes on the screen."""
import contextlib
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

WIDTH, HEIGHT = 1280, 800
BIG = 64 * 1024 * 1024
TRANSFER = 'Tavro — передача'
FILE_DIALOG = 'Выберите файлы для отправки'
VIEWER = 'Tavro — 111 222 333'
# The border of a failed item (the danger colour, light theme).
DANGER = 0xC73A3A
REFUSED = 'передача файлов выключена на том компьютере'
# A name whose marks reorder what is drawn, and its safe form.
MARKED = 'счёт\U000e0041\u202egnp.exe'
SAFE = 'счёт__gnp.exe'
# The transfer window closes by itself 6 s after a file has gone (15 s after one has come); this
# only ends a hang.
GONE_BOUND = 90


def element(desk, ids, what, want=lambda e: True):
    """The elements once they are all read and `want` holds for them."""
    def found():
        got = desk.elements(ids)
        return got and all(k in got and got[k]['box'][2] > 0 for k in ids) and want(got) and got
    return tav_desk.wait_for(what, found, lambda: desk.last_reading + '\n' + desk.output()[-3000:])


def send_file(op, path=None, every=()):
    """«Отправить файл» in the toolbar, the path typed into its file dialog's location, Enter; or
    the files named in `every`, all those of the folder the dialog opens in, chosen there with
    Ctrl+A in its list and sent at once."""
    tav_desk.press_toolbar(op, 'file', 'the toolbar\'s «Отправить файл»')
    # Found by its own title: any other window coming up meanwhile would take the typed path.
    d = tav_desk.wait_for('the file dialog', lambda: op.window(FILE_DIALOG), op.output)
    op.x('windowactivate', '--sync', d)
    if every:
        # The dialog reads its folder in the background: they are chosen once its list shows them
        # chosen.
        seen = [None]

        def chosen():
            op.x('key', 'ctrl+a')
            seen[0] = op.selected()
            return set(every) <= set(seen[0] or [])
        tav_desk.wait_for('the files chosen in the dialog', chosen,
                          lambda: 'chosen: %s\n%s' % (seen[0], op.output()[-3000:]), step=0.5)
    else:
        op.x('key', 'ctrl+l')
        op.x('type', '--delay', '20', path)
    # Enter opens the typed path or the chosen files; pressed again, as a person would, when the
    # dialog was still busy with the folder it shows and stays.
    pressed = [0.0]

    def closed():
        if d not in op.x('search', '--onlyvisible', '--name', '.').split():
            return True
        if time.monotonic() - pressed[0] > 10:
            op.x('key', 'Return')
            pressed[0] = time.monotonic()
        return False
    tav_desk.wait_for('the file dialog to close', closed, op.output)


def full_screen(op):
    # A window search made while another window goes can fail (xdotool meets the window destroyed
    # under it): the viewer is looked for until a search finds it.
    viewer = tav_desk.wait_for('the viewer', lambda: op.window(VIEWER), op.output)
    return op.geometry(viewer) == (0, 0, WIDTH, HEIGHT)


def main():
    tav, signal = sys.argv[1], sys.argv[2]
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host = desks.desk('host', 1280, 720, a11y=True)
        downloads = os.path.join(host.dir, 'downloads')
        os.makedirs(downloads)
        host_id, code = host.start_tav(tav, server, ident='111222333', env={'TAV_DOWNLOADS': downloads})
        tav_desk.wait_for('the host to register', lambda: 'жду оператора' in host.output(), host.output)
        op = desks.desk('operator', WIDTH, HEIGHT, a11y=True)
        tav_desk.folder_file_dialogs(op)
        # The operator's documents, where its file dialogs open, hold the file with the marked name.
        documents = os.path.join(op.env['HOME'], 'Документы')
        os.makedirs(documents)
        with open(os.path.join(op.env['XDG_CONFIG_HOME'], 'user-dirs.dirs'), 'w') as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Документы"\n')
        with open(os.path.join(documents, MARKED), 'w') as f:
            f.write('не для этого компьютера\n')
        op.start_tav(tav, server, ident='444555666')
        tav_desk.session(host, op, host_id, code)
        op.wait_window(VIEWER)
        op.wait_window('Tavro — сеанс')
        files = os.path.join(op.dir, 'files')
        os.makedirs(files)
        failures = []

        # A large file from the full-screen viewer: the transfer window goes away by itself.
        big = os.path.join(files, 'big.bin')
        with open(big, 'wb') as f:
            f.write(os.urandom(1 << 20) * (BIG >> 20))
        tav_desk.press_toolbar(op, 'full', 'the toolbar\'s «Весь экран»')
        tav_desk.wait_for('the viewer in full screen', lambda: full_screen(op), op.output)
        send_file(op, big)
        arrived = os.path.join(downloads, 'big.bin')
        seen = [False]

        def window_seen():
            seen[0] = seen[0] or bool(op.window(TRANSFER))
            return seen[0]

        def received():
            window_seen()
            return os.path.exists(arrived) and os.path.getsize(arrived) == BIG
        tav_desk.wait_for('the host to have the whole file', received, lambda: host.output()[-3000:])
        at = time.monotonic()
        tav_desk.wait_for('the operator\'s transfer window', window_seen, lambda: op.output()[-3000:])
        try:
            tav_desk.wait_for('the transfer window to go', lambda: not op.window(TRANSFER), bound=GONE_BOUND)
            print('the transfer window went %.1f s after the file had arrived' % (time.monotonic() - at))
        except SystemExit:
            failures.append('the transfer window still shows %d s after the file arrived' % GONE_BOUND)
        if not full_screen(op):
            viewer = op.window(VIEWER)
            failures.append('the viewer left full screen meanwhile: %s at %s\n%s' % (
                viewer or 'no viewer', op.geometry(viewer) if viewer else '-', op.output()[-3000:]))
        tav_desk.press_toolbar(op, 'full', 'the toolbar\'s «Обычное окно»')
        tav_desk.wait_for('the viewer as a window', lambda: not full_screen(op), op.output)

        # «Файлы» off on the host: a file sent is refused, and the operator sees why.
        host.press(host.wait_window('Tavro — подключён'), 'r-files', 'the banner\'s «Файлы»',
                   ready=lambda got, rect: got['r-files']['checked'])
        element(host, ['r-files'], 'the banner\'s «Файлы» off', lambda e: not e['r-files']['checked'])
        send_file(op, every=[MARKED])
        # It closes by itself 10 s after a failure: what it shows is looked at meanwhile, its text
        # through the accessibility bus and its colour on the screen, each as soon as it shows.
        transfer = op.wait_window(TRANSFER)
        seen = {}

        def looked_at():
            if not op.window(TRANSFER):
                return True
            with contextlib.suppress(AttributeError):  # the window went meanwhile
                if 'colour' not in seen and op.colour_box(transfer, DANGER, wide=100):
                    seen['colour'] = time.monotonic()
            if 'text' not in seen:
                got = op.elements(['name', 'sub'], window=TRANSFER)
                if got and 'name' in got and 'sub' in got:
                    seen['last'] = got
                    # A block's text as read may end in the line break before the next one.
                    if got['name']['text'].strip() == SAFE and got['sub']['text'].strip() == REFUSED:
                        seen['text'] = time.monotonic()
            return 'colour' in seen and 'text' in seen
        tav_desk.wait_for('the transfer window to show the refusal', looked_at, lambda: op.last_reading)
        if 'text' not in seen:
            failures.append('the transfer window never named the refused file and why: %s' % seen.get('last'))
        if 'colour' not in seen:
            failures.append('the transfer window never showed the failed item\'s colour')
        if any('gnp' in name for name in os.listdir(downloads)):
            failures.append('the host took the file with «Файлы» off: %s' % os.listdir(downloads))
        # Both logs name the file by its safe form, and neither keeps its marks.
        for who, desk in [('operator', op), ('host', host)]:
            log = desk.output()
            if '«%s»' % SAFE not in log or '\u202e' in log or '\U000e0041' in log:
                failures.append('the %s\'s log does not name «%s» by its safe form:\n%s' % (
                    who, SAFE, '\n'.join(line for line in log.splitlines() if 'gnp' in line)))
        if failures:
            raise SystemExit('\n'.join(failures))
        print('the transfer window shows what happened to each file')


if __name__ == '__main__':
    main()
