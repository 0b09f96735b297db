#!/usr/bin/python3
"""The host's banner in the real program names the operator in full: two real programs in a session
(host and operator on screens of their own, through tav-signal), the operator's user name 24
characters long; the banner on the host's screen is wide enough for the whole name (its line against the
name's width in the default font), stays in the screen's bottom right corner, keeps every other part
in it, and follows a theme chosen in the main window at once.

    banner.py <tav> <tav-signal>

The banner's parts are read the way a screen reader reads them, through the accessibility bus of
the host's screen: their texts and their boxes on the screen."""
import json
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

NAME = 'Александра Константинова'  # 24 characters, as wide as names come in the default font


def text_width(text, bold):
    """The width in pixels of a text in the pages' default font (DejaVu Sans), 13.5 px, as the
    banner's peer line sets it."""
    import gi
    gi.require_version('Pango', '1.0')
    gi.require_version('PangoCairo', '1.0')
    from gi.repository import Pango, PangoCairo
    layout = Pango.Layout.new(PangoCairo.FontMap.get_default().create_context())
    font = Pango.FontDescription.from_string('DejaVu Sans Bold' if bold else 'DejaVu Sans')
    font.set_absolute_size(13.5 * Pango.SCALE)
    layout.set_font_description(font)
    layout.set_text(text, -1)
    return layout.get_extents()[1].width / Pango.SCALE


def main():
    tav, signal = sys.argv[1], sys.argv[2]
    parts = ['who', 'send', 'off']
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host = desks.desk('host', 1280, 720, a11y=True)
        host_id, code = host.start_tav(tav, server, ident='111222333')
        tav_desk.wait_for('the host to register', lambda: 'жду оператора' in host.output(), host.output)
        op = desks.desk('operator', 1280, 800)
        # Without a pass the host names the operator by the user name of its device text.
        op.start_tav(tav, server, ident='444555666', env={'USER': NAME})
        tav_desk.session(host, op, host_id, code)
        banner = host.wait_window('Tavro — подключён')

        def reading():
            got = host.elements(parts)
            if not got or len(got) < len(parts) or not got['who']['text'].endswith(NAME):
                return None
            # The name shows in full once the line is as wide as its text; the page widens its
            # window for that after it has drawn itself.
            shown[0] = got
            return got['who']['box'][2] >= needed and got

        # The peer line: "Подключён: " and the name in bold.
        needed = int(text_width('Подключён: ', False) + text_width(NAME, True))
        print('the peer line needs %d px' % needed)
        shown = [None]
        got = tav_desk.wait_for('the banner to show the whole name', reading,
                                lambda: 'last reading: %s\n%s' % (json.dumps(shown[0], ensure_ascii=False),
                                                                   host.last_reading))
        for k in parts:
            print(k, got[k])
        x, y, w, h = host.geometry(banner)
        print('banner window', x, y, w, h)
        failures = []
        # Built 16 px from the screen's right and bottom edges, and kept there as it widens: in the
        # program's first session too, when its page asks for its size before the window is shown.
        if x < 0 or abs(x + w - (1280 - 16)) > 4:
            failures.append('the banner is not at the screen\'s right edge: x %d, width %d' % (x, w))
        if y < 0 or abs(y + h - (720 - 16)) > 4:
            failures.append('the banner is not at the screen\'s bottom edge: y %d, height %d' % (y, h))
        for k in ['send', 'off']:
            b = got[k]['box']
            if b[0] < x or b[0] + b[2] > x + w:
                failures.append('%s lies outside the banner: %s' % (k, b))
        # A theme chosen in the main window reaches the open banner at once (its card colour in the dark
        # theme), not with the next session.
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
        if failures:
            raise SystemExit('\n'.join(failures))
        print('the banner names the operator in full and follows the theme')


if __name__ == '__main__':
    main()
