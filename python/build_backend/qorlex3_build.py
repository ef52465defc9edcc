"""The package's build backend (PEP 517), used by `pip install .` and `python3 -m build`.

It drives the project's own CMake build: configures an optimised (Release) tree without
tests, builds the Python module and the library it links, installs both with the package's
Python files into a staging folder laid out as the wheel (the library beside the module,
found through the module's run path $ORIGIN), and zips that folder into a wheel with its
distribution metadata. Only the standard library and CMake are needed, and of the
interpreter: its C headers, pybind11 (Debian's pybind11-dev will do) and, for an install,
numpy; a missing one stops the build with a message saying which and how to use Debian's
interpreter, /usr/bin/python3.

config_settings (pip: -C name=value; build: -C name=value):
    build-dir   the CMake build folder (default: build/wheel in the source tree)
    jobs        parallel build jobs (default: CMAKE_BUILD_PARALLEL_LEVEL, else 4)
"""
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "qorlex3"


def _version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        match = re.search(r"project\(\s*qorlex3\s+VERSION\s+([0-9.]+)", f.read())
    if not match:
        raise RuntimeError("no project version in CMakeLists.txt")
    return match.group(1)


def _tag():
    python = "cp%d%d" % sys.version_info[:2]
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return "%s-%s-%s" % (python, python, platform)


def _dist_info_files(version):
    with open(os.path.join(ROOT, "python", "METADATA.in")) as f:
        metadata = f.read().replace("@qx_version@", version)
    with open(os.path.join(ROOT, "python", "entry_points.txt")) as f:
        entry_points = f.read()
    wheel = ("Wheel-Version: 1.0\nGenerator: qorlex3_build\nRoot-Is-Purelib: false\n"
             "Tag: %s\n" % _tag())
    return {"METADATA": metadata, "WHEEL": wheel, "entry_points.txt": entry_points,
            "top_level.txt": NAME + "\n"}


def _setting(config_settings, name, default):
    value = (config_settings or {}).get(name)
    return value if value else default


def _run(command):
    print("qorlex3_build:", " ".join(command), flush=True)
    subprocess.run(command, check=True, stdout=sys.stderr)  # pip shows stderr on failure


def _stage(config_settings, staging):
    build_dir = os.path.abspath(_setting(config_settings, "build-dir",
                                         os.path.join(ROOT, "build", "wheel")))
    jobs = _setting(config_settings, "jobs", os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"))
    configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DQX_BUILD_TESTS=OFF", "-DQX_BUILD_BENCH=OFF", "-DQX_BUILD_PYTHON=ON",
                 "-DPython3_EXECUTABLE=" + sys.executable,
                 # The wheel's layout: the package at its root, the library inside it.
                 "-DQX_PYTHON_INSTALL_DIR=.", "-DCMAKE_INSTALL_LIBDIR=" + NAME]
    if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure += ["-G", "Ninja"]
    _run(configure)
    _run(["cmake", "--build", build_dir, "--target", "qx_python", "--parallel", str(jobs)])
    for component in ("library", "python"):
        _run(["cmake", "--install", build_dir, "--prefix", staging, "--component", component])


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _package_files(staging):
    """(name in the wheel, bytes) of the package: the library under its SONAME alone (a wheel
    holds no symbolic links), cmake's own distribution metadata left out."""
    package = os.path.join(staging, NAME)
    files = []
    for folder, dirs, names in os.walk(package):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in sorted(names):
            path = os.path.join(folder, name)
            if name.startswith("libqorlex3.so") and name != "libqorlex3.so.1":
                continue
            with open(path, "rb") as f:  # follows the SONAME's link to the library
                data = f.read()
            files.append((os.path.relpath(path, staging).replace(os.sep, "/"), data))
    return files


SYSTEM_PYTHON = "/usr/bin/python3"


