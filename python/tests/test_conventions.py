"""What Python users expect of any package: the builtin OSError subclasses
for files that cannot be opened, ValueError and TypeError for arrays that are
no pictures, a __version__, and a dir() of the package's own names."""
import errno
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import vola

from conftest import tim_bytes


def _missing(tmp_path):
    return tmp_path / "missing.tim"


def _missing_directory(tmp_path):
    return tmp_path / "no" / "such.tim"


def _directory(tmp_path):
    return tmp_path


def _under_a_file(tmp_path):
    (tmp_path / "plain").write_bytes(b"x")
    return tmp_path / "plain" / "in.tim"


# (name, path maker, builtin class, errno) for a file that cannot be opened.
UNOPENABLE = [
    ("missing file", _missing, FileNotFoundError, errno.ENOENT),
    ("missing directory", _missing_directory, FileNotFoundError, errno.ENOENT),
    ("directory", _directory, IsADirectoryError, errno.EISDIR),
    ("file as a directory", _under_a_file, NotADirectoryError, errno.ENOTDIR),
]
CALLS = {
    "open": vola.open,
    "probe": vola.probe,
    "load_palette": vola.load_palette,
    "save": lambda path: vola.save(np.zeros((2, 4, 3), np.uint8), path, format="tim"),
}


def check_os_error(e, cls, code, path):
    assert isinstance(e, cls) and isinstance(e, vola.Error) and isinstance(e, vola.IOError)
    assert e.errno == code and e.strerror == os.strerror(code)
    assert e.filename == str(path)
    assert str(path) in str(e)


# A missing target of a save is made, not an error.
CASES = [(call, *u) for call in CALLS for u in UNOPENABLE if not (call == "save" and u[0] == "missing file")]


