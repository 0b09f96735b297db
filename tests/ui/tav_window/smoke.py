#!/usr/bin/python3
"""The real main window on an Xvfb screen: the page runs under the shell's content security policy
and shows this computer's ID and access code.

    smoke.py <tav program>

What the page shows is read the way a screen reader reads it, through the accessibility bus of a
session bus of our own. The ID comes from the data folder, the code from the program's standard
error. The ID's and code's look (monospaced, 28 px, bold) shows that the stylesheet applied; the
values themselves show that the page's scripts ran and reached the shell."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

# Seconds for each thing waited for. It only ends a hang: on a loaded machine (a parallel run of the
# whole suite beside fuzzers, load ~35 on 8 cores) the page took over 60 s to show its first values.
BOUND = 180


def wait_for(what, fn, seen=lambda: ''):
    until = time.monotonic() + BOUND
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > until:
            raise SystemExit('timed out waiting for ' + what + '\n' + seen())
        time.sleep(0.2)


def descendants(pid):
    """Process IDs in the session that `pid` leads (the program and its web processes)."""
    found = []
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open('/proc/%s/stat' % entry) as f:
                    fields = f.read().rsplit(')', 1)[1].split()
                if int(fields[3]) == pid and int(entry) != pid:  # session ID
                    found.append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
    return found


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
                            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b''
    with os.fdopen(r, 'rb') as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        raise SystemExit('Xvfb did not start')
    return proc, ':' + number.decode()


def by_id(node, ids, out, depth=0):
    """The accessibles of the page elements with the given ids, below node."""
    if node is None or depth > 80:
        return out
    try:
        element = (node.get_attributes() or {}).get('id')
        if element in ids:
            out[element] = node
        for i in range(node.get_child_count()):
            by_id(node.get_child_at_index(i), ids, out, depth + 1)
    except Exception:  # the tree changed under us; the next round reads it again
        pass
    return out


def page_elements(pid, ids):
    desk = Atspi.get_desktop(0)
    for i in range(desk.get_child_count()):
        app = desk.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return by_id(app, ids, {})
        except Exception:
            continue
    return {}


def text_of(node):
    try:
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except Exception:
        return None


def grouped(digits):
    return ' '.join(digits[i:i + 3] for i in range(0, len(digits), 3))


def main():
    program = sys.argv[1]
    children = []
    with tempfile.TemporaryDirectory() as tmp:
        try:
            xvfb, display = start_xvfb()
            children.append(xvfb)
            bus_path = os.path.join(tmp, 'bus')
            bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--nopidfile', '--address=unix:path=' + bus_path],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            children.append(bus)
            wait_for('the session bus', lambda: os.path.exists(bus_path))
            data = os.path.join(tmp, 'data')
            home = os.path.join(tmp, 'home')
            os.makedirs(data)
            os.makedirs(home)
            env = {
                'PATH': os.environ.get('PATH', '/usr/bin:/bin'),
                'DISPLAY': display,
                'DBUS_SESSION_BUS_ADDRESS': 'unix:path=' + bus_path,
                'HOME': home,
                'XDG_CACHE_HOME': os.path.join(home, 'cache'),
                'XDG_DATA_HOME': os.path.join(home, 'share'),
                'XDG_CONFIG_HOME': os.path.join(home, 'config'),
                'TAV_DATA_DIR': data,
                # Nothing listens there: the host side keeps trying while the window is read.
                'TAV_SERVER': 'ws://127.0.0.1:9/ws',
                'TAV_NO_TURN': '1',
                'TAV_SYNTHETIC': '',
            }
            os.environ.update({'DISPLAY': display, 'DBUS_SESSION_BUS_ADDRESS': env['DBUS_SESSION_BUS_ADDRESS']})
            # On a desktop the accessibility bus and its registry run before programs start. Started
            # on demand, on a loaded machine they can come too late for the page's web process,
            # which then never joins the bus, and there is no page to read: start them first.
            # The bus is launched here and asked for its address from another process: this process's
            # accessibility library keeps the outcome of its first attempt to reach the bus, so its
            # first call must come only once the bus answers.
            launcher = subprocess.Popen(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            children.append(launcher)

            def bus_answers():
                try:
                    return subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.a11y.Bus',
                                           '/org/a11y/bus', 'org.a11y.Bus.GetAddress'],
                                          capture_output=True, timeout=10).returncode == 0
                except subprocess.TimeoutExpired:
                    return False
            wait_for('the accessibility bus', bus_answers)

            def registry_answers():
                try:
                    return Atspi.get_desktop(0).get_child_count() >= 0
                except Exception:
                    return False
            wait_for('the accessibility registry', registry_answers)
            log_path = os.path.join(tmp, 'tav.log')
            log = open(log_path, 'wb')
            # A session of its own, so that its web processes can be found and waited for.
            tav = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            tav.is_program = True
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
                found = page_elements(tav.pid, set(want))
                return all(k in found and text_of(found[k]) == v for k, v in want.items()) and found

            def what_is_shown():
                found = page_elements(tav.pid, set(want))
                with open(log_path, encoding='utf-8', errors='replace') as f:
                    out = f.read()[-2000:]
                return 'shown: %r\nprogram output:\n%s' % ({k: text_of(v) for k, v in found.items()}, out)

            nodes = wait_for('the page to show the ID and code', shown, what_is_shown)
            for element, node in nodes.items():
                attrs = Atspi.Text.get_attribute_run(node, 0, True)[0] or {}
                print(element, repr(text_of(node)), attrs.get('family-name'), attrs.get('weight'), attrs.get('size'))
                look = ('mono' in attrs.get('family-name', '').lower(), attrs.get('weight'), attrs.get('size'))
                if look != (True, '700', '21pt'):
                    raise SystemExit('the stylesheet did not apply to ' + element + ': ' + repr(attrs))
            print('main window shows the ID and code')
        finally:
            for p in reversed(children):
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
                    try:
                        p.wait(10)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
                if getattr(p, 'is_program', False):
                    # The web processes end after the program; the folder goes only after them.
                    for pid in descendants(p.pid):
                        try:
                            os.kill(pid, signal.SIGTERM)
                        except OSError:
                            pass
                    wait_for('the web processes to end', lambda: not descendants(p.pid))


if __name__ == '__main__':
    main()
