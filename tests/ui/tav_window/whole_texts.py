#!/usr/bin/python3
"""Texts that say who is connected and what happens read whole in the real windows, at the usual
text, GDK_DPI_SCALE=1.5 and GDK_SCALE=2, the host on a 1920 x 1080 screen and the operator on a
laptop's (two real programs in a session through tav-signal, openbox): the host's banner
shows «Подключён:» with the operator's whole name; once the host is gone the operator's toolbar
shows «Связь прервалась, подключаюсь заново…» whole; and the operator's journal, longer than its
list, keeps every line clear of the list's scroll bar.

    whole_texts.py <tav> <tav-signal>

The elements' boxes and texts are read the way a screen reader reads them, through the
accessibility bus (in logical pixels); a line of the banner or the toolbar reads whole when its box
holds its text as the pages' font lays it out, a journal line when its characters lie clear of the
width the web view gives a list's scroll bar under the pointer."""
import json
import os
import signal as signals
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

LONG = 'Александра Константинова'
CASES = [
    # what, the scale of logical pixels, the pages' zoom in them, the environment of both programs,
    # the operator's user name, the operator's screen: a laptop's, where the viewer leaves the
    # toolbar less room than the host's screen has (at GDK_SCALE=2 one of as many logical pixels)
    ('usual text', 1, 1, {}, LONG, (1280, 800)),
    ('GDK_DPI_SCALE=1.5', 1, 1.5, {'GDK_DPI_SCALE': '1.5'}, LONG, (1280, 800)),
    ('GDK_SCALE=2', 2, 1, {'GDK_SCALE': '2'}, 'vm', (2560, 1600)),
]
WIDTH, HEIGHT = 1920, 1080  # the host's screen
NOTICE = 'Связь прервалась, подключаюсь заново…'
# The widest the web view draws a list's scroll bar (under the pointer), in logical pixels.
SCROLL_BAR = 14
# Sessions to other computers that the operator's journal holds before this one: more than its list
# shows at once.
EARLIER = 14


def inside(inner, outer, slack=1):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return x >= ox - slack and y >= oy - slack and x + w <= ox + ow + slack and y + h <= oy + oh + slack


def layout(text, size, bold=False, width=None):
    """A text in the pages' default font (DejaVu Sans) at `size` px, wrapped at spaces within `width`
    px when given: (its width, its lines, its height)."""
    import gi
    gi.require_version('Pango', '1.0')
    gi.require_version('PangoCairo', '1.0')
    from gi.repository import Pango, PangoCairo
    lay = Pango.Layout.new(PangoCairo.FontMap.get_default().create_context())
    font = Pango.FontDescription.from_string('DejaVu Sans Bold' if bold else 'DejaVu Sans')
    font.set_absolute_size(size * Pango.SCALE)
    lay.set_font_description(font)
    if width:
        lay.set_width(int(width * Pango.SCALE))
        lay.set_wrap(Pango.WrapMode.WORD)
    lay.set_text(text, -1)
    ink = lay.get_extents()[1]
    return ink.width / Pango.SCALE, lay.get_line_count(), ink.height / Pango.SCALE


def text_width(text, bold):
    """The width of a text at 13.5 px, as the banner's peer line sets it."""
    return layout(text, 13.5, bold)[0]


def state_whole(element, zoom):
    """Whether the toolbar's state text (12.5 px, on one line or two at 1.25 times its size) shows
    whole in its box: one line as wide as the text, or two lines that the box holds."""
    x, y, w, h = (v / zoom for v in element['box'])
    width, lines, _ = layout(element['text'], 12.5, width=w)
    return w > 0 and (lines == 1 or (lines == 2 and h + 1 >= 2 * 12.5 * 1.25)) and width <= w + 0.5


def seed_journal(data):
    # Earlier sessions, each to a computer with a name as long as a host name may be (63 characters,
    # no space to break at): it fills the journal's line to its very end.
    with open(os.path.join(data, 'journal.jsonl'), 'w', encoding='utf-8') as f:
        for i in range(EARLIER):
            f.write(json.dumps({'at': 1765000000 + 3600 * i, 'dir': 'out', 'peer': '',
                                'device': 'Константин · %s%03d · Linux' % ('GLAVNAYABUHGALTERIYA' * 3, i),
                                'id': '777888%03d' % i, 'took': '12 мин 5 с', 'result': 'Сеанс завершён',
                                'files_in': 3, 'files_out': 1}, ensure_ascii=False) + '\n')


