#!/usr/bin/python3
"""The real main window, under openbox with the system's fonts (DejaVu Sans on Debian), at the size
it opens with and at its minimum: nothing overlaps, nothing leaves the window's width, every button
and card heading is one line high, the ID field is wide enough for an ID, and the page keeps the
size the user gave the window. The close question is looked at the same way at the minimum size.

    layout.py <tav program>

The boxes are read the way a screen reader reads them, through the accessibility bus: every element
it exposes, with its place in the window."""
import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

# The page's type (15 px body text, 12 px card headings, both at a line height of 1.45) and the most a
# button adds around its label (10 px padding and a 1 px border above and below).
BODY_LINE = 15 * 1.45
HEADING_LINE = 12 * 1.45
BUTTON_FRAME = 22
# The ID field's text is the ID's monospaced digits at 20 px, the ID shown above it the same at 28 px.
FIELD_SCALE = 20 / 28
FIELD_FRAME = 26
SIZES = [(880, 560), (520, 300)]
SIGNAL = 0x2350F5
READ_BOUND = 60


def read_tree(pid):
    """Runs in a process of its own for each reading (the accessibility library keeps what it met on
    its first calls). Prints the web view's elements in document order: role, name, id, box in the
    window, the index of the parent and whether it has children."""
    import gi
    gi.require_version('Atspi', '2.0')
    from gi.repository import Atspi

    nodes = []

    def walk(node, parent, depth):
        if node is None or depth > 80:
            return
        e = Atspi.Component.get_extents(node, Atspi.CoordType.WINDOW)
        me = len(nodes)
        count = node.get_child_count()
        nodes.append({'role': node.get_role_name(), 'name': node.get_name(),
                      'id': (node.get_attributes() or {}).get('id'), 'box': [e.x, e.y, e.width, e.height],
                      'parent': parent, 'leaf': count == 0})
        for i in range(count):
            walk(node.get_child_at_index(i), me, depth + 1)

    def find(node, depth=0):
        if node is None or depth > 20:
            return None
        if node.get_role_name() == 'document web':
            return node
        for i in range(node.get_child_count()):
            found = find(node.get_child_at_index(i), depth + 1)
            if found:
                return found
        return None

    desk = Atspi.get_desktop(0)
    for i in range(desk.get_child_count()):
        app = desk.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            doc = find(app)
            if doc is not None:
                walk(doc, None, 0)
    print(json.dumps(nodes))


def read(desk):
    try:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), '--read', str(desk.tav.pid)],
                              env=desk.env, capture_output=True, text=True, timeout=READ_BOUND)
    except subprocess.TimeoutExpired:
        return None
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return None
    return json.loads(lines[-1]) or None


def described(n):
    return '%s %r%s %s' % (n['role'], n['name'], ' #' + n['id'] if n['id'] else '', n['box'])


def faults(nodes, width, within=None):
    """What a person would find wrong in the window's view: `within` picks the node whose elements
    are looked at (the dialog on top), else the whole page."""
    def under(i, top):
        while i is not None:
            if i == top:
                return True
            i = nodes[i]['parent']
        return False
    top = next((i for i, n in enumerate(nodes) if within(n)), None) if within else 0
    if top is None:
        return ['nothing to look at']
    # Elements a person reads or presses: the innermost ones, and buttons, fields and the status line
    # whole. An element without a box (hidden) is not shown.
    whole = ('push button', 'entry', 'status bar')
    items = [i for i, n in enumerate(nodes)
             if under(i, top) and n['box'][2] > 0 and n['box'][3] > 0
             and (n['role'] in whole or n['leaf']) and not any(
                 nodes[a]['role'] in whole for a in ancestors(nodes, i))]
    found = []
    for k, i in enumerate(items):
        x, y, w, h = nodes[i]['box']
        for j in items[k + 1:]:
            x2, y2, w2, h2 = nodes[j]['box']
            if min(x + w, x2 + w2) - max(x, x2) > 1 and min(y + h, y2 + h2) - max(y, y2) > 1:
                found.append('overlap: %s and %s' % (described(nodes[i]), described(nodes[j])))
        if x < 0 or x + w > width:
            found.append('outside the window\'s width: ' + described(nodes[i]))
        role = nodes[i]['role']
        if role == 'push button' and h > BODY_LINE * 1.5 + BUTTON_FRAME:
            found.append('a button more than one line high: ' + described(nodes[i]))
        if role == 'heading' and nodes[top]['role'] == 'document web' and h > HEADING_LINE * 1.5:
            found.append('a card heading more than one line high: ' + described(nodes[i]))
    by_id = {n['id']: n for i, n in enumerate(nodes) if n['id'] and under(i, top)}
    if 'peer-id' in by_id and 'my-id' in by_id:
        need = by_id['my-id']['box'][2] * FIELD_SCALE + FIELD_FRAME
        if by_id['peer-id']['box'][2] < need:
            found.append('the ID field is narrower than an ID: %d < %d' % (by_id['peer-id']['box'][2], need))
    return found


