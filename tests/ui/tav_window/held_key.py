#!/usr/bin/python3
"""A key held down on a desk of the window tests types once, however long it is held and however
busy the machine: the desk's keyboard does not repeat, so what a test types is what it meant. The
real main window under openbox; each key is held over a busy period (every processor kept busy, for
well over the usual repeat delay), then a closing digit is typed, and the ID field must show exactly
the one press and that digit.

    held_key.py <tav>

The field is found and read through the accessibility bus."""
import os
import re
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

FIELD = 'peer-id'
HELD = 3  # seconds: over four times the usual 660 ms repeat delay, and a busy machine stretches it
CLOSING = '7'  # typed after each release: once it shows, every event of the hold has been handled

# The field's digits before, the key held, the digits after it and the closing digit.
CASES = [
    ('', '3', '37'),
    ('12345', 'BackSpace', '12347'),
]


def main():
    tav = sys.argv[1]
    failures = []
    with tav_desk.Desks() as desks:
        desk = desks.desk('operator', 1280, 800, a11y=True)
        tav_desk.wait_for('the accessibility registry', lambda: desk.elements([], pid=0) is not None,
                          lambda: desk.last_reading)
        # Nothing listens there: the page works all the same.
        desk.start_tav(tav, 'ws://127.0.0.1:9/ws')
        main = desk.wait_window('Tavro')

        def digits():
            return re.sub(r'\D', '', (desk.elements([FIELD]) or {}).get(FIELD, {}).get('text', ''))

        def busy():
            """One spinning process for each processor, ended with the desks."""
            return [desks.start([sys.executable, '-c', 'while True: pass'], desk.env)
                    for _ in range(os.cpu_count() or 1)]

        for before, key, after in CASES:
            tav_desk.click_field(desk, main, FIELD, 'the ID field')
            desk.x('key', 'ctrl+a', 'BackSpace')
            if before:
                desk.x('type', '--delay', '40', before)
            tav_desk.wait_for('the field to show «%s»' % before, lambda: digits() == before, lambda: desk.last_reading)
            spinners = busy()
            desk.x('keydown', key)
            time.sleep(HELD)  # the hold itself: what is looked at comes after it
            desk.x('keyup', key)
            for p in spinners:
                tav_desk.stop(p)
            desk.x('type', CLOSING)
            # Done once the closing digit shows, or once the field holds more than it should (nine
            # digits move the keyboard on to the code, where the closing digit would go).
            shown = tav_desk.wait_for('the closing digit',
                                      lambda: (lambda d: (d.endswith(CLOSING) or len(d) > len(after)) and d)(digits()),
                                      lambda: desk.last_reading)
            if shown != after:
                failures.append('%s held for %d s over «%s» left «%s», not «%s»' % (key, HELD, before, shown, after))
    if failures:
        raise SystemExit('\n'.join(failures))
    print('a held key types once')


if __name__ == '__main__':
    main()
