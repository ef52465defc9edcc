"""The exceptions of the package: the library's failures as OSError subclasses."""
import errno as _errno
import os
import stat as _stat

from . import _native


class GridError(OSError):
    """A failure the library reported.

    ``status`` is the status number (for example 260), ``status_name`` its name
    (``"GRX_ERR_NOT_GRID"``) and ``reason`` what it means; ``status_value`` is the whole value
    the library stored. ``errno`` and ``filename`` are set where the system's reason is known.
    """

    def __init__(self, message, status_value=0, filename=None, errno=None):
        super().__init__(errno, message, filename)
        self.message = message
        self.status_value = status_value
        self.status = _native.status_number(status_value)
        self.status_name = _native.status_name(status_value)
        self.reason = _native.status_reason(status_value)

    def __str__(self):
        return self.message

    def __reduce__(self):
        return (_rebuild, (type(self), self.message, self.status_value, self.filename, self.errno))


class GridFileNotFoundError(GridError, FileNotFoundError):
    """The grid file does not exist."""


class GridPermissionError(GridError, PermissionError):
    """The grid file may not be opened."""


class GridChangedError(GridError):
    """The file at a grid's path is no longer the file it was opened from (another file was
    put there, or it was changed), so what was read before cannot be matched with what it
    holds now. ``status`` is 0: the library reported nothing."""

    def __init__(self, path, message=None):
        shown = os.fsdecode(path)
        super().__init__(message or "the grid file %r is no longer the file that was opened "
                         "(it was replaced or changed since)" % shown, 0, shown)

    def __reduce__(self):
        return (GridChangedError, (self.filename, self.message))


def _rebuild(cls, message, status_value, filename, errno):
    return cls(message, status_value, filename, errno)


_BY_ERRNO = {
    _errno.ENOENT: GridFileNotFoundError,
    _errno.EACCES: GridPermissionError,
    _errno.EPERM: GridPermissionError,
}


def grid_error(what, path, status_value, system_errno=0):
    """The exception for a failed operation on `path`: the library's status, and for a file
    that cannot be opened the system's reason (`system_errno`, as the failed open saw it, or
    what the path names)."""
    status = _native.status_number(status_value)
    text = "status %d %s: %s" % (status, _native.status_name(status_value),
                                 _native.status_reason(status_value))
    if status == _native.STATUS_OPEN_FILE and system_errno:
        text = "%s; %s" % (os.strerror(system_errno), text)
    elif status == _native.STATUS_OPEN_FILE and path is not None:
        try:
            if not _stat.S_ISREG(os.stat(path).st_mode):
                text = "not a regular file (a FIFO, a device or a socket); %s" % text
        except OSError as e:
            system_errno = e.errno
            text = "%s; %s" % (os.strerror(e.errno), text)
    system_errno = system_errno or None
    shown = os.fsdecode(path) if path is not None else None
    message = "%s %r (%s)" % (what, shown, text) if shown is not None else "%s (%s)" % (what, text)
    cls = _BY_ERRNO.get(system_errno, GridError)
    return cls(message, status_value, shown, system_errno)
