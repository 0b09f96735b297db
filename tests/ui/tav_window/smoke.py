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
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402


def grouped(digits):
    return ' '.join(digits[i:i + 3] for i in range(0, len(digits), 3))


def main():
    program = sys.argv[1]
    with tav_desk.Desks() as desks:
        desk = desks.desk('main', 1280, 800, wm=False, a11y=True)
        # The registry answers before the program starts, as on a desktop.
        tav_desk.wait_for('the accessibility registry', lambda: desk.elements([], pid=0) is not None,
                          lambda: desk.last_reading)
        # Nothing listens there: the host side keeps trying while the window is read.
        _, code = desk.start_tav(program, 'ws://127.0.0.1:9/ws', env={'TAV_SYNTHETIC': ''})
        with open(os.path.join(desk.data, 'id'), encoding='utf-8') as f:
            my_id = f.read().strip()
        want = {'my-id': grouped(my_id), 'my-code': grouped(code)}
        print('expecting', want)

        def shown():
            elements = desk.elements(want)
            return elements and all((elements.get(k) or {}).get('text') == v for k, v in want.items()) and elements

        def what_is_shown():
            return 'program %d; last %s\nprogram output:\n%s' % (desk.tav.pid, desk.last_reading,
                                                                 desk.output()[-2000:])

        elements = tav_desk.wait_for('the page to show the ID and code', shown, what_is_shown)
        for element, look in elements.items():
            print(element, repr(look['text']), look['family'], look['weight'], look['size'])
            if ('mono' in look['family'].lower(), look['weight'], look['size']) != (True, '700', '21pt'):
                raise SystemExit('the stylesheet did not apply to ' + element + ': ' + repr(look))
        print('main window shows the ID and code')


if __name__ == '__main__':
    main()
