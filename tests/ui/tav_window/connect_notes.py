#!/usr/bin/python3
"""A refusal's note in the operator's real main window goes once the field it is about is corrected,
and stays while the other field changes: an ID nobody has («…не в сети») and a wrong code for a real
host («Неверный код…»), each typed and sent with Enter as a person would. The note says that the
connection failed («Не удалось подключиться: …»), not that a session ended. Two real programs through
tav-signal, under openbox.

    connect_notes.py <tav> <tav-signal>

The fields are found through the accessibility bus once; the note is read from what the screen shows
under the connect button: the red of an error, or none."""
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

FIELDS = ['peer-id', 'peer-code', 'connect-btn']
RED = (0xC7, 0x3A, 0x3A)  # an error note's text


def main():
    tav, signal = sys.argv[1], sys.argv[2]
    failures = []
    with tav_desk.Desks() as desks:
        server = desks.signal_server(signal)
        host, host_id, code = tav_desk.registered_host(desks, tav, server, 1280, 720)
        op = desks.desk('operator', 1280, 800, a11y=True)
        op.start_tav(tav, server, ident='444555666')
        op.wait_window('Tavro')
        boxes = tav_desk.wait_for('the connect form', lambda: (lambda g: g if g and len(g) == len(FIELDS) else None)(
            op.elements(FIELDS)), lambda: op.last_reading)
        boxes = {k: v['box'] for k, v in boxes.items()}
        bx, by, bw, bh = boxes['connect-btn']
        note_area = (bx, by + bh, bw, 40)

        def red_note():
            """Whether the note under the button shows red text."""
            pb = op.picture(*note_area)
            data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
            red = sum(1 for row in range(note_area[3]) for col in range(note_area[2])
                      if all(abs(data[row * stride + col * n + c] - RED[c]) < 40 for c in range(3)))
            return red >= 30

        def shows(field, digits):
            got = op.elements([field])
            return got and field in got and got[field]['text'].replace(' ', '') == digits

        def backspace(field, digits):
            """One digit taken off the end of a field that holds `digits`; returns once it shows that."""
            x, y, w, h = boxes[field]
            op.x('mousemove', '--sync', str(x + w // 2), str(y + h // 2), 'click', '1')
            op.x('key', 'End', 'BackSpace')
            tav_desk.wait_for('%s to show %s' % (field, digits[:-1]), lambda: shows(field, digits[:-1]),
                              lambda: op.last_reading)

        wrong = '%06d' % ((int(code) + 1) % 1000000)
        # The ID and code sent, what the operator's program logs of the refusal, the field the note is
        # about and the other one.
        cases = [
            ('111111111', code, 'не в сети', 'peer-id', 'peer-code'),
            (host_id, wrong, 'неверный код', 'peer-code', 'peer-id'),
        ]
        def send(ident, sent_code, logged):
            """Both fields emptied, then the ID and the code typed in one go (the page moves on to the
            code by itself), sent once both show what was typed; returns once the refusal is logged
            and its note is red."""
            for field in ['peer-code', 'peer-id']:
                x, y, w, h = boxes[field]
                op.x('mousemove', '--sync', str(x + w // 2), str(y + h // 2), 'click', '1')
                op.x('key', 'ctrl+a', 'BackSpace')
            op.x('type', '--delay', '40', ident + sent_code)
            for field, digits in [('peer-id', ident), ('peer-code', sent_code)]:
                tav_desk.wait_for('%s to show %s' % (field, digits), lambda: shows(field, digits),
                                  lambda: op.last_reading)
            before = op.output().count(logged)
            op.x('key', 'Return')
            tav_desk.wait_for('the refusal «%s» in red' % logged,
                              lambda: red_note() and op.output().count(logged) > before,
                              lambda: op.output()[-3000:])

        for ident, sent_code, logged, about, other in cases:
            send(ident, sent_code, logged)
            sent = {'peer-id': ident, 'peer-code': sent_code}
            backspace(other, sent[other])
            if not red_note():
                failures.append('the note on «%s» went when %s changed' % (logged, other))
            backspace(about, sent[about])
            try:
                tav_desk.wait_for('the note to go', lambda: not red_note())
            except SystemExit:
                failures.append('the note on «%s» stayed after %s was corrected' % (logged, about))
        # What the note says: no session began, so none is said to have ended. (Read last: once the
        # note's text has been read, the accessibility tree of this web view answers no more readings.)
        send(host_id, wrong, 'неверный код')
        note = (op.elements(['connect-note']) or {}).get('connect-note', {}).get('text')
        if note != 'Не удалось подключиться: Неверный код — проверьте цифры':
            failures.append('the refusal of a wrong code reads «%s»; %s' % (note, op.last_reading))
    if failures:
        raise SystemExit('\n'.join(failures))
    print('a refusal\'s note goes with the field it is about')


if __name__ == '__main__':
    main()
