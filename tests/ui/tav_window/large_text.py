#!/usr/bin/python3
"""The real windows at the text size many people who ask for help use: GDK_SCALE=2 and GDK_DPI_SCALE=1.5
on 2560 x 1600 screens, two real programs in a session (through tav-signal). What a person must press is
there whole, inside its window and the screen, with nothing over it: the main window's connect card,
the request's «Разрешить» and «Отклонить», the toolbar's «Весь экран», «Отправить файл», «…» and
«Отключить», and the banner's «Подключён: …» with its «Отключить».

    large_text.py <tav> <tav-signal>

The parts are read the way a screen reader reads them, through the accessibility bus (boxes in
logical pixels, half the screen's at GDK_SCALE=2); the request's «Разрешить» is found by its colour,
since its countdown changes the page while a reading walks it."""
import json
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

WIDTH, HEIGHT = 2560, 1600
SCALE = 2
LARGE = {'GDK_SCALE': str(SCALE), 'GDK_DPI_SCALE': '1.5'}


def read_all(desk, ids, what):
    """The parts once every one of them could be read."""
    return tav_desk.wait_for(what, lambda: (lambda got: got if got and len(got) == len(ids) else None)(
        desk.elements(ids)), lambda: desk.last_reading)


def faults(desk, window, got, where):
    """What a person would find wrong: a part outside its window or the screen, or two parts over each
    other."""
    wx, wy, ww, wh = desk.geometry(window)
    found = []
    boxes = {k: [v * SCALE for v in e['box']] for k, e in got.items()}
    for k, (x, y, w, h) in boxes.items():
        if w <= 0 or h <= 0:
            found.append('%s: %s is not shown' % (where, k))
        elif x < wx - 1 or y < wy - 1 or x + w > wx + ww + 1 or y + h > wy + wh + 1:
            found.append('%s: %s %s leaves the window %s' % (where, k, [x, y, w, h], [wx, wy, ww, wh]))
        elif x < 0 or y < 0 or x + w > WIDTH or y + h > HEIGHT:
            found.append('%s: %s %s leaves the screen' % (where, k, [x, y, w, h]))
    keys = list(boxes)
    for i, a in enumerate(keys):
        for b in keys[i + 1:]:
            ax, ay, aw, ah = boxes[a]
            bx, by, bw, bh = boxes[b]
            if min(ax + aw, bx + bw) - max(ax, bx) > 2 and min(ay + ah, by + bh) - max(ay, by) > 2:
                found.append('%s: %s and %s overlap' % (where, a, b))
    return found


def lime_band(desk, window):
    """The lowest band of rows of a window showing the lime of «Разрешить» over a button's width, in the
    window's coordinates: (x, y, width, height), or None. The page's own lime button above it, under the
    request's veil, is another band."""
    x, y, w, h = desk.geometry(window)
    pb = desk.picture(x, y, w, h)
    if pb is None:
        return None
    data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
    want = ((tav_desk.LIME >> 16) & 255, (tav_desk.LIME >> 8) & 255, tav_desk.LIME & 255)
    band = None
    for row in range(h - 1, -1, -1):
        base = row * stride
        cols = [c for c in range(0, w, 2) if all(abs(data[base + c * n + k] - want[k]) < 24 for k in range(3))]
        if len(cols) >= 40:
            left, right = cols[0], cols[-1]
            band = (min(left, band[0]), row, max(right, band[2]), band[3]) if band else (left, row, right, row)
        elif band:
            break
    return band and (band[0], band[1], band[2] - band[0] + 1, band[3] - band[1] + 1)


def main():
    tav, signal = sys.argv[1], sys.argv[2]
    failures = []
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host, host_id, code = tav_desk.registered_host(desks, tav, server, WIDTH, HEIGHT, env=LARGE, a11y=True)
        op = desks.desk('operator', WIDTH, HEIGHT, a11y=True)
        op.start_tav(tav, server, ident='444555666', env=dict(LARGE, USER='Анна Смирнова'))

        # The connect card, beside this computer's.
        op_main = op.wait_window('Tavro')
        card = read_all(op, ['peer-id', 'peer-code', 'connect-btn', 'copy-btn'], 'the operator\'s main page')
        print('main window', op.geometry(op_main), json.dumps({k: v['box'] for k, v in card.items()}))
        failures += faults(op, op_main, card, 'main window')
        tav_desk.type_connect(op, op_main, host_id, code)
        op.x('key', 'Return')

        # The request: «Разрешить» whole in the window, with room for «Отклонить» beside it.
        tav_desk.wait_for('the host to see the request', lambda: 'оператор без пропуска' in host.output(),
                          lambda: host.output()[-3000:] + op.output()[-3000:])
        host_main = host.wait_window('Tavro')
        # The request's button is narrower than the connect button that shows before the request does.
        allow = tav_desk.wait_for('«Разрешить»', lambda: (lambda b: b if b and b[2] < WIDTH // 3 else None)(
            lime_band(host, host_main)))
        wx, wy, ww, wh = host.geometry(host_main)
        print('request window', (wx, wy, ww, wh), 'Разрешить', allow)
        ax, ay, aw, ah = allow
        if ay + ah >= wh - 1 or wy + ay + ah > HEIGHT or ax + aw >= ww - 1:
            failures.append('request: «Разрешить» %s is cut by the window %s' % (allow, (wx, wy, ww, wh)))
        if ax < aw:
            failures.append('request: no room for «Отклонить» left of «Разрешить» %s' % (allow,))
        host.click(host_main, ax + aw // 2, ay + ah // 2)

        banner = host.wait_window('Tavro — подключён')
        toolbar = op.wait_window('Tavro — сеанс')
        parts = read_all(host, ['who', 'unverified', 'send', 'off'], 'the banner')
        print('banner', host.geometry(banner), json.dumps(parts, ensure_ascii=False))
        failures += faults(host, banner, parts, 'banner')
        if not parts['who']['text'].startswith('Подключён: '):
            failures.append('banner: the peer line reads %r' % parts['who']['text'])
        bx, by, bw, bh = host.geometry(banner)
        if abs(bx + bw - (WIDTH - 16 * SCALE)) > 4 or abs(by + bh - (HEIGHT - 16 * SCALE)) > 4:
            failures.append('banner: not in the screen\'s bottom right corner: %s' % ((bx, by, bw, bh),))

        # Over the viewer as a window, narrower than the row's parts at this text, the quality
        # buttons are in the «…» menu.
        bar = read_all(op, ['full', 'file', 'more-toggle', 'off'], 'the toolbar')
        print('toolbar', op.geometry(toolbar), json.dumps({k: v['box'] for k, v in bar.items()}))
        failures += faults(op, toolbar, bar, 'toolbar')

        shots = os.environ.get('TAV_UI_SHOTS')
        if shots:
            os.makedirs(shots, exist_ok=True)
            host.screenshot(os.path.join(shots, 'large-text-host.png'))
            op.screenshot(os.path.join(shots, 'large-text-operator.png'))
    if failures:
        raise SystemExit('\n'.join(failures))
    print('at large text every window shows what must be pressed')


if __name__ == '__main__':
    main()
