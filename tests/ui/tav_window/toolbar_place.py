#!/usr/bin/python3
"""The operator's viewer appears once, where and at the size it keeps, and the session's toolbar
covers only its picture, never another window's controls: two real programs in a session (through
tav-signal, openbox) at the usual text on a 1280 x 720 screen, at GDK_DPI_SCALE=1.5 on 1280 x 800,
and at GDK_SCALE=2 with it on 2560 x 1600. From the moment its frame is mapped (as the X server tells
the root's watchers) until the picture has come and the toolbar lies over it, the viewer's frame is
mapped once and keeps its place and size, on the screen, and every reading of it shows the note that
it waits for the picture, or the picture, never black. What the operator's screen shows on top is
read from the X server's stacking: the viewer's title bar (its title and its buttons) is the
viewer's own, and once the main window is brought forward its journal, theme and settings buttons
are the main window's. The toolbar is one row within the part of the viewer's picture on the screen,
its «Отключить» on top there: over the viewer as a window, moved partly off the screen, and in full
screen.

    toolbar_place.py <tav> <tav-signal>"""
import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

# What, the operator's screen, its scale, one row of the toolbar in logical pixels, the environment.
CASES = [
    ('usual text on 1280 x 720', 1280, 720, 1, 44, {}),
    ('GDK_DPI_SCALE=1.5 on 1280 x 800', 1280, 800, 1, 66, {'GDK_DPI_SCALE': '1.5'}),
    ('GDK_SCALE=2 on 2560 x 1600', 2560, 1600, 2, 66, {'GDK_SCALE': '2', 'GDK_DPI_SCALE': '1.5'}),
]
BUTTONS = ['journal-btn', 'theme-btn', 'settings-btn']


def run(desk, *args):
    return subprocess.run(args, env=desk.env, capture_output=True, text=True).stdout


def frame_of(desk, window):
    """The window a window manager framed `window` in (the root's child that holds it), as an int."""
    w = int(window, 0)
    while True:
        m = re.search(r'Parent window id: (0x[0-9a-f]+)(.*)', run(desk, 'xwininfo', '-tree', '-id', hex(w)))
        if not m or 'the root window' in m.group(2):
            return w
        w = int(m.group(1), 16)


def on_top_at(desk, x, y):
    """The managed window (a root's child, not a tooltip or menu) on top at a point of the screen."""
    for line in run(desk, 'xwininfo', '-root', '-children').splitlines():  # top first
        m = re.match(r'\s+(0x[0-9a-f]+) .*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s', line)
        if not m:
            continue
        w, h, left, top = (int(v) for v in m.groups()[1:])
        if not (left <= x < left + w and top <= y < top + h):
            continue
        info = run(desk, 'xwininfo', '-id', m.group(1))
        if 'IsViewable' in info and 'Override Redirect State: no' in info:
            return int(m.group(1), 16)
    return None


def main_buttons(desk):
    """The main page's header buttons as the desk reads them, once it reads them all."""
    return tav_desk.wait_for('the main window\'s buttons', lambda: (lambda g: g if g and len(g) == len(BUTTONS)
                                                                    else None)(desk.elements(BUTTONS)),
                             lambda: desk.last_reading)