@pytest.mark.parametrize("call, name, make, cls, code", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_a_file_that_cannot_be_opened_raises_the_builtin_os_error(tmp_path, call, name, make, cls, code):
    path = make(tmp_path)
    with pytest.raises(cls) as e:
        CALLS[call](path)
    check_os_error(e.value, cls, code, path)
    assert e.value.status == 1


def test_a_file_that_may_not_be_read_or_replaced_raises_permission_error(tmp_path):
    secret = tmp_path / "secret.tim"
    secret.write_bytes(tim_bytes(2, np.zeros((2, 2), np.uint16)))
    secret.chmod(0)
    kept = tmp_path / "kept.tim"
    kept.write_bytes(b"read-only")
    kept.chmod(0o444)
    if os.geteuid() != 0:
        with pytest.raises(PermissionError) as e:
            vola.open(secret)
        check_os_error(e.value, PermissionError, errno.EACCES, secret)
        with pytest.raises(PermissionError) as e:
            vola.save(np.zeros((2, 4, 3), np.uint8), kept)
        check_os_error(e.value, PermissionError, errno.EACCES, kept)
        return
    # Root reads every file: the check runs as nobody, when this machine can.
    setpriv = shutil.which("setpriv")
    if not setpriv:
        pytest.skip("running as root without setpriv (util-linux) to drop to nobody")
    os.chmod(tmp_path, 0o755)
    os.chown(kept, 65534, 65534)  # nobody's own file, but read-only
    script = ("import errno, numpy\n"
              "try:\n"
              "    import vola\n"
              "    vola.library_path()\n"
              "except ImportError as e:\n"
              "    raise SystemExit('cannot import vola as nobody: %s' % e)\n"
              "for path, call in ((" + repr(str(secret)) + ", vola.open),\n"
              "                   (" + repr(str(kept)) + ", lambda p: vola.save(numpy.zeros((2, 4, 3), numpy.uint8), p))):\n"
              "    try:\n"
              "        call(path)\n"
              "    except PermissionError as e:\n"
              "        assert isinstance(e, vola.Error) and e.errno == errno.EACCES, repr(e)\n"
              "        assert e.filename == path and e.strerror and path in str(e), repr(e)\n"
              "        print('PermissionError')\n")
    r = subprocess.run([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
                        script], env=dict(os.environ), capture_output=True, text=True)
    if r.returncode != 0 and "cannot import vola as nobody" in r.stderr:
        pytest.skip("nobody cannot read this build tree: " + r.stderr.strip().splitlines()[-1])
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["PermissionError"] * 2
    assert kept.read_bytes() == b"read-only"


def test_every_failure_on_a_file_names_it(tmp_path):
    damaged = tmp_path / "damaged.tim"
    damaged.write_bytes(tim_bytes(2, np.zeros((4, 4), np.uint16))[:30])
    unknown = tmp_path / "notes.txt"
    unknown.write_bytes(b"not a picture at all")
    for path, cls in ((damaged, vola.CorruptError), (unknown, vola.UnknownFormatError)):
        with pytest.raises(cls) as e:
            vola.open(path)
        assert str(e.value).startswith(f"{path}: ") and e.value.filename == str(path)
    with pytest.raises(vola.UnsupportedError) as e:
        vola.save(np.zeros((2, 6, 3), np.uint8), tmp_path / "odd.tim", bpp=4)
    assert str(e.value).startswith(f"{tmp_path / 'odd.tim'}: ")


# (array maker, exception, the words of the reason) for what is no picture.
NOT_PICTURES = [
    ("no rows or columns", lambda: np.zeros((0, 0, 3), np.uint8), ValueError,
     "an array of shape (0, 0, 3) has no pixels"),
    ("no columns", lambda: np.zeros((5, 0), np.uint8), ValueError, "an array of shape (5, 0) has no pixels"),
    ("no rows, 16-bit", lambda: np.zeros((0, 4, 4), np.uint16), ValueError,
     "an array of shape (0, 4, 4) has no pixels"),
    ("five channels", lambda: np.zeros((2, 2, 5), np.uint8), ValueError, "not of shape (2, 2, 5)"),
    ("one dimension", lambda: np.zeros(16, np.uint8), ValueError, "not of shape (16,)"),
    ("float samples", lambda: np.zeros((2, 2, 3), np.float32), TypeError, "not float32"),
    ("ragged rows", lambda: [[1, 2], [3]], TypeError, "must be an array"),
    ("text", lambda: "picture.png", TypeError, "not <U11"),
    ("objects", lambda: np.array([[object()]]), TypeError, "array of numbers"),
]


@pytest.mark.parametrize("name, make, cls, reason", NOT_PICTURES, ids=[n[0] for n in NOT_PICTURES])
def test_an_array_that_is_no_picture_raises_with_the_reason(name, make, cls, reason):
    with pytest.raises(cls) as e:
        vola.Picture.from_array(make())
    assert reason in str(e.value)
    with pytest.raises(cls, match=reason.replace("(", r"\(").replace(")", r"\)")):
        vola.save(make(), None, format="png")


PALETTE = np.full((4, 4), 255, np.uint8)
NOT_INDEXED = [
    ("no pixels", np.zeros((0, 4), np.uint8), PALETTE, {}, ValueError, "an array of shape (0, 4) has no pixels"),
    ("rgb indices", np.zeros((2, 2, 3), np.uint8), PALETTE, {}, TypeError, "indices are an H x W uint8 array"),
    ("wide indices", np.zeros((2, 2), np.uint16), PALETTE, {}, TypeError, "not uint16"),
    ("empty palette", np.zeros((2, 2), np.uint8), np.zeros((0, 4), np.uint8), {}, ValueError, "0 entries"),
    ("float palette", np.zeros((2, 2), np.uint8), PALETTE.astype(float), {}, TypeError, "not float64"),
    ("rows that do not divide", np.zeros((2, 2), np.uint8), PALETTE, {"palette_rows": 3}, ValueError,
     "cannot be 3 CLUT rows"),
    ("stp of another length", np.zeros((2, 2), np.uint8), PALETTE, {"palette_stp": [True]}, ValueError,
     "one bit per palette entry"),
    ("like of no picture", np.zeros((2, 2), np.uint8), PALETTE, {"like": "tex.tim"}, TypeError, "vola.Picture"),
]


@pytest.mark.parametrize("name, indices, palette, options, cls, reason", NOT_INDEXED,
                         ids=[n[0] for n in NOT_INDEXED])
def test_indices_and_palettes_that_are_no_picture_raise_with_the_reason(name, indices, palette, options, cls,
                                                                         reason):
    with pytest.raises(cls) as e:
        vola.Picture.from_indexed(indices, palette, **options)
    assert reason in str(e.value)


# ---- The package's face ----


def test_dir_shows_only_the_package_own_names():
    names = dir(vola)
    for leaked in ("ctypes", "os", "np", "numpy", "warnings", "builtins", "_lib", "_errno"):
        assert leaked not in names
    public = [n for n in names if not n.startswith("__")]
    assert all(not n.startswith("_") for n in public), public
    for n in public:
        obj = getattr(vola, n)
        module = getattr(obj, "__module__", None) or getattr(obj, "__name__", "")
        assert isinstance(obj, (tuple, str)) or module.startswith("vola"), (n, obj)
    for n in vola.__all__ + ["open", "IOError", "FileNotFoundError", "__version__"]:
        assert n in names


def test_version_is_the_library_version():
    want = os.environ.get("VOLA_VERSION")
    if not want:
        pytest.skip("VOLA_VERSION is not set (run through ctest)")
    assert vola.__version__ == want
    tool = os.path.join(os.environ["VOLA_BUILD_DIR"], "tools", "vola")
    if os.path.exists(tool):
        out = subprocess.run([tool, "--version"], check=True, capture_output=True, text=True).stdout
        assert out.split() == ["vola", want]
    # The source tree's package reads the same version from the project.
    source = os.environ["VOLA_SOURCE_DIR"]
    r = subprocess.run([sys.executable, "-c", "import vola; print(vola.__version__)"],
                       env=dict(os.environ, PYTHONPATH=os.path.join(source, "python")),
                       cwd=source, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == want