def ancestors(nodes, i):
    out = []
    i = nodes[i]['parent']
    while i is not None:
        out.append(i)
        i = nodes[i]['parent']
    return out


def settled(desk, width, height, want=lambda nodes: True, about=lambda nodes: ''):
    """The tree once the page is laid out for the window's size and stays so across two readings."""
    last = [None]
    # What the last reading saw, fitting or not: a page that never fits says whether the tree could
    # not be read or how wide the page was, and `about` what else the caller looks for in it.
    read_last = ['no reading yet']

    def steady():
        nodes = read(desk)
        read_last[0] = ('page %d px wide%s' % (nodes[0]['box'][2], about(nodes)) if nodes
                        else 'the tree could not be read')
        ok = nodes and nodes[0]['box'][2] == width and want(nodes)
        same = ok and nodes == last[0]
        last[0] = nodes if ok else None
        return same and nodes
    return tav_desk.wait_for('the page laid out at %dx%d' % (width, height), steady,
                             lambda: 'last reading: %s\n' % read_last[0] + json.dumps(last[0])[:3000] + '\n'
                             + desk.output()[-3000:], step=0.5)


def main():
    program = sys.argv[1]
    font = subprocess.run(['fc-match', '-f', '%{family}', 'sans-serif'], capture_output=True, text=True).stdout
    print('sans-serif is', font)
    problems = []
    with tav_desk.Desks() as desks:
        desk = desks.desk('main', 1280, 800, wm=True, a11y=True)
        ident = '482915037'
        # Nothing listens there: the host side keeps trying while the window is looked at.
        desk.start_tav(program, 'ws://127.0.0.1:9/ws', ident=ident, env={'TAV_SYNTHETIC': ''})
        window = desk.wait_window('Tavro')
        shows_id = lambda nodes: any(n['id'] == 'my-id' and n['box'][2] > 0 for n in nodes)
        # Resized only once its page shows what it is for, as a person would: a window shown before
        # its page had its first state (a page slow to answer on a loaded machine) still takes the
        # size its page asks for then.
        settled(desk, 880, 560, shows_id)
        for width, height in SIZES:
            desk.x('windowsize', window, str(width), str(height))
            nodes = settled(desk, width, height, shows_id)
            for f in faults(nodes, width):
                problems.append('%dx%d: %s' % (width, height, f))
            shots = os.environ.get('TAV_UI_SHOTS')
            if shots:
                # Once the page has painted: the blue of its copy button shows.
                tav_desk.wait_for('the page painted', lambda: desk.colour_box(window, SIGNAL))
                os.makedirs(shots, exist_ok=True)
                desk.screenshot(os.path.join(shots, 'tav-main-%dx%d.png' % (width, height)))
        # The close question at the minimum size (openbox closes on Alt+F4).
        desk.x('windowactivate', '--sync', window)
        desk.x('key', 'alt+F4')
        dialog = lambda n: n['role'] == 'dialog' and n['name'] == 'Закрыть Tavro?'
        # A close question that never comes says where the keys went and which dialogs the page has.
        nodes = settled(desk, 520, 300, lambda nodes: any(dialog(n) and n['box'][2] > 0 for n in nodes),
                        lambda nodes: '; active window %s (ours %s), keyboard at %s; dialogs %s' % (
                            desk.x('getactivewindow'), window, desk.x('getwindowfocus'),
                            [(n['name'], n['box']) for n in nodes if n['role'] == 'dialog']))
        names = [n['name'] for n in nodes if n['role'] == 'push button']
        for want in ('Выйти совсем', 'Оставить в фоне', 'Отмена'):
            if want not in names:
                problems.append('the close question has no «%s»: %s' % (want, names))
        for f in faults(nodes, 520, dialog):
            problems.append('close question at 520x300: ' + f)
        # The page left the size the user chose, through its polls and the fitting for the question.
        geometry = desk.geometry(window)[2:]
        if geometry != (520, 300):
            problems.append('the page resized the window the user made 520x300 to %dx%d' % geometry)
    for p in problems:
        print(p)
    if problems:
        raise SystemExit('the main window is not whole')
    print('the main window is whole at %s' % ', '.join('%dx%d' % s for s in SIZES))


if __name__ == '__main__':
    if len(sys.argv) > 2 and sys.argv[1] == '--read':
        read_tree(int(sys.argv[2]))
    else:
        main()
