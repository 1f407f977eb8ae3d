"""Python client of RavlenCtrl's remote interface (standard library only).

    from ravlen import Controller
    with Controller() as tube:
        print(tube.idn(), tube.state())
"""

from .controller import (Controller, KeyFileError, Limits, Measurement, RemoteError, default_key_file,
                         default_socket_path)

__all__ = ["Controller", "KeyFileError", "Limits", "Measurement", "RemoteError", "default_key_file",
           "default_socket_path"]
