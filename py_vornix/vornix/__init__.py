"""A lazy expression engine for numerical and time-series work on n-dimensional arrays."""
# BLAS and LAPACK come from the scipy_openblas32 package: importing it loads its library into the
# process, where the extension finds it, wherever the two packages are installed.
import scipy_openblas32 as _openblas  # noqa: F401

from . import _vornix
from ._vornix import *  # noqa: F401,F403 -- exactly the names of __all__
from ._vornix import PanicException, __all__, _selftest, _table_stubs  # noqa: F401

del _openblas
