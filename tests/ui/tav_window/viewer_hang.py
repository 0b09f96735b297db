#!/usr/bin/python3
"""A viewer whose window thread hangs, in a real session between two real programs (host and
operator on screens of their own under openbox, through tav-signal): the operator gets the keyboard
back, and the session ends at once saying why wherever a person reads it. The operator's session-end
view, journal and session report name the hung viewer, not the user; the host's view and report do
not claim that the operator chose to end (all the host can know is that the operator's side ended).

    viewer_hang.py <tav> <tav-signal>

The hang is real: the operator program's viewer thread (named tav-viewer) is stopped from outside
with ptrace, in its own code between two system calls, while the rest of the program runs on; it is
let go once the host has seen the session end. The views are read through the accessibility bus of
each screen."""
import ctypes
import glob
import json
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

PTRACE_SINGLESTEP, PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 9, 17, 0x4206, 0x4207
WALL = 0x40000000  # waitpid: threads too
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long
x11 = ctypes.CDLL('libX11.so.6')
x11.XOpenDisplay.argtypes, x11.XOpenDisplay.restype = [ctypes.c_char_p], ctypes.c_void_p
x11.XDefaultRootWindow.argtypes, x11.XDefaultRootWindow.restype = [ctypes.c_void_p], ctypes.c_ulong
x11.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                              ctypes.c_ulong]
x11.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]



def keyboard_free(desk):
    """Whether another client could take the keyboard of the desk's screen now (no window holds it)."""
    d = x11.XOpenDisplay(desk.display.encode())
    if not d:
        return False
    try:
        free = x11.XGrabKeyboard(d, x11.XDefaultRootWindow(d), 0, 1, 1, 0) == 0
        if free:
            x11.XUngrabKeyboard(d, 0)
        return free
    finally:
        x11.XCloseDisplay(d)


def viewer_thread(pid):
    for tid in os.listdir('/proc/%d/task' % pid):
        try:
            with open('/proc/%d/task/%s/comm' % (pid, tid)) as f:
                if f.read().strip() == 'tav-viewer':
                    return int(tid)
        except OSError:
            pass
    return None


class Stopped:
    """A thread of a process stopped where it runs its own code (not inside a system call), the rest
    of the process running on, until the block ends."""

    def __init__(self, pid, tid):
        self.pid, self.tid = pid, tid

    def call(self, request, data=0):
        if libc.ptrace(request, self.tid, None, ctypes.c_void_p(data)) != 0:
            raise SystemExit('ptrace %#x of thread %d: %s' % (request, self.tid, os.strerror(ctypes.get_errno())))

    def in_syscall(self):
        with open('/proc/%d/task/%d/syscall' % (self.pid, self.tid)) as f:
            return f.read().split()[0] != '-1'

    def __enter__(self):
        self.call(PTRACE_SEIZE)
        self.call(PTRACE_INTERRUPT)
        os.waitpid(self.tid, WALL)
        # Stopped in a system call (its poll), it would only be waiting: one instruction at a time
        # until the call has returned into the thread's own code.
        signal = 0
        for _ in range(10000):
            if not self.in_syscall():
                return self
            self.call(PTRACE_SINGLESTEP, signal)
            _, status = os.waitpid(self.tid, WALL)
            # A signal that came meanwhile is passed on with the next step.
            signal = os.WSTOPSIG(status) if os.WIFSTOPPED(status) and os.WSTOPSIG(status) != 5 else 0
        raise SystemExit('thread %d stayed in system calls' % self.tid)

    def __exit__(self, *exc):
        self.call(PTRACE_DETACH)


def journal(desk):
    """The desk's journal records, oldest first."""
    path = os.path.join(desk.data, 'journal.jsonl')
    if not os.path.exists(path):
        return []
    with open(path, encoding='utf-8') as f:
        return [json.loads(line) for line in f if line.strip()]


def journal_result(desk):
    return (journal(desk) or [{}])[-1].get('result')


def report_end(desk):
    """The «Завершение» of the newest session report, or None."""
    reports = sorted(glob.glob(os.path.join(desk.data, 'sessions', '*.md')))
    if not reports:
        return None
    with open(reports[-1], encoding='utf-8') as f:
        m = re.search(r'^\| Завершение \| (.*) \|$', f.read(), re.M)
    return m and m.group(1)


def end_view(desk):
    """The «Сеанс окончен» view's line on who ended it, once it shows one."""
    got = desk.elements(['end-who'], window='Tavro')
    return got and (got.get('end-who') or {}).get('text', '').strip()


# Where each side tells the end, how it is read there, and what it must say.
PLACES = [
    ('operator', 'session-end view', end_view, 'Окно просмотра не отвечало — сеанс остановлен'),
    ('operator', 'journal', journal_result, 'Окно просмотра не отвечало — сеанс остановлен'),
    ('operator', 'session report', report_end, 'окно просмотра не отвечало — сеанс остановлен'),
    ('host', 'session-end view', end_view, 'Отключено на стороне оператора'),
    ('host', 'session report', report_end, 'отключено на том компьютере'),
]


def main():
    tav, signal = sys.argv[1], sys.argv[2]
    failures = []
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host, host_id, code = tav_desk.registered_host(desks, tav, server, 1280, 720, a11y=True)
        op = desks.desk('operator', 1280, 800, a11y=True)
        op.start_tav(tav, server, ident='444555666')
        tav_desk.session(host, op, host_id, code)
        viewer = op.wait_window(tav_desk.VIEWER)
        op.x('windowactivate', viewer)
        tav_desk.wait_for('the viewer to hold the keyboard', lambda: not keyboard_free(op), lambda: op.output()[-3000:])
        tid = tav_desk.wait_for('the viewer\'s thread', lambda: viewer_thread(op.tav.pid))
        with Stopped(op.tav.pid, tid):
            tav_desk.wait_for('the keyboard back', lambda: keyboard_free(op), lambda: op.output()[-3000:])
            try:
                tav_desk.wait_for('the host to see the end', lambda: journal(host), lambda: host.output()[-3000:])
            except SystemExit as e:
                failures.append('the session did not end while the viewer hung: %s' % e)
        for side, place, read, want in PLACES:
            desk = op if side == 'operator' else host
            last = [None]

            def told():
                last[0] = read(desk)
                return last[0]
            try:
                tav_desk.wait_for('the %s\'s %s' % (side, place), told,
                                  lambda: '%s\n%s' % (getattr(desk, 'last_reading', ''), desk.output()[-3000:]))
            except SystemExit:
                pass
            if last[0] != want:
                failures.append('the %s\'s %s says «%s», not «%s»' % (side, place, last[0], want))
    if failures:
        raise SystemExit('\n'.join(failures))
    print('a hung viewer ends the session and says so')


if __name__ == '__main__':
    main()
