"""Real `tav` programs on screens of their own, for the window tests and benchmarks written in Python.

A Desk is one computer: an Xvfb screen, optionally a window manager (openbox) and the accessibility
bus, a session bus, and the program with its own data and XDG folders. Every process is started as
the leader of a session of its own, so that whatever it starts (the program's web processes, the
buses' helpers) is found and ended with it, and it ends with the process that started it.

    with Desks() as desks:
        signal = desks.signal_server(tav_signal)
        host = desks.desk('host', 1280, 720)
        host.start_tav(tav, signal, ident='111222333')
"""
import contextlib
import ctypes
import json
import os
import re
import select
import shutil
import signal as signals
import subprocess
import sys
import tempfile
import time

# Seconds for each thing waited for. It only ends a hang: on a loaded machine (load ~35 on 8 cores)
# a program took over 60 s from its start to its first drawn page.
BOUND = int(os.environ.get("TAV_DESK_BOUND", "180"))
# One reading of the accessibility tree; a reading the bus never answers is ended and made again.
READ_BOUND = 60

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
libc = ctypes.CDLL(None, use_errno=True)
CLOCK_TICKS = os.sysconf('SC_CLK_TCK')


def wait_for(what, fn, seen=lambda: '', bound=BOUND, step=0.1):
    until = time.monotonic() + bound
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > until:
            raise SystemExit('timed out waiting for ' + what + '\n' + seen())
        time.sleep(step)


def proc_stat(pid):
    """Fields of /proc/<pid>/stat after the command name, or None once the process is gone."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            text = f.read()
    except OSError:
        return None
    head, tail = text.rsplit(')', 1)
    return head.split('(', 1)[1], tail.split()


def cpu_seconds(pid):
    """User and system time the process has used so far, in seconds (None once it is gone)."""
    s = proc_stat(pid)
    if s is None:
        return None
    fields = s[1]
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def command_name(pid):
    s = proc_stat(pid)
    return s[0] if s else '?'


def descendants(pid):
    """The process and every live process below it."""
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        s = proc_stat(int(entry))
        if s and s[1][0] != 'Z':
            children.setdefault(int(s[1][1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def session_members(sid):
    found = []
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            s = proc_stat(int(entry))
            if s and int(s[1][3]) == sid and s[1][0] != 'Z':
                found.append(int(entry))
    return found


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def _die_with_parent():
    libc.prctl(PR_SET_PDEATHSIG, signals.SIGTERM)


def start(args, env, **kwargs):
    return subprocess.Popen(args, env=env, start_new_session=True, preexec_fn=_die_with_parent, **kwargs)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signals.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for pid in session_members(proc.pid):
        with contextlib.suppress(OSError):
            os.kill(pid, signals.SIGKILL)

    def ended():
        reap()
        return not session_members(proc.pid)
    wait_for('the processes of %s to end' % proc.args[0], ended)


class Desks:
    """Owns every process and folder of a test; they end, in reverse order, when it does."""

    def __init__(self):
        # Orphans of our processes (the web processes of a program that ended) come to us.
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1)
        self.tmp = tempfile.mkdtemp(prefix='tav-desk-')
        self.children = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self.children):
            stop(p)
        reap()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, args, env, log=None, **kwargs):
        out = open(log, 'wb') if log else subprocess.DEVNULL
        p = start(args, env, stdout=out, stderr=subprocess.STDOUT, **kwargs)
        self.children.append(p)
        return p

    def signal_server(self, program):
        """tav-signal on loopback (no relay: the programs run with TAV_NO_TURN); its ws:// address."""
        log = os.path.join(self.tmp, 'signal.log')
        self.start([program, '--listen', '127.0.0.1:0', '--bindings', os.path.join(self.tmp, 'signal-bindings')],
                   {'PATH': os.environ.get('PATH', '/usr/bin:/bin')}, log)

        def url():
            with open(log, encoding='utf-8', errors='replace') as f:
                m = re.search(r'ws://[^\s]+', f.read())
            return m and m.group(0)
        return wait_for('the signalling server', url)

    def desk(self, name, width, height, wm=True, a11y=False):
        return Desk(self, name, width, height, wm, a11y)