def buttons_under(desk, what, buttons, main_frame, scale):
    """A failure for each of the main window's header buttons that another window covers."""
    failures = []
    for name in BUTTONS:
        x, y, w, h = (v * scale for v in buttons[name]['box'])
        top = on_top_at(desk, x + w // 2, y + h // 2)
        if top != main_frame:
            failures.append('%s: the main window\'s %s at %s lies under window %s' % (
                what, name, (x, y, w, h), top and hex(top)))
    return failures


def one_row_within_viewer(desk, what, how, viewer, toolbar, width, scale, row):
    """The toolbar one row high, inside the part of the viewer's picture on the screen, and its
    «Отключить» on top where a person would click it, once the program has placed it there."""
    toolbar_frame = frame_of(desk, toolbar)

    def check():
        boxes = desk.rect(int(viewer, 0)), desk.rect(int(toolbar, 0))
        if None in boxes:
            return ['%s: over the %s viewer the viewer or the toolbar is gone: %s\n%s'
                    % (what, how, boxes, desk.output()[-1500:])]
        (vx, vy, vw, vh), (tx, ty, tw, th) = boxes
        failures = []
        left, right = max(vx, 0), min(vx + vw, width)
        if tx < left or tx + tw > right or ty < vy or ty + th > vy + vh:
            failures.append('%s: over the %s viewer %s the toolbar %s leaves its picture on the screen (%d to %d)'
                            % (what, how, (vx, vy, vw, vh), (tx, ty, tw, th), left, right))
        if th != row * scale:
            failures.append('%s: over the %s viewer the toolbar is %d px high, not one row (%d)'
                            % (what, how, th, row * scale))
        if failures:
            return failures
        got = desk.elements(['off'])
        if not got or 'off' not in got:
            return ['%s: over the %s viewer the toolbar\'s «Отключить» cannot be read: %s' % (what, how, desk.last_reading)]
        x, y, w, h = (v * scale for v in got['off']['box'])
        top = on_top_at(desk, x + w // 2, y + h // 2)
        if top != toolbar_frame:
            return ['%s: over the %s viewer «Отключить» at %s lies under window %s' % (what, how, (x, y, w, h), top and hex(top))]
        print(what, how, 'viewer', (vx, vy, vw, vh), 'toolbar', (tx, ty, tw, th))
        return []
    return until_none(check)


def folded(desk):
    """Whether «Весь экран» is in the toolbar's «…» menu rather than in its row."""
    got = tav_desk.wait_for('the toolbar\'s «Весь экран»', lambda: (lambda g: g if g and 'full' in g else None)(
        desk.elements(['full'], window=tav_desk.TOOLBAR)), lambda: desk.last_reading)
    return got['full']['box'][2] <= 0


class RootWatch:
    """What the X server tells a watcher of the root's children (xev, its own client): each top-level
    window (a window manager's frame) made, mapped, unmapped, moved or resized, and property marks."""

    def __init__(self, desks, desk):
        self.desk, self.marks = desk, 0
        self.log = os.path.join(desk.dir, 'root-events.log')
        desks.start(['stdbuf', '-oL', 'xev', '-root', '-event', 'substructure', '-event', 'property'], desk.env,
                    self.log)

        def listening():
            self.set_mark()
            return any(e[0] == 'mark' for e in self.events())
        tav_desk.wait_for('the root\'s watcher', listening, step=0.2)

    def set_mark(self):
        self.marks += 1
        name = '_TAV_ROOT_MARK_%d' % self.marks
        run(self.desk, 'xprop', '-root', '-f', name, '32c', '-set', name, '1')
        return name

    def mark(self):
        """A mark set on the root; returns once the watcher has told it, and so all before it."""
        name = self.set_mark()
        tav_desk.wait_for('the root\'s watcher to tell ' + name, lambda: ('mark', name) in self.events())

    def events(self):
        """The events told so far, in order: ('mark', name), or (kind, window, parent, geometry)."""
        with open(self.log, encoding='utf-8', errors='replace') as f:
            text = f.read()
        out = []
        for block in re.split(r'\n(?=\w+ event, serial)', text):
            kind = block.split(' ', 1)[0]
            if kind == 'PropertyNotify':
                mark = re.search(r'\((_TAV_ROOT_MARK_\d+)\)', block)
                if mark:
                    out.append(('mark', mark.group(1)))
                continue
            who = re.search(r'(?:event|parent) 0x[0-9a-f]+, window (0x[0-9a-f]+)', block)
            if not who:
                continue
            parent = re.search(r'window 0x[0-9a-f]+, parent (0x[0-9a-f]+)', block)
            geometry = re.search(r'\((-?\d+),(-?\d+)\), width (\d+), height (\d+)', block)
            out.append((kind, int(who.group(1), 16), parent and int(parent.group(1), 16),
                        geometry and tuple(int(v) for v in geometry.groups())))
        return out


def appeared_once(watch, what, viewer, width, height):
    """Failures of the viewer's frame from its making until now: mapped more than once, or moved or
    resized once mapped, or mapped beyond the screen."""
    watch.mark()
    events = [e for e in watch.events() if e[0] != 'mark']
    frames = [e[2] for e in events if e[0] == 'ReparentNotify' and e[1] == viewer]
    if not frames:
        return ['%s: the viewer %s was never framed: %s' % (what, hex(viewer), events[-20:])]
    frame, place, maps, failures = frames[0], None, 0, []
    for kind, window, _, geometry in events:
        if window != frame:
            continue
        if kind in ('CreateNotify', 'ConfigureNotify'):
            if maps and geometry != place:
                failures.append('%s: the viewer\'s frame, mapped at %s, was %s later' % (what, place, geometry))
            place = geometry
        elif kind == 'MapNotify':
            maps += 1
            x, y, w, h = place
            if x < 0 or y < 0 or x + w > width or y + h > height:
                failures.append('%s: the viewer\'s frame mapped at %s, beyond the screen' % (what, place))
        elif kind == 'UnmapNotify':
            failures.append('%s: the viewer\'s frame was unmapped' % what)
    if maps != 1:
        failures.append('%s: the viewer\'s frame was mapped %d times' % (what, maps))
    print(what, 'viewer frame mapped once at', place)
    return failures


def until_none(check, bound=tav_desk.BOUND):
    """Waits until `check` finds nothing wrong (it returns a list of failures): the program places
    its windows in answer to the window manager and to each other, as fast as the machine lets it.
    The failures of the last check when that does not come within the bound, printed as they are."""
    until = time.monotonic() + bound
    while True:
        failures = check()
        if not failures or time.monotonic() > until:
            # Said at once: a later step that cannot go on would hide them.
            for failure in failures:
                print('FAILED:', failure, flush=True)
            return failures
        time.sleep(0.1)


def one_case(tav, signal, what, width, height, scale, row, env):
    failures = []
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        # A host screen larger than the operator's: the viewer takes most of the operator's screen.
        host, host_id, code = tav_desk.registered_host(desks, tav, server, 1920, 1080)
        op = desks.desk('operator', width, height, a11y=True)
        watch = RootWatch(desks, op)
        op.start_tav(tav, server, ident='444555666', env=env)
        seen = []
        tav_desk.session(host, op, host_id, code, seen=seen)
        viewer = op.wait_window('Tavro — 111 222 333')
        toolbar = op.wait_window('Tavro — сеанс')
        main = op.wait_window('Tavro')
        tav_desk.wait_for('the viewer to show the host\'s screen', lambda: op.colour_box(viewer, 0x000000, wide=200))
        frame = frame_of(op, viewer)
        # Until the picture came, the viewer stayed where it appeared, showing its note or the picture.
        for rect, shows in seen:
            if rect != seen[0][0] or shows not in ('note', 'picture'):
                failures.append('%s: awaiting the picture, the viewer that appeared at %s lay at %s and showed %s'
                                % (what, seen[0][0], rect, shows))
        print(what, 'until the picture the viewer showed', [shows for _, shows in seen])

        def title_bar(how):
            """The viewer's title bar is its own, where its title and buttons are."""
            seen = []

            def check():
                boxes = op.rect(frame), op.rect(int(viewer, 0))
                if None in boxes:
                    return ['%s: the %s viewer is gone' % (what, how)]
                (fx, fy, fw, fh), (vx, vy, vw, vh) = boxes
                title_y = (fy + vy) // 2  # the middle of the title bar, above the picture
                seen[:] = [fx, fy, fw, title_y]
                wrong = []
                for x, part in [(fx + 30, 'its icon and title'), (fx + fw // 2, 'the middle of its title bar'),
                                (fx + fw - 12, 'its close button')]:
                    top = on_top_at(op, x, title_y)
                    if top != frame:
                        wrong.append('%s: the %s viewer\'s title bar at %s (%d, %d) lies under window %s'
                                     % (what, how, part, x, title_y, top and hex(top)))
                return wrong
            failures.extend(until_none(check))
            print(what, how, 'viewer frame', op.rect(frame), 'toolbar', op.rect(frame_of(op, toolbar)))
            return seen

        # Placed: the toolbar over the picture first, where the program puts it once the viewer is up.
        failures += one_row_within_viewer(op, what, 'placed', viewer, toolbar, width, scale, row)
        fx, fy, fw, title_y = title_bar('placed')
        failures += appeared_once(watch, what, int(viewer, 0), width, height)
        # Moved a third off the screen's left edge, as a person drags it aside.
        op.x('windowmove', '--sync', hex(frame), str(-fw // 3), str(fy))
        tav_desk.wait_for('the viewer partly off the screen', lambda: op.rect(frame)[0] < 0)
        failures += one_row_within_viewer(op, what, 'partly hidden', viewer, toolbar, width, scale, row)
        op.x('windowmove', '--sync', hex(frame), str(fx), str(fy))
        tav_desk.wait_for('the viewer back', lambda: op.rect(frame)[0] == fx)
        # Its title bar's maximise button maximises it, up to the top of the screen (one click: two
        # made for a double click may lie further apart than the window manager allows on a busy
        # machine).
        op.x('mousemove', '--sync', str(fx + fw - 30), str(title_y), 'click', '1')
        tav_desk.wait_for('the viewer to be maximised', lambda: op.rect(frame)[1] == 0)
        failures += one_row_within_viewer(op, what, 'maximised', viewer, toolbar, width, scale, row)
        title_bar('maximised')

        shots = os.environ.get('TAV_UI_SHOTS')
        if shots:
            os.makedirs(shots, exist_ok=True)
            op.screenshot(os.path.join(shots, 'toolbar-place-viewer-%dx%d.png' % (width, height)))

        # The main window brought forward shows its buttons, whatever the toolbar does.
        op.x('windowactivate', '--sync', main)
        main_frame = frame_of(op, main)
        got = main_buttons(op)
        failures += until_none(lambda: buttons_under(op, what, got, main_frame, scale))
        if shots:
            op.screenshot(os.path.join(shots, 'toolbar-place-main-%dx%d.png' % (width, height)))

        # In full screen the toolbar stays one row over the top of the picture.
        op.x('windowactivate', '--sync', viewer)
        # «Весь экран» is in the row, or in the «…» menu where the state text took its room: there a
        # person opens the menu first.
        if folded(op):
            tav_desk.press_toolbar(op, 'more-toggle', 'the toolbar\'s «…»', scale)
        tav_desk.press_toolbar(op, 'full', 'the toolbar\'s «Весь экран»', scale)
        tav_desk.wait_for('the viewer in full screen', lambda: op.rect(int(viewer, 0)) == (0, 0, width, height))
        failures += one_row_within_viewer(op, what, 'full-screen', viewer, toolbar, width, scale, row)
    return failures


def main():
    tav_desk.run_cases(CASES, one_case, 'the toolbar covers no other window\'s controls')


if __name__ == '__main__':
    main()
