"""The installed extension: version, BLAS/LAPACK linkage and the worker pool."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import vornix


def test_version():
    assert vornix.get_version() == "0.4.3"


def test_blas_and_lapack_are_callable_from_the_installed_module():
    assert vornix._selftest("blas") == 1


def test_the_package_imports_away_from_the_blas_package(tmp_path):
    # BLAS is found through the scipy_openblas32 package, not a path next to the extension
    shutil.copytree(pathlib.Path(vornix.__file__).parent, tmp_path / "vornix",
                    ignore=shutil.ignore_patterns("__pycache__"))
    code = "import vornix; print(vornix.__file__); print(vornix._selftest('blas'))"
    out = subprocess.run([sys.executable, "-c", code], env={**os.environ, "PYTHONPATH": str(tmp_path)},
                         capture_output=True, text=True, check=True, cwd=tmp_path)
    where, blas = out.stdout.split()
    assert pathlib.Path(where).parent == tmp_path / "vornix" and blas == "1"


def test_panic_exception_is_public():
    assert issubclass(vornix.PanicException, BaseException)
    assert not issubclass(vornix.PanicException, Exception)
    assert vornix.PyExpr.__module__ == "vornix"


def test_worker_pool_covers_nests_and_carries_exceptions():
    assert vornix._selftest("pool") >= 1


def test_pool_size_follows_environment():
    code = "import vornix; print(vornix._selftest('pool'))"
    out = subprocess.run([sys.executable, "-c", code], env={**os.environ, "VORNIX_NUM_THREADS": "3"},
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "3"


def test_pool_size_follows_cpu_affinity():
    # a process held to some CPUs (taskset, a container's CPU set) gets one thread for each
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return
    code = "import os, vornix; os.sched_setaffinity(0, {%d, %d}); print(vornix._selftest('pool'))" % tuple(cpus[:2])
    env = {k: v for k, v in os.environ.items() if k != "VORNIX_NUM_THREADS"}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "2"


# Python 3.12 and later warn that the pool's threads are running at the fork: the case this test makes
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
def test_pool_works_in_a_forked_child():
    vornix._selftest("pool")  # the parent's pool exists before the fork
    pid = os.fork()
    if pid == 0:
        try:
            vornix._selftest("pool")
            os._exit(0)
        except BaseException:  # noqa: BLE001
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0