def one_case(tav, signal, what, scale, zoom, env, name, screen):
    failures = []

    def read(desk, ids, ready=lambda got: True):
        shown = [None]

        def reading():
            got = desk.elements(ids)
            shown[0] = got
            return got and all(i in got for i in ids) and ready(got) and got
        try:
            return tav_desk.wait_for(what + ': ' + ', '.join(ids), reading, lambda: desk.last_reading)
        except SystemExit:
            return shown[0]

    def logical(box):
        return [v / scale for v in box]

    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host, host_id, code = tav_desk.registered_host(desks, tav, server, WIDTH, HEIGHT, env=env, a11y=True)
        op = desks.desk('operator', *screen, a11y=True)
        seed_journal(op.data)
        op.start_tav(tav, server, ident='444555666', env=dict(env, USER=name))
        tav_desk.session(host, op, host_id, code)

        # The banner names the operator in full, within its window and the screen.
        banner = host.wait_window('Tavro — подключён')
        # (The characters of a line with a name in bold have no place the bus tells: the line is
        # as wide as its text in the pages' font.)
        needed = int(zoom * (text_width('Подключён: ', False) + text_width(name, True)))
        got = read(host, ['who'], lambda g: g['who']['text'].endswith(name) and g['who']['box'][2] >= needed)
        window = logical(host.geometry(banner))
        print(what, 'banner', window, 'needs', needed, got)
        if not got or not got['who']['text'].endswith(name) or got['who']['box'][2] < needed:
            failures.append('%s: the banner cuts «Подключён: %s» (%d px): %s' % (what, name, needed, got and got.get('who')))
        elif not inside(got['who']['box'], window) or not inside(window, logical((0, 0, WIDTH, HEIGHT))):
            failures.append('%s: «Подключён: %s» %s leaves the banner %s or the screen' % (
                what, name, got['who']['box'], window))

        # The host is gone: the operator's toolbar says so in full.
        op.wait_window('Tavro — сеанс')
        host.tav.send_signal(signals.SIGKILL)
        got = read(op, ['state'], lambda g: g['state']['text'] == NOTICE and state_whole(g['state'], zoom))
        shown = op.window('Tavro — сеанс')
        window = logical(op.geometry(shown)) if shown else [0, 0, 0, 0]
        print(what, 'toolbar', window, got)
        if not got or got['state']['text'] != NOTICE or not state_whole(got['state'], zoom):
            failures.append('%s: the toolbar cuts «%s»: %s' % (what, NOTICE, got and got.get('state')))
        elif not inside(got['state']['box'], window):
            failures.append('%s: the toolbar\'s state %s leaves its window %s' % (what, got['state']['box'], window))

        # The journal, opened in the main window, keeps its lines clear of the scroll bar.
        main = op.wait_window('Tavro')
        op.x('windowactivate', '--sync', main)
        button = read(op, ['journal-btn'])['journal-btn']['box']
        op.x('mousemove', '--sync', str(int((button[0] + button[2] / 2) * scale)),
             str(int((button[1] + button[3] / 2) * scale)), 'click', '1')
        got = read(op, ['journal-list', 'journal-list/texts'],
                   lambda g: len(g['journal-list/texts']) >= EARLIER and g['journal-list']['box'][2] > 0)
        box = got['journal-list']['box']
        texts = got['journal-list/texts']
        # Pointed at, as a person scrolling it does: the scroll bar at its widest.
        op.x('mousemove', '--sync', str(int((box[0] + box[2] - 4) * scale)), str(int((box[1] + box[3] / 2) * scale)))
        clear = box[0] + box[2] - SCROLL_BAR
        if texts[-1]['ink'][1] + texts[-1]['ink'][3] <= box[1] + box[3]:
            failures.append('%s: the journal %s shows all its lines at once; the test needs a scroll bar' % (what, box))
        under = [t for t in texts if t['ink'] and t['ink'][0] + t['ink'][2] > clear]
        print(what, 'journal', box, len(texts), 'lines', texts[:2])
        for t in under[:3]:
            failures.append('%s: the journal line «%s» %s runs under the scroll bar (from x %d)' % (
                what, t['text'], t['ink'], clear))
    return failures


def main():
    tav_desk.run_cases(CASES, one_case, 'the banner, the toolbar\'s state and the journal read whole')


if __name__ == '__main__':
    main()
