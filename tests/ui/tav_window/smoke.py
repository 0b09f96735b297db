#!/usr/bin/python3
"""The real main window on an Xvfb screen: the page runs under the shell's content security policy
and shows this computer's ID and access code.

    smoke.py <tav program>

What the page shows is read the way a screen reader reads it, through the accessibility bus of a
session bus of our own. The ID comes from the data folder, the code from the program's standard
error. The ID's and code's look (monospaced, 28 px, bold) shows that the stylesheet applied; the
values themselves show that the page's scripts ran and reached the shell.

Everything the test starts lives in a runtime folder of its own and ends with it. The accessibility
bus's socket is named after the display number; under a shared folder a bus left by an earlier run
on the same display number takes the name over when it exits (it removes the socket file, which by
then is the new bus's), and the new bus can no longer be reached: neither the registry nor the
program's page ever shows up."""
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

# Seconds for each thing waited for. It only ends a hang: on a loaded machine (a parallel run of the
# whole suite beside fuzzers, load ~35 on 8 cores) the page took over 60 s to show its first values.
BOUND = 180
# One reading of the accessibility tree; a reading the bus never answers is ended and made again.
READ_BOUND = 60

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
libc = ctypes.CDLL(None, use_errno=True)


def wait_for(what, fn, seen=lambda: ''):
    until = time.monotonic() + BOUND
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > until:
            raise SystemExit('timed out waiting for ' + what + '\n' + seen())
        time.sleep(0.2)


def session_members(sid):
    """Live processes (not zombies) of the session that `sid` leads, the leader included."""
    found = []
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open('/proc/%s/stat' % entry) as f:
                    fields = f.read().rsplit(')', 1)[1].split()
                if int(fields[3]) == sid and fields[0] != 'Z':
                    found.append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
    return found


