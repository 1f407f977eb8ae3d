"""Python client of RavlenCtrl's remote interface (standard library only).

    from ravlen import Controller
    with Controller() as tube:          # the high voltage is off again when the block ends
        tube.connect()
        tube.wait_for_state("READY")
        tube.apply(30, 100)
        tube.output = True
        print(tube.wait_settled())

What the controller does goes to the logger ``ravlen`` (``logging.basicConfig(level=logging.INFO)``
shows it); clients/README.md describes the class, its exceptions and a whole scan.
"""

import logging

from ._version import __version__
from .controller import (Busy, ConditioningFailed, ConditioningState, Controller, DeviceError, InterlockOpen,
                         KeyFileError, Limits, Measurement, NotAllowed, NotReady, OutOfRange, RemoteError, Stopped,
                         TubeRecord, default_key_file, default_socket_path)

# A library logs, the script decides where to: nothing is printed unless it configures logging.
logging.getLogger("ravlen").addHandler(logging.NullHandler())

__all__ = ["Busy", "ConditioningFailed", "ConditioningState", "Controller", "DeviceError", "InterlockOpen",
           "KeyFileError", "Limits", "Measurement", "NotAllowed", "NotReady", "OutOfRange", "RemoteError", "Stopped",
           "TubeRecord", "__version__", "default_key_file", "default_socket_path"]
