"""The window program as the page benchmarks start it: a home of its own and
no session bus, so no saved settings and no keyring, its output discarded."""

import os
import tempfile


def isolated_program(program, prefix):
    """A temporary folder and, in it, a script that runs `program` so; the
    folder (and the script) go when the folder is cleaned up."""
    home = tempfile.TemporaryDirectory(prefix=prefix)
    wrapper = os.path.join(home.name, "run.sh")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nHOME="{home.name}" DBUS_SESSION_BUS_ADDRESS="unix:path={home.name}/none"'
                f' exec "{program}" "$@" >/dev/null 2>&1\n')
    os.chmod(wrapper, 0o700)
    return home, wrapper