class Reader:
    """A reading process kept for a desk's readings of one window, where they must be quick: a
    process started for each reading spends seconds on a busy machine before it reads anything.
    One that does not answer in READ_BOUND (as one whose first call met a registry still being
    activated, see read_elements) is ended and made anew for the next reading."""

    def __init__(self, desks, env):
        self.desks, self.env, self.proc = desks, env, None

    def read(self, pid, ids, window):
        """The reading, or None (with why in self.last)."""
        if self.proc is None or self.proc.poll() is not None:
            self.proc = start([sys.executable, os.path.abspath(__file__), '--serve'], self.env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.desks.children.append(self.proc)
        self.proc.stdin.write(json.dumps([pid, sorted(ids), window]) + '\n')
        self.proc.stdin.flush()
        if not select.select([self.proc.stdout], [], [], READ_BOUND)[0]:
            self.last = 'a reading took over %d s' % READ_BOUND
            stop(self.proc)
            self.proc = None
            return None
        line = self.proc.stdout.readline()
        self.last = 'reading of «%s»: %s' % (window, line.strip()[-1500:] or 'the reader ended')
        return json.loads(line) if line.strip() else None


class Desk:
    def __init__(self, desks, name, width, height, wm, a11y):
        self.desks = desks
        self.width, self.height = width, height
        self.dir = os.path.join(desks.tmp, name)
        home = os.path.join(self.dir, 'home')
        run = os.path.join(self.dir, 'run')
        self.data = os.path.join(self.dir, 'data')
        for d in (home, self.data):
            os.makedirs(d)
        os.makedirs(run, mode=0o700)
        bus_path = os.path.join(run, 'bus')
        self.env = {
            'PATH': os.environ.get('PATH', '/usr/bin:/bin'),
            # As on a desktop: window titles are UTF-8 (in the C locale the program sets no WM_NAME
            # for a title that is not ASCII, and xdotool finds no window by it).
            'LANG': 'C.UTF-8',
            'HOME': home,
            'XDG_RUNTIME_DIR': run,
            'XDG_CACHE_HOME': os.path.join(home, 'cache'),
            'XDG_DATA_HOME': os.path.join(home, 'share'),
            'XDG_CONFIG_HOME': os.path.join(home, 'config'),
            'DBUS_SESSION_BUS_ADDRESS': 'unix:path=' + bus_path,
        }
        r, w = os.pipe()
        # -noreset: a server that resets when its last client leaves forgets its keyboard settings
        # with it, and the first client here is xset, which leaves at once.
        desks.start(['Xvfb', '-displayfd', str(w), '-screen', '0', '%dx%dx24' % (width, height), '-nolisten',
                     'tcp', '-noreset'], self.env, pass_fds=[w])
        os.close(w)
        with os.fdopen(r, 'rb') as f:
            number = f.readline().strip()
        if not number:
            raise SystemExit('Xvfb did not start')
        self.display = ':' + number.decode()
        self.env['DISPLAY'] = self.display
        # Synthetic typing: a key held past the repeat delay on a loaded machine would type twice.
        subprocess.run(['xset', 'r', 'off'], env=self.env, check=False)
        told = subprocess.run(['xset', 'q'], env=self.env, capture_output=True, text=True).stdout
        if not re.search(r'auto repeat:\s+off', told):
            raise SystemExit('the keyboard of %s still repeats keys:\n%s' % (self.display, told))
        if wm:
            desks.start(['openbox', '--sm-disable'], self.env)
        desks.start(['dbus-daemon', '--session', '--nofork', '--nopidfile', '--address=unix:path=' + bus_path],
                    self.env)
        wait_for('the session bus', lambda: os.path.exists(bus_path))
        if a11y:
            # On a desktop the accessibility bus runs before programs start; started on demand it can
            # come too late for a page's web process, which then never joins it.
            desks.start(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'], self.env)

            def bus_answers():
                try:
                    return subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.a11y.Bus',
                                           '/org/a11y/bus', 'org.a11y.Bus.GetAddress'], env=self.env,
                                          capture_output=True, timeout=10).returncode == 0
                except subprocess.TimeoutExpired:
                    return False
            wait_for('the accessibility bus', bus_answers)
        else:
            self.env['NO_AT_BRIDGE'] = '1'
        self.a11y, self.wm = a11y, wm
        self.tav = None
        self.tav_env = {}
        self.reader = Reader(desks, self.env)
        self.log = os.path.join(self.dir, 'tav.log')

    def start_tav(self, program, server, ident=None, env=None, cwd=None, wrapper=()):
        """`wrapper`: a command that runs the program in the end by exec, keeping its process (such
        as unshare or setpriv)."""
        if ident:
            with open(os.path.join(self.data, 'id'), 'w') as f:
                f.write(ident + '\n')
        e = dict(self.env, TAV_DATA_DIR=self.data, TAV_SERVER=server, TAV_NO_TURN='1')
        e.update(env or {})
        self.tav_env = e
        self.tav = self.desks.start(list(wrapper) + [program], e, self.log, cwd=cwd)
        m = wait_for('the program\'s ID and code', lambda: re.search(r'ID ([\d ]+?)\s+код ([\d ]+)', self.output()),
                     self.output)
        return m.group(1).replace(' ', ''), m.group(2).replace(' ', '')

    def output(self):
        try:
            with open(self.log, encoding='utf-8', errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def elements(self, ids, pid=None, window=None):
        """The page elements with the given ids in the program's windows (or those of process `pid`;
        0: none, only whether the registry answers), read the way a screen reader reads them through
        this screen's accessibility bus (a desk started with a11y): {id: {'box': [x, y, width,
        height] on the screen, 'text', 'checked', 'focused', 'name', 'family', 'weight', 'size'}}, or
        None when the reading failed (what it said stays in self.last_reading). "id/texts" reads the texts inside an element (a
        list of the same, each with its 'ink': the box its characters are laid out in, shown or
        not, and 'unplaced': how many of them have no place), "(focused)" the element with the
        keyboard focus (with its 'id'). `window`: only the program's window with that title is read
        (a small page is read in a fraction of the time all of them take)."""
        pid = self.tav.pid if pid is None else pid
        if window is not None:
            got = self.reader.read(pid, ids, window)
            self.last_reading = self.reader.last
            return got
        try:
            done = subprocess.run([sys.executable, os.path.abspath(__file__), '--read', str(pid)] + list(ids),
                                  env=self.env, capture_output=True, text=True, timeout=READ_BOUND)
        except subprocess.TimeoutExpired:
            self.last_reading = 'a reading took over %d s' % READ_BOUND
            return None
        lines = done.stdout.strip().splitlines()
        self.last_reading = 'reading: exit %d, %s\n%s' % (done.returncode, lines[-1] if lines else 'no output',
                                                          done.stderr.strip()[-1500:])
        if done.returncode != 0 or not lines:
            return None
        return json.loads(lines[-1])

    def selected(self, pid=None):
        """The names of the rows selected in the lists of the program's windows (a file dialog's
        chosen files), read through this screen's accessibility bus; None when the reading failed."""
        pid = self.tav.pid if pid is None else pid
        try:
            done = subprocess.run([sys.executable, os.path.abspath(__file__), '--selected', str(pid)], env=self.env,
                                  capture_output=True, text=True, timeout=READ_BOUND)
        except subprocess.TimeoutExpired:
            return None
        lines = done.stdout.strip().splitlines()
        return json.loads(lines[-1]) if done.returncode == 0 and lines else None

    def x(self, *args):
        done = subprocess.run(['xdotool', *args], env=self.env, capture_output=True, text=True)
        return done.stdout.strip()

    def window(self, title):
        """The mapped window whose title is exactly `title`, or ''."""
        found = self.x('search', '--onlyvisible', '--name', '^' + title + '$')
        return found.splitlines()[0] if found else ''

    def wait_window(self, title, bound=BOUND):
        return wait_for('the window «%s»' % title, lambda: self.window(title),
                        lambda: self.output()[-3000:], bound)

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        out = self.x('getwindowgeometry', window)
        pos = re.search(r'Position: (-?\d+),(-?\d+)', out)
        size = re.search(r'Geometry: (\d+)x(\d+)', out)
        return int(pos.group(1)), int(pos.group(2)), int(size.group(1)), int(size.group(2))

    def _root(self):
        import gi
        gi.require_version('Gdk', '3.0')
        from gi.repository import Gdk
        if getattr(self, '_display', None) is None:
            self._display = Gdk.Display.open(self.display)
        return Gdk, self._display.get_default_screen().get_root_window()

    def picture(self, x=0, y=0, width=None, height=None):
        """What the screen shows in a rectangle (all of it by default), as a GdkPixbuf."""
        Gdk, root = self._root()
        return Gdk.pixbuf_get_from_window(root, x, y, width or root.get_width(), height or root.get_height())

    def screenshot(self, path):
        self.picture().savev(path, 'png', [], [])

    def colour_box(self, window, rgb, tolerance=24, wide=40):
        """The rectangle (x, y, width, height, in the window's coordinates) of the rows of a window that
        show a colour close to 0xRRGGBB over at least `wide` pixels (a button's face, not an icon's
        dot), or None."""
        x, y, w, h = self.geometry(window)
        pb = self.picture(x, y, w, h)
        if pb is None:
            return None
        data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
        want = ((rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255)
        # Each channel of a row as one byte a pixel, 1 where it is close to the colour's, the three
        # joined bytewise: the pixels close in all three are the 1s. (Byte by byte in Python, a
        # large screen's window took tens of seconds on a busy machine, longer than a request of
        # the host waits for its answer.)
        close = [bytes(1 if abs(v - want[c]) < tolerance else 0 for v in range(256)) for c in range(3)]
        rows, left, right = [], w, -1
        for row in range(h):
            base = row * stride
            match = -1
            for c in range(3):
                match &= int.from_bytes(data[base + c:base + w * n:n].translate(close[c]), 'big')
            if match.bit_count() >= wide:
                cols = match.to_bytes(w, 'big')
                rows.append(row)
                left, right = min(left, cols.find(1)), max(right, cols.rfind(1))
        if not rows:
            return None
        return left, rows[0], right - left + 1, rows[-1] - rows[0] + 1

    def click(self, window, x, y):
        self.x('mousemove', '--window', window, str(int(x)), str(int(y)), 'click', '1')

    def rect(self, window):
        """(x, y, width, height) of a window's own area on the screen as the X server has it now (not
        its frame's), or None once it is gone."""
        info = subprocess.run(['xwininfo', '-id', str(window)], env=self.env, capture_output=True, text=True).stdout
        found = [re.search(p, info) for p in (r'Absolute upper-left X:\s+(-?\d+)', r'Absolute upper-left Y:\s+(-?\d+)',
                                              r'Width:\s+(\d+)', r'Height:\s+(\d+)')]
        return tuple(int(m.group(1)) for m in found) if all(found) else None

    def locate(self, window, ident, what, also=(), ready=lambda got, rect: True, scale=1):
        """(reading, the window's rect) once the page element `ident` of `window` (an X window) is read
        where the window lies: the window kept its place and size while it was read, the element is
        shown inside it, and `ready(reading, rect)` holds. The reading holds `also` too; its boxes
        are in logical pixels, `scale` of the X server's each."""
        last = ['']

        def consistent():
            before = self.rect(window)
            got = self.elements([ident, *also])
            after = self.rect(window)
            last[0] = 'window %s then %s; %s' % (before, after, self.last_reading)
            if not before or before != after or not got or ident not in got:
                return None
            x, y, w, h = (v * scale for v in got[ident]['box'])
            wx, wy, ww, wh = before
            inside = w > 0 and h > 0 and wx <= x and x + w <= wx + ww and wy <= y and y + h <= wy + wh
            return inside and ready(got, before) and (got, before)
        return wait_for(what, consistent, lambda: last[0] + '\n' + self.output()[-3000:])

    def point(self, window, box, rect, scale=1):
        """The pointer to the middle of `box` (logical pixels on the screen, read while the window lay
        at `rect`), at that place in the window wherever the window lies now."""
        x, y, w, h = (v * scale for v in box)
        self.x('mousemove', '--sync', '--window', str(window), str(x + w // 2 - rect[0]), str(y + h // 2 - rect[1]))

    def press(self, window, ident, what, also=(), ready=lambda got, rect: True, scale=1):
        """A click in the middle of the page element `ident` of `window`, once `locate` finds it; the
        reading. A window that moves or changes its size between the reading and the click leaves
        unknown what is clicked: that fails (the caller waits for the program to place its windows
        first, with `ready`)."""
        got, rect = self.locate(window, ident, what, also, ready, scale)
        self.point(window, got[ident]['box'], rect, scale)
        now = self.rect(window)
        if now != rect:
            raise SystemExit('%s: the window moved from %s to %s before «%s» at %s was clicked' % (
                what, rect, now, ident, got[ident]['box']))
        self.x('click', '1')
        return got

    def lit(self, x, y, width, height, wide=40, dark=24):
        """Whether a rectangle of the screen shows, in a row of it, at least `wide` pixels that are not
        black."""
        if width <= 0 or height <= 0:
            return False
        pb = self.picture(x, y, width, height)
        if pb is None:
            return False
        data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
        bright = bytes(1 if v >= dark else 0 for v in range(256))
        for row in range(height):
            base = row * stride
            match = 0
            for c in range(3):
                match |= int.from_bytes(data[base + c:base + width * n:n].translate(bright), 'big')
            if match.bit_count() >= wide:
                return True
        return False

    def shows_colour(self, window, rgb, column=None, tolerance=24):
        """Whether a column of a window (its middle by default) shows a colour close to 0xRRGGBB."""
        x, y, w, h = self.geometry(window)
        pb = self.picture(x + (w // 2 if column is None else column), y, 1, h)
        if pb is None:
            return False
        data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
        want = ((rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255)
        return any(all(abs(data[row * stride + c] - want[c]) < tolerance for c in range(3)) for row in range(h))


LIME = 0xC8F53A
# The titles of the operator's viewer (the host's ID) and of its session toolbar.
VIEWER = 'Tavro — [0-9 ]+'
TOOLBAR = 'Tavro — сеанс'


def run_cases(cases, one_case, done):
    """Runs every case (its failures a list of texts), fails with all of them, else prints `done`."""
    tav, signal = sys.argv[1], sys.argv[2]
    failures = []
    for case in cases:
        failures += one_case(tav, signal, *case)
    if failures:
        raise SystemExit('\n'.join(failures))
    print(done)


def folder_file_dialogs(desk):
    """The desk's file dialogs open in a folder, not among the recent files, whose view does not
    open a path typed into its location (once the first file sent is among them)."""
    gtk = os.path.join(desk.env['XDG_CONFIG_HOME'], 'gtk-3.0')
    os.makedirs(gtk)
    with open(os.path.join(gtk, 'settings.ini'), 'w') as f:
        f.write('[Settings]\ngtk-recent-files-enabled=false\n')


def registered_host(desks, tav, server, width, height, env=None, a11y=False, wm=True, ident='111222333'):
    """The program started as a host on a screen of its own and registered with `server`: (its desk,
    its ID, its code)."""
    host = desks.desk('host', width, height, wm=wm, a11y=a11y)
    host_id, code = host.start_tav(tav, server, ident=ident, env=env)
    wait_for('the host to register', lambda: 'жду оператора' in host.output(), host.output)
    return host, host_id, code


def has_keyboard(desk, window):
    """Whether the X server sends the keys typed to `window`: the window manager gave it the focus,
    or, on a screen without one, where the keys go to the window under the pointer, that is it."""
    if desk.x('getwindowfocus') == str(window):
        return True
    pointer, rect = re.search(r'x:(-?\d+) y:(-?\d+)', desk.x('getmouselocation')), desk.rect(window)
    if desk.wm or not pointer or not rect:
        return False
    x, y = int(pointer.group(1)), int(pointer.group(2))
    return rect[0] <= x < rect[0] + rect[2] and rect[1] <= y < rect[1] + rect[3]


def click_field(desk, window, ident, what, also=()):
    """A click in the middle of the page field `ident` of `window` once two readings in a row find
    the window and the field where they were (the page fits its window to the cards it shows);
    returns the reading once the page shows the keyboard there: a key typed while the window
    manager has not yet given the window the focus, or while the page still moves its fields, goes
    elsewhere."""
    scale = int(desk.tav_env.get('GDK_SCALE', '1'))
    last = [None]

    def settled(got, rect):
        now = (rect, got[ident]['box'])
        same, last[0] = now == last[0], now
        return same
    desk.press(window, ident, what, also=also, ready=settled, scale=scale)
    return read_focus(desk, window, 'the keyboard in ' + what, [ident, *also],
                      lambda got: got['(focused)'].get('id') == ident)


def read_focus(desk, window, what, ids, want):
    """The reading of `ids` and the focused element ('(focused)') of `window`, once it has the
    keyboard and `want(reading)` holds."""
    seen = ['']
    title = desk.x('getwindowname', str(window))

    def check():
        got = desk.elements([*ids, '(focused)'], window=title)
        seen[0] = desk.last_reading
        return has_keyboard(desk, window) and got and all(k in got for k in ids + ['(focused)']) and want(got) and got
    return wait_for(what, check, lambda: seen[0] + '\n' + desk.output()[-3000:])


def type_connect(operator, window, host_id, host_code):
    """The ID and code typed into the operator's main page, each once the page shows it has the
    keyboard there (click_field), and read back before the next step."""
    ids = ['peer-id', 'peer-code']

    def digits(got, ident):
        return re.sub(r'\D', '', got[ident]['text'])
    click_field(operator, window, 'peer-id', 'the operator\'s ID field', also=['peer-code'])
    operator.x('type', '--delay', '40', host_id)
    # Nine digits move the keyboard to the code by themselves.
    read_focus(operator, window, 'the ID typed', ids,
               lambda got: digits(got, 'peer-id') == host_id and got['(focused)'].get('id') == 'peer-code')
    operator.x('type', '--delay', '40', host_code)
    read_focus(operator, window, 'the code typed', ids,
               lambda got: digits(got, 'peer-code') == host_code and got['(focused)'].get('id') == 'peer-code')


def viewer_shows(desk, viewer, toolbar):
    """What the operator's viewer shows below its toolbar: 'picture' (the host's screen: something lit
    beyond the middle band where the viewer's note lies), 'note' (lit only in that band: the note that
    it waits for the picture), 'black', or None when a window is gone."""
    v, t = desk.rect(viewer), desk.rect(toolbar)
    if not v or not t:
        return None
    x, y, w, h = v
    below = max(y, t[1] + t[3]) if t[0] < x + w and x < t[0] + t[2] else y
    middle, band = y + h // 2, max(h // 12, 1)
    top, bottom = max(below, middle - band), middle + band
    if desk.lit(x, below, w, top - below) or desk.lit(x, bottom, w, y + h - bottom):
        return 'picture'
    return 'note' if desk.lit(x, top, w, bottom - top) else 'black'


def session(host, operator, host_id, host_code, approve=True, seen=None):
    """The operator (a desk read through its accessibility bus) asks for the host as a person would:
    the ID and code typed into its main page and read back (type_connect), Enter; the host's user
    clicks «Разрешить» in the request (or leaves it unanswered). Returns once the host's banner is
    on its screen, and the operator's viewer shows the host's screen. `seen`, a list, gets each
    reading of the viewer while that was awaited: (its rect, what it showed)."""
    if not operator.a11y:
        raise SystemExit('the operator\'s desk must be read through its accessibility bus: keys typed '
                         'unseen may go elsewhere while the page still places its fields')
    type_connect(operator, operator.wait_window('Tavro'), host_id, host_code)
    operator.x('key', 'Return')
    wait_for('the host to see the request', lambda: 'оператор без пропуска' in host.output(),
             lambda: host.output()[-3000:] + operator.output()[-3000:])
    host_main = host.wait_window('Tavro')
    clicked = [0.0]

    def banner():
        if host.window('Tavro — подключён'):
            return True
        # The request is drawn once its lime "Разрешить" is: the narrow one of a dialog's button row
        # (the page's own lime button is wider, and dimmed under the request's veil). A click is
        # repeated only when the request still shows 10 s later.
        allow = approve and host.colour_box(host_main, LIME)
        # (A large text makes both wider, the window too.)
        narrow = max(300, host.geometry(host_main)[2] // 3) if allow else 0
        if allow and allow[2] < narrow and time.monotonic() - clicked[0] > 10:
            host.click(host_main, allow[0] + allow[2] // 2, allow[1] + allow[3] // 2)
            clicked[0] = time.monotonic()
        return False
    wait_for('the host\'s banner', banner, lambda: host.output()[-3000:] + operator.output()[-3000:], step=0.5)
    if approve:
        # The viewer comes up where and as large as it stays, with a note in its middle until the
        # first picture comes.
        viewer, toolbar = operator.wait_window(VIEWER), operator.wait_window(TOOLBAR)

        def picture():
            shows = viewer_shows(operator, viewer, toolbar)
            if seen is not None:
                seen.append((operator.rect(viewer), shows))
            return shows == 'picture'
        wait_for('the operator\'s viewer to show the host\'s screen', picture, lambda: operator.output()[-3000:])


def toolbar_placed(desk, viewer, scale=1):
    """A `ready` of Desk.locate for the session toolbar's elements: the toolbar lies where the program
    keeps it, over the viewer's picture (the part of it on the screen), centred 8 pixels below its
    top and, when its row does not fit (parts in «…»'s menu), as wide as the picture less 8 pixels
    at each side. (The reading holds «…», 'more-toggle'.)"""
    def ready(got, bar):
        pic = desk.rect(viewer)
        if not pic:
            return False
        left, right, top = max(pic[0], 0), min(pic[0] + pic[2], desk.width), max(pic[1], 0)
        x, y, w, h = bar
        folded = 'more-toggle' in got and got['more-toggle']['box'][2] > 0
        return (y == top + 8 and left <= x and x + w <= right and abs((x - left) - (right - x - w)) <= 2 * scale
                and (not folded or w >= right - left - 16 - 2 * scale))
    return ready


def press_toolbar(op, ident, what, scale=1):
    """A click on the session toolbar's element `ident` (Desk.press) once the toolbar lies in its
    place over the viewer; the reading."""
    toolbar, viewer = op.wait_window(TOOLBAR), op.wait_window(VIEWER)
    return op.press(toolbar, ident, what, also=['more-toggle'], ready=toolbar_placed(op, viewer, scale), scale=scale)


def read_elements(pid, ids, window=None):
    """Runs in a process of its own for each reading, or in a reader kept for a desk's readings of one
    window (Reader): the accessibility library keeps what it met on its first calls (the bus
    connection, the registry's first answer), so a call made while the registry was still being
    activated would otherwise stay unanswered for good."""
    import gi
    gi.require_version('Atspi', '2.0')
    from gi.repository import Atspi

    found = {}

    def described(node, ink=False):
        box = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
        states = node.get_state_set()
        out = {'box': [box.x, box.y, box.width, box.height], 'text': '', 'family': '', 'weight': None,
               'size': None, 'checked': states.contains(Atspi.StateType.CHECKED),
               'focused': states.contains(Atspi.StateType.FOCUSED), 'name': node.get_name() or '', 'ink': None,
               'unplaced': 0}
        try:
            count = Atspi.Text.get_character_count(node)
            out['text'] = Atspi.Text.get_text(node, 0, count)
            attrs = Atspi.Text.get_attribute_run(node, 0, True)[0] or {}
            out.update(family=attrs.get('family-name', ''), weight=attrs.get('weight'), size=attrs.get('size'))
            # Where the text's characters are laid out, shown or not (a call for each: only for the
            # texts inside an element). The extents of a range of them are not told reliably, those
            # of each character are, for the texts of blocks (not for inline runs).
            boxes = [Atspi.Text.get_character_extents(node, i, Atspi.CoordType.SCREEN)
                     for i in range(count if ink else 0)]
            placed = [(b.x, b.y, b.x + b.width, b.y + b.height) for b in boxes if b.width > 0 or b.height > 0]
            out['unplaced'] = len(boxes) - len(placed)
            if placed:
                left, top = min(b[0] for b in placed), min(b[1] for b in placed)
                out['ink'] = [left, top, max(b[2] for b in placed) - left, max(b[3] for b in placed) - top]
        except Exception:  # not a text
            pass
        return out

    def texts(node, depth=0):
        """The texts inside an element, each described, in the page's order."""
        out = []
        if node is None or depth > 20:
            return out
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            d = described(child, ink=True)
            if d['text'].strip() and d['text'] != '\ufffc':
                out.append(d)
            out += texts(child, depth + 1)
        return out

    def walk(node, depth=0):
        if node is None or depth > 80:
            return
        try:
            element = (node.get_attributes() or {}).get('id')
            if element in ids:
                found[element] = described(node)
            if element and element + '/texts' in ids:
                found[element + '/texts'] = texts(node)
            if '(focused)' in ids and node.get_state_set().contains(Atspi.StateType.FOCUSED):
                found['(focused)'] = dict(described(node), id=element or '')
            for i in range(node.get_child_count()):
                walk(node.get_child_at_index(i), depth + 1)
        except Exception:  # the tree changed under us; the next reading sees it anew
            pass

    def windows(app):
        if window is None:
            return [app]
        out = []
        for i in range(app.get_child_count()):
            with contextlib.suppress(Exception):  # a window that went meanwhile
                child = app.get_child_at_index(i)
                if child is not None and child.get_name() == window:
                    out.append(child)
        return out

    desk = Atspi.get_desktop(0)
    count = desk.get_child_count()
    if count < 0:
        raise SystemExit('the registry did not list the applications')
    for i in range(count):
        app = desk.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                for top in windows(app):
                    walk(top)
        except Exception:
            continue
    return found


def serve():
    """Readings asked for on stdin, one a line ([pid, ids, window]), each answered on a line of
    stdout (null when it failed)."""
    for line in sys.stdin:
        try:
            pid, ids, window = json.loads(line)
            found = read_elements(pid, set(ids), window)
        except (Exception, SystemExit):  # the registry's failure ends only this reading
            found = None
        print(json.dumps(found), flush=True)


def read_selected(pid):
    """Runs in a process of its own, as read_elements does."""
    import gi
    gi.require_version('Atspi', '2.0')
    from gi.repository import Atspi

    found = []

    def walk(node, depth=0):
        if node is None or depth > 80:
            return
        try:
            if node.get_role() == Atspi.Role.TABLE_CELL and node.get_state_set().contains(Atspi.StateType.SELECTED):
                found.append(node.get_name())
            for i in range(node.get_child_count()):
                walk(node.get_child_at_index(i), depth + 1)
        except Exception:  # the tree changed under us; the next reading sees it anew
            pass

    desk = Atspi.get_desktop(0)
    for i in range(max(0, desk.get_child_count())):
        app = desk.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                walk(app)
        except Exception:
            continue
    print(json.dumps(found))


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == '--serve':
        serve()
    elif len(sys.argv) > 2 and sys.argv[1] == '--read':
        print(json.dumps(read_elements(int(sys.argv[2]), set(sys.argv[3:]))))
    elif len(sys.argv) > 2 and sys.argv[1] == '--selected':
        read_selected(int(sys.argv[2]))
    else:
        sys.exit('a module for the window tests and benchmarks')