def _lacks(module):
    """Whether the interpreter, run as a user runs it, cannot import `module`. A child
    process without the installer's overlay (pip hides the interpreter's own packages from an
    isolated build) sees what the installed package will see."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONNOUSERSITE")}
    probe = subprocess.run([sys.executable, "-c", "import " + module], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode != 0


def _pybind11_found():
    try:
        import pybind11  # the module's own CMake files, when it is installed for this interpreter
        return True
    except ImportError:
        pass
    return any(os.path.exists(os.path.join(prefix, "pybind11Config.cmake"))
               for prefix in ("/usr/lib/cmake/pybind11", "/usr/share/cmake/pybind11",
                              "/usr/local/lib/cmake/pybind11", "/usr/local/share/cmake/pybind11"))


def _check_interpreter(installing):
    """Stops with what this interpreter lacks, before the installer goes looking for it in a
    package index (where it would retry and then only say that no distribution matches)."""
    missing = []
    if installing and _lacks("numpy"):
        missing.append("numpy (the package needs it to run: Debian's python3-numpy)")
    if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
        missing.append("its C headers (Python.h, to build the module: python3-dev for %s)"
                       % SYSTEM_PYTHON)
    if not _pybind11_found():
        missing.append("pybind11 (to build the module: Debian's pybind11-dev)")
    if not missing:
        return
    lines = ["qorlex3_build: the interpreter %s (Python %d.%d) lacks:" % ((sys.executable,)
                                                                       + sys.version_info[:2])]
    lines += ["  - " + m for m in missing]
    lines += ["The package is built for Debian's interpreter, %s, with Debian's numpy, xarray and"
              % SYSTEM_PYTHON,
              "dask (scripts/setup installs them). Make the environment from that interpreter and",
              "install into it without build isolation:",
              "  %s -m venv --system-site-packages ENV" % SYSTEM_PYTHON,
              "  ENV/bin/pip install --no-build-isolation ."]
    print("\n".join(lines), file=sys.stderr, flush=True)
    raise SystemExit(1)


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    _check_interpreter(installing=True)  # pip asks for the metadata before anything else
    version = _version()
    dist_info = "%s-%s.dist-info" % (NAME, version)
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    for name, text in _dist_info_files(version).items():
        with open(os.path.join(metadata_directory, dist_info, name), "w") as f:
            f.write(text)
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _check_interpreter(installing=False)  # a wheel may be built for use elsewhere
    version = _version()
    dist_info = "%s-%s.dist-info" % (NAME, version)
    wheel_name = "%s-%s-%s.whl" % (NAME, version, _tag())
    with tempfile.TemporaryDirectory(prefix="qorlex3-wheel-") as staging:
        _stage(config_settings, staging)
        files = _package_files(staging)
        if not any(re.match(NAME + r"/_native\..*so$", name) for name, _ in files):
            raise RuntimeError("the build made no native module")
        files += [("%s/%s" % (dist_info, name), text.encode())
                  for name, text in _dist_info_files(version).items()]
        record = [_record_line(name, data) for name, data in files]
        record.append("%s/RECORD,," % dist_info)
        files.append(("%s/RECORD" % dist_info, ("\n".join(record) + "\n").encode()))
        os.makedirs(wheel_directory, exist_ok=True)
        target = os.path.join(wheel_directory, wheel_name)
        with zipfile.ZipFile(target + ".part", "w", zipfile.ZIP_DEFLATED) as wheel:
            for name, data in files:
                info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
                executable = name.endswith(".so") or ".so." in name
                info.external_attr = (0o755 if executable else 0o644) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(info, data)
        os.replace(target + ".part", target)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    """The source tree as git tracks it (or, outside a checkout, without build/ and .git)."""
    version = _version()
    base = "%s-%s" % (NAME, version)
    try:
        names = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True,
                               capture_output=True).stdout.decode().split("\0")
        names = [n for n in names if n and os.path.isfile(os.path.join(ROOT, n))]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for folder, dirs, files in os.walk(ROOT):
            if folder == ROOT:
                dirs[:] = [d for d in dirs if d not in ("build", ".git")]
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            names += [os.path.relpath(os.path.join(folder, f), ROOT) for f in files]
    os.makedirs(sdist_directory, exist_ok=True)
    target = os.path.join(sdist_directory, base + ".tar.gz")
    with tarfile.open(target, "w:gz") as tar:
        for name in sorted(names):
            tar.add(os.path.join(ROOT, name), arcname="%s/%s" % (base, name), recursive=False)
        with tempfile.TemporaryDirectory() as folder:
            info = os.path.join(folder, "PKG-INFO")
            with open(info, "w") as f:
                f.write(_dist_info_files(version)["METADATA"])
            tar.add(info, arcname=base + "/PKG-INFO")
    return base + ".tar.gz"
