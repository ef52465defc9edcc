"""Run with an installed prefix (its site-packages folder on PYTHONPATH, or a virtual
environment's python): the package, its module's library, its version and type marker and
the xarray backend all come from that prefix."""
import importlib.metadata
import os
import sys
import tempfile

import numpy as np
import xarray as xr

prefix = os.path.realpath(sys.argv[1])
import qorlex3  # noqa: E402

assert os.path.realpath(qorlex3.__file__).startswith(prefix + os.sep), qorlex3.__file__
libraries = {line.split()[-1] for line in open("/proc/self/maps") if "libqorlex3.so" in line}
assert libraries and all(os.path.realpath(p).startswith(prefix + os.sep) for p in libraries), libraries

dist = importlib.metadata.distribution("qorlex3")
assert os.path.realpath(str(dist.locate_file(""))).startswith(prefix + os.sep)
assert qorlex3.__version__ == dist.version, (qorlex3.__version__, dist.version)
assert os.path.exists(os.path.join(os.path.dirname(qorlex3.__file__), "py.typed"))
backends = {e.name: e.value for e in dist.entry_points if e.group == "xarray.backends"}
assert backends == {"qorlex3": "qorlex3.xarray_backend:QorlexBackendEntrypoint"}, backends

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "g.grd")
    values = np.arange(12, dtype=np.float32).reshape(3, 4)
    qorlex3.write(path, values, extent=(0, 0, 3, 2))
    z = xr.open_dataarray(path, engine="qorlex3")
    assert np.abs(z.values - values).max() <= 11 / 65534
print("installed package ok:", os.path.dirname(qorlex3.__file__))
