"""Builds the extension module with the project's own CMake build.

The version is the library's, read from the top-level CMakeLists.txt. Only
the target context_governor_python and what it links are built; tests,
benchmarks and the self-check are off.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def library_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*ContextGovernor\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", text)
    if match is None:
        raise RuntimeError("no project(ContextGovernor VERSION ...) in CMakeLists.txt")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        # A build directory the caller already has (the quick start's build/)
        # is reused as it is configured, so that installing costs only what
        # changed; otherwise the build lives in python/build/, which pip's
        # in-tree builds keep between installs.
        reused = os.environ.get("CONTEXT_GOVERNOR_BUILD_DIR")
        if reused:
            build_dir = pathlib.Path(reused).resolve()
            if not (build_dir / "CMakeCache.txt").exists():
                raise RuntimeError(f"CONTEXT_GOVERNOR_BUILD_DIR={reused} is not a configured "
                                   "CMake build directory")
        else:
            build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCONTEXT_GOVERNOR_BUILD_TESTS=OFF",
            "-DCONTEXT_GOVERNOR_BUILD_BENCHMARKS=OFF",
            "-DCONTEXT_GOVERNOR_BUILD_SELFCHECK=OFF",
            "-DCONTEXT_GOVERNOR_BUILD_FUZZERS=OFF",
            "-DCONTEXT_GOVERNOR_INSTALL=OFF",
        ]
        if not (build_dir / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if not reused:
            subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs,
                        "--target", "context_governor_python"], check=True)
        suffix = pathlib.Path(self.get_ext_filename(ext.name)).name
        built = build_dir / "python" / "context_governor" / suffix
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=library_version(),
    packages=["context_governor"],
    package_data={"context_governor": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("context_governor._context_governor", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
