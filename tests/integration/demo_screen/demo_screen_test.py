#!/usr/bin/python3
"""The demo's moving picture paints again what a closed window uncovers: a window over its still
pattern is shown and closed, and the place it covered shows the pattern's colour again.

    demo_screen_test.py <tav-demo-screen>"""
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import tav_desk  # noqa: E402

BACKGROUND = (0x1E, 0x3A, 0x5F)


def colour(desk, x, y):
    pb = desk.picture(x, y, 1, 1)
    return tuple(pb.get_pixels()[:3])


def main():
    with tav_desk.Desks() as desks:
        desk = desks.desk('demo', 640, 480, wm=False)
        desks.start([sys.argv[1]], desk.env)
        # A point of the still background, away from the stripes and the moving block.
        px, py = 600, 420
        tav_desk.wait_for('the picture', lambda: colour(desk, px, py) == BACKGROUND)
        # A window over that point (x11-utils' message window; no window manager places it
        # elsewhere), then closed.
        cover = desks.start(['xmessage', '-geometry', '140x130+500+350', '-bg', 'magenta', ' '], desk.env)
        tav_desk.wait_for('the window over the picture', lambda: colour(desk, px, py) != BACKGROUND)
        tav_desk.stop(cover)
        tav_desk.wait_for('the uncovered place to show the picture again', lambda: colour(desk, px, py) == BACKGROUND,
                          lambda: 'it shows %s' % (colour(desk, px, py),))
        print('the uncovered place shows the picture again')


if __name__ == '__main__':
    main()
