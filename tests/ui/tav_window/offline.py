#!/usr/bin/python3
"""A host whose signalling server's certificate is refused: the real program says why in its log,
and keeps trying until the server has a certificate for its name. Its user who connects to another
computer meanwhile meets the same refusal as an error: a red note that says the connection failed and
why.

    offline.py <tav program> <tav-signal program>

tav-signal serves wss with a certificate of a CA made here, which the program trusts
(SSL_CERT_FILE), but for another name than the one the program connects to. (The status line's
text is not exposed to screen readers, so the page tests show what it says of the same event.)"""
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402


def make_ca(folder, names):
    """A CA and a server certificate it signed for `names`; (CA file, certificate, key)."""
    ca, ca_key = os.path.join(folder, 'ca.pem'), os.path.join(folder, 'ca.key')
    cert, key = os.path.join(folder, 'server.pem'), os.path.join(folder, 'server.key')
    csr, ext = os.path.join(folder, 'server.csr'), os.path.join(folder, 'server.ext')
    with open(ext, 'w') as f:
        f.write('subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' % ','.join(names))
    ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
    for args in (['req', '-x509', *ec, '-keyout', ca_key, '-out', ca, '-days', '2', '-subj', '/CN=Tavro test CA',
                  '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'],
                 ['req', *ec, '-keyout', key, '-out', csr, '-subj', '/CN=tavro-test-server'],
                 ['x509', '-req', '-in', csr, '-CA', ca, '-CAkey', ca_key, '-CAcreateserial', '-days', '2', '-out',
                  cert, '-extfile', ext]):
        subprocess.run(['openssl', *args], check=True, capture_output=True)
    return ca, cert, key


RED = (0xC7, 0x3A, 0x3A)  # an error note's text


def red_below(desk, window, button):
    """Whether the strip under a button of a window shows red text (some 30 pixels of it)."""
    x, y, _, _ = desk.geometry(window)
    bx, by, bw, bh = button
    pb = desk.picture(x + bx, y + by + bh, bw, 40)
    data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
    return sum(1 for row in range(40) for col in range(bw)
               if all(abs(data[row * stride + col * n + c] - RED[c]) < 40 for c in range(3))) >= 30


def main():
    program, signal_program = sys.argv[1], sys.argv[2]
    with tav_desk.Desks() as desks:
        ca_dir = os.path.join(desks.tmp, 'ca')
        os.makedirs(ca_dir)
        ca, cert, key = make_ca(ca_dir, ['DNS:other.example'])
        # What the program trusts, read anew at every connection.
        trusted = os.path.join(desks.tmp, 'trusted.pem')
        with open(trusted, 'w') as f:
            f.write(open(ca).read())
        log = os.path.join(desks.tmp, 'signal.log')
        bad = desks.start([signal_program, '--no-bindings', '--listen', 'off', '--tls-listen', '127.0.0.1:0', '--cert', cert, '--key',
                           key], {'PATH': os.environ.get('PATH', '/usr/bin:/bin')}, log)

        def port():
            with open(log, encoding='utf-8', errors='replace') as f:
                m = re.search(r'wss://[^\s:]+:(\d+)/ws', f.read())
            return m and m.group(1)
        server = 'wss://localhost:%s/ws' % tav_desk.wait_for('the signalling server', port)

        desk = desks.desk('main', 1280, 800, wm=False, a11y=True)
        desk.start_tav(program, server, env={'TAV_SYNTHETIC': '', 'SSL_CERT_FILE': trusted})
        refusal = 'справочная %s: сертификат сервера не принят: он выдан для другого имени сервера' % server
        line = 'нет связи с сервером, пробую снова: %s\n' % refusal
        tav_desk.wait_for('the log to say why', lambda: line in desk.output(), lambda: desk.output()[-3000:])

        # An ID and a code typed under the lime «Подключиться» and sent with Enter, as a person would.
        main = desk.wait_window('Tavro')
        button = tav_desk.wait_for('the main page', lambda: desk.colour_box(main, tav_desk.LIME),
                                   lambda: desk.output()[-3000:])
        tav_desk.type_connect(desk, main, '111222333', '123456')
        desk.x('key', 'Return')
        tav_desk.wait_for('a red note under «Подключиться»', lambda: red_below(desk, main, button),
                          lambda: desk.output()[-3000:])
        note = tav_desk.wait_for('the note to be read', lambda: desk.elements(['connect-note']),
                                 lambda: desk.last_reading)['connect-note']['text']
        if note != 'Не удалось подключиться: ' + refusal:
            raise SystemExit('the note reads «%s»' % note)
        # It keeps trying: once the server has a certificate for its name, on the same port, the
        # host registers.
        tav_desk.stop(bad)
        good_dir = os.path.join(desks.tmp, 'good')
        os.makedirs(good_dir)
        good_ca, good_cert, good_key = make_ca(good_dir, ['DNS:localhost'])
        with open(trusted, 'a') as f:
            f.write(open(good_ca).read())
        desks.start([signal_program, '--no-bindings', '--listen', 'off', '--tls-listen', '127.0.0.1:' + port(), '--cert', good_cert,
                     '--key', good_key], {'PATH': os.environ.get('PATH', '/usr/bin:/bin')})

        tav_desk.wait_for('the host to register once the certificate fits',
                          lambda: 'зарегистрирован в справочной' in desk.output(), lambda: desk.output()[-3000:])
        print('the log and the connect note say why the server cannot be reached, and the host got through once '
              'it could')


if __name__ == '__main__':
    main()
