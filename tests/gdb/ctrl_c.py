# SPDX-License-Identifier: MIT
# Loaded into GDB: sends GDB itself SIGINT, as Ctrl-C on its terminal would, every half
# second until the target has stopped once, so that a `continue` after it gets interrupted.
import os
import signal
import threading

import gdb

stopped = threading.Event()
gdb.events.stop.connect(lambda event: stopped.set())


def press():
    while not stopped.wait(0.5):
        os.kill(os.getpid(), signal.SIGINT)


threading.Thread(target=press, daemon=True).start()
