"""The parts of the package's build that pyproject.toml cannot say: its
version is the library's, read from the project's CMakeLists.txt (or, in an
sdist, from the PKG-INFO written when the sdist was made), and the package
gets the _build_config.py that CMake writes for its own copies."""
import os
import re

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    cmake_lists = os.path.join(HERE, os.pardir, "CMakeLists.txt")
    if os.path.exists(cmake_lists):
        with open(cmake_lists, encoding="utf-8") as f:
            m = re.search(r"^\s*project\s*\(\s*vola\b[^)]*?\bVERSION\s+([0-9][0-9A-Za-z.]*)", f.read(),
                          re.M | re.I)
        if m:
            return m.group(1)
    pkg_info = os.path.join(HERE, "PKG-INFO")
    if os.path.exists(pkg_info):
        with open(pkg_info, encoding="utf-8") as f:
            m = re.search(r"^Version:\s*(\S+)", f.read(), re.M)
        if m:
            return m.group(1)
    raise RuntimeError("vola: no version: build from the project's python/ directory or from its sdist")


VERSION = project_version()


class BuildPy(build_py):
    """Writes vola/_build_config.py: no library path of its own (the system's
    libvola is loaded, or VOLA_LIBRARY's), and the version."""

    def run(self):
        super().run()
        if self.dry_run:
            return
        target = os.path.join(self.build_lib, "vola", "_build_config.py")
        with open(target, "w", encoding="utf-8") as f:
            f.write("# Written by setup.py: the package loads the system's libvola.\n"
                    "LIBDIR_FROM_PACKAGE = None\nBUILD_LIBRARY = None\n"
                    f"VERSION = {VERSION!r}\n")

    def get_outputs(self, include_bytecode=1):
        return super().get_outputs(include_bytecode) + [
            os.path.join(self.build_lib, "vola", "_build_config.py")]


setup(version=VERSION, cmdclass={"build_py": BuildPy})