def reap():
    """Collects the exit of every child that has ended (orphans of our processes come to us)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def die_with_parent():
    # A test ended by force (the runner's time limit) leaves nothing running either.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start(args, env, **kwargs):
    """Starts a process as the leader of a session of its own: whatever it starts (the program's web
    processes, the accessibility bus and the registry the bus activates) can be found and ended."""
    return subprocess.Popen(args, env=env, start_new_session=True, preexec_fn=die_with_parent, **kwargs)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for pid in session_members(proc.pid):
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass

    def ended():
        reap()
        return not session_members(proc.pid)
    wait_for('the processes of %s to end' % proc.args[0], ended)


def start_xvfb(env):
    r, w = os.pipe()
    proc = start(['Xvfb', '-displayfd', str(w), '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], env,
                 pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b''
    with os.fdopen(r, 'rb') as f:
        number = f.readline().strip()
    if not number:
        stop(proc)
        raise SystemExit('Xvfb did not start')
    return proc, ':' + number.decode()


def grouped(digits):
    return ' '.join(digits[i:i + 3] for i in range(0, len(digits), 3))


def read_tree(pid, ids):
    """Runs in a process of its own for each reading: the accessibility library keeps what it met on
    its first calls (the bus connection, the registry's first answer), so a call made while the
    registry was still being activated would otherwise stay unanswered for good. Prints the process
    IDs of the applications on the bus and, for the given program, the text and look of the page
    elements with the given ids."""
    import gi
    gi.require_version('Atspi', '2.0')
    from gi.repository import Atspi

    def by_id(node, out, depth=0):
        if node is None or depth > 80:
            return out
        try:
            element = (node.get_attributes() or {}).get('id')
            if element in ids:
                out[element] = node
            for i in range(node.get_child_count()):
                by_id(node.get_child_at_index(i), out, depth + 1)
        except Exception:  # the tree changed under us; the next reading sees it anew
            pass
        return out

    def described(node):
        try:
            text = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
            attrs = Atspi.Text.get_attribute_run(node, 0, True)[0] or {}
        except Exception:
            return None
        return {'text': text, 'family': attrs.get('family-name', ''), 'weight': attrs.get('weight'),
                'size': attrs.get('size')}

    desk = Atspi.get_desktop(0)
    count = desk.get_child_count()
    if count < 0:
        raise SystemExit('the registry did not list the applications')
    apps, found = [], {}
    for i in range(count):
        app = desk.get_child_at_index(i)
        try:
            app_pid = app.get_process_id() if app is not None else None
        except Exception:
            continue
        apps.append(app_pid)
        if app_pid == pid:
            found = by_id(app, {})
    print(json.dumps({'apps': apps, 'elements': {k: described(v) for k, v in found.items()}}))


class Reader:
    """Reads the tree through a fresh process each time and keeps what the last reading said."""

    def __init__(self, env):
        self.env = env
        self.last = 'no reading yet'

    def read(self, pid=0, ids=()):
        try:
            done = subprocess.run([sys.executable, os.path.abspath(__file__), '--read', str(pid)] + list(ids),
                                  env=self.env, capture_output=True, text=True, timeout=READ_BOUND)
        except subprocess.TimeoutExpired:
            self.last = 'a reading took over %d s' % READ_BOUND
            return None
        lines = done.stdout.strip().splitlines()
        self.last = 'reading: exit %d, %s\n%s' % (done.returncode, lines[-1] if lines else 'no output',
                                                   done.stderr.strip()[-1500:])
        if done.returncode != 0 or not lines:
            return None
        return json.loads(lines[-1])


def main():
    program = sys.argv[1]
    # Processes whose parents end before them (the registry the bus activates, the web processes of
    # the program) come to this process, which collects them when they end.
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1)
    children = []
    with tempfile.TemporaryDirectory() as tmp:
        try:
            home = os.path.join(tmp, 'home')
            run = os.path.join(tmp, 'run')
            data = os.path.join(tmp, 'data')
            os.makedirs(home)
            os.makedirs(run, mode=0o700)
            os.makedirs(data)
            bus_path = os.path.join(run, 'bus')
            desk = {
                'PATH': os.environ.get('PATH', '/usr/bin:/bin'),
                'HOME': home,
                'XDG_RUNTIME_DIR': run,
                'XDG_CACHE_HOME': os.path.join(home, 'cache'),
                'XDG_DATA_HOME': os.path.join(home, 'share'),
                'XDG_CONFIG_HOME': os.path.join(home, 'config'),
                'DBUS_SESSION_BUS_ADDRESS': 'unix:path=' + bus_path,
            }
            xvfb, display = start_xvfb(desk)
            children.append(xvfb)
            desk['DISPLAY'] = display
            bus = start(['dbus-daemon', '--session', '--nofork', '--nopidfile', '--address=unix:path=' + bus_path],
                        desk, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            children.append(bus)
            wait_for('the session bus', lambda: os.path.exists(bus_path))
            # On a desktop the accessibility bus and its registry run before programs start. Started
            # on demand, on a loaded machine they can come too late for the page's web process,
            # which then never joins the bus, and there is no page to read: start them first.
            launcher = start(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'], desk,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            children.append(launcher)

            def bus_answers():
                try:
                    return subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.a11y.Bus',
                                           '/org/a11y/bus', 'org.a11y.Bus.GetAddress'],
                                          env=desk, capture_output=True, timeout=10).returncode == 0
                except subprocess.TimeoutExpired:
                    return False
            wait_for('the accessibility bus', bus_answers)
            reader = Reader(desk)
            wait_for('the accessibility registry', reader.read, lambda: reader.last)

            log_path = os.path.join(tmp, 'tav.log')
            log = open(log_path, 'wb')
            env = dict(desk, TAV_DATA_DIR=data,
                       # Nothing listens there: the host side keeps trying while the window is read.
                       TAV_SERVER='ws://127.0.0.1:9/ws', TAV_NO_TURN='1', TAV_SYNTHETIC='')
            tav = start([program], env, stdout=log, stderr=subprocess.STDOUT)
            children.append(tav)

            def started():
                with open(log_path, encoding='utf-8', errors='replace') as f:
                    m = re.search(r'ID ([\d ]+?)\s+код ([\d ]+)', f.read())
                return m and (m.group(1).replace(' ', ''), m.group(2).replace(' ', ''))

            _, code = wait_for('the ID and code on standard error', started)
            my_id = open(os.path.join(data, 'id'), encoding='utf-8').read().strip()
            want = {'my-id': grouped(my_id), 'my-code': grouped(code)}
            print('expecting', want)

            def shown():
                page = reader.read(tav.pid, want)
                elements = page and page['elements']
                return elements and all((elements.get(k) or {}).get('text') == v for k, v in want.items()) and elements

            def what_is_shown():
                with open(log_path, encoding='utf-8', errors='replace') as f:
                    out = f.read()[-2000:]
                return 'program %d; last %s\nprogram output:\n%s' % (tav.pid, reader.last, out)

            elements = wait_for('the page to show the ID and code', shown, what_is_shown)
            for element, look in elements.items():
                print(element, repr(look['text']), look['family'], look['weight'], look['size'])
                if ('mono' in look['family'].lower(), look['weight'], look['size']) != (True, '700', '21pt'):
                    raise SystemExit('the stylesheet did not apply to ' + element + ': ' + repr(look))
            print('main window shows the ID and code')
        finally:
            # The program first (its web processes end after it), the displays and buses it used last;
            # the folder goes only once nothing started here runs.
            for p in reversed(children):
                stop(p)
            reap()


if __name__ == '__main__':
    if len(sys.argv) > 2 and sys.argv[1] == '--read':
        read_tree(int(sys.argv[2]), set(sys.argv[3:]))
    else:
        main()
