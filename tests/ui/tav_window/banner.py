#!/usr/bin/python3
"""The host's banner in the real program names the operator in full: two real programs in a session
(host and operator on screens of their own, through tav-signal), the operator's user name 44
characters long, with no pass, so beside «имя не проверено». At the usual text and at
GDK_DPI_SCALE=1.5 on a 1920 x 1080 screen, and at GDK_SCALE=2 on 2560 x 1440, the banner shows
«Подключён: » and the whole name (on one row where the screen has room, else on the first of two,
wrapped there when longer), with its mark and every other part inside it, no two over each other,
in the screen's bottom right corner; and it follows a theme chosen in the main window at once.

    banner.py <tav> <tav-signal>

The banner's parts are read the way a screen reader reads them, through the accessibility bus of
the host's screen: their texts and their boxes on the screen (in logical pixels); the peer line is
whole when its box holds its text as the pages' font lays it out at the box's width."""
import json
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

NAME = 'Александра Константиновна Милославская-Орлов'  # 44 characters
CASES = [
    # what, the screen, the scale of logical pixels, the pages' zoom in them, the host's environment
    ('the usual text on 1920 x 1080', 1920, 1080, 1, 1, {}),
    ('GDK_DPI_SCALE=1.5 on 1920 x 1080', 1920, 1080, 1, 1.5, {'GDK_DPI_SCALE': '1.5'}),
    ('GDK_SCALE=2 on 2560 x 1440', 2560, 1440, 2, 1, {'GDK_SCALE': '2'}),
]
PARTS = ['who', 'unverified', 'send', 'off']
# The peer line's font size and line height in the page's pixels.
SIZE, LINE = 13.5, 13.5 * 1.45


def laid_out(width):
    """«Подключён: » and the name in bold, in the pages' default font (DejaVu Sans) wrapped within
    `width` page pixels as the banner wraps it (anywhere when a word is too long): (the widest line,
    the lines)."""
    import gi
    gi.require_version('Pango', '1.0')
    gi.require_version('PangoCairo', '1.0')
    from gi.repository import Pango, PangoCairo
    lay = Pango.Layout.new(PangoCairo.FontMap.get_default().create_context())
    font = Pango.FontDescription.from_string('DejaVu Sans')
    font.set_absolute_size(SIZE * Pango.SCALE)
    lay.set_font_description(font)
    lay.set_width(int(width * Pango.SCALE))
    lay.set_wrap(Pango.WrapMode.WORD_CHAR)
    lay.set_markup('Подключён: <b>%s</b>' % NAME, -1)
    return lay.get_extents()[1].width / Pango.SCALE, lay.get_line_count()


def whole(who, zoom):
    """Whether the peer line's box holds its text whole."""
    x, y, w, h = (v / zoom for v in who['box'])
    widest, lines = laid_out(w)
    return who['text'] == 'Подключён: ' + NAME and widest <= w + 0.5 and h + 1 >= lines * LINE


def inside(inner, outer, slack=1):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return w > 0 and h > 0 and x >= ox - slack and y >= oy - slack and x + w <= ox + ow + slack and y + h <= oy + oh + slack


def overlap(a, b):
    return min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]) > 2 and min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]) > 2


def one_case(tav, signal, what, width, height, scale, zoom, env):
    failures = []
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host, host_id, code = tav_desk.registered_host(desks, tav, server, width, height, env=env, a11y=True)
        op = desks.desk('operator', 1280, 800, a11y=True)
        # Without a pass the host names the operator by the user name of its device text.
        op.start_tav(tav, server, ident='444555666', env={'USER': NAME})
        tav_desk.session(host, op, host_id, code)
        banner = host.wait_window('Tavro — подключён')
        shown = [None]

        def reading():
            # The page widens its window, or takes two rows, after it has drawn itself.
            got = host.elements(PARTS, window='Tavro — подключён')
            shown[0] = got
            return got and all(k in got for k in PARTS) and whole(got['who'], zoom) and got
        try:
            got = tav_desk.wait_for(what + ': the banner to show the whole name', reading, lambda: host.last_reading)
        except SystemExit:
            return ['%s: the banner never showed «Подключён: %s» whole: %s' % (
                what, NAME, json.dumps(shown[0], ensure_ascii=False))]
        window = [v / scale for v in host.geometry(banner)]
        print(what, 'banner', window, json.dumps({k: (v['box'], v['text']) for k, v in got.items()}, ensure_ascii=False))
        if not inside(window, (0, 0, width / scale, height / scale), 0):
            failures.append('%s: the banner %s leaves the screen' % (what, window))
        # Built 16 px from the screen's right and bottom edges, and kept there as it widens.
        x, y, w, h = window
        if abs(x + w - (width / scale - 16)) > 2 or abs(y + h - (height / scale - 16)) > 2:
            failures.append('%s: the banner %s is not in the screen\'s bottom right corner' % (what, window))
        for k in PARTS:
            if not inside(got[k]['box'], window):
                failures.append('%s: %s %s leaves the banner %s' % (what, k, got[k]['box'], window))
        for i, a in enumerate(PARTS):
            for b in PARTS[i + 1:]:
                if overlap(got[a]['box'], got[b]['box']):
                    failures.append('%s: %s and %s lie over each other' % (what, a, b))
        if got['unverified']['text'].strip() != 'имя не проверено':
            failures.append('%s: the name\'s mark reads %r' % (what, got['unverified']['text']))
        shots = os.environ.get('TAV_UI_SHOTS')
        if shots:
            os.makedirs(shots, exist_ok=True)
            host.screenshot(os.path.join(shots, 'banner-%dx%d-%s-%s.png' % (
                width, height, env.get('GDK_SCALE', '1'), env.get('GDK_DPI_SCALE', '1'))))
        if scale != 1 or zoom != 1:
            return failures
        # A theme chosen in the main window reaches the open banner at once (its card colour in the
        # dark theme), not with the next session.
        card_dark = 0x0F1A29
        if host.shows_colour(banner, card_dark, column=5):
            failures.append('the banner is dark before the theme was changed')
        button = tav_desk.wait_for('the theme button', lambda: (host.elements(['theme-btn']) or {}).get('theme-btn'),
                                   lambda: host.last_reading)
        bx, by, bw, bh = button['box']
        host.x('mousemove', str(bx + bw // 2), str(by + bh // 2), 'click', '1')
        try:
            tav_desk.wait_for('the banner to turn dark', lambda: host.shows_colour(banner, card_dark, column=5))
        except SystemExit:
            failures.append('the banner kept its light theme after the main window turned dark')
    return failures


def main():
    tav_desk.run_cases(CASES, one_case, 'the banner names the operator in full and follows the theme')


if __name__ == '__main__':
    main()
