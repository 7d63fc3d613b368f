"""Benchmark data in one import: the file formats of :mod:`tavrin_l2.formats`, the
synthetic SIFT-like vectors of :mod:`tavrin_l2.synthetic`, the cache-line aligned
copies of :mod:`tavrin_l2.aligned` and float vectors quantised to bytes by
:mod:`tavrin_l2.quantize`.

Each job lives in its own module; this one only gathers them, so that
``from tavrin_l2 import datasets`` reaches everything a benchmark reads, writes
or generates.
"""

from . import aligned, formats, quantize, synthetic
from .aligned import *  # noqa: F403
from .formats import *  # noqa: F403  (exactly the names of formats.__all__)
from .quantize import *  # noqa: F403
from .synthetic import *  # noqa: F403

__all__ = [*formats.__all__, *synthetic.__all__, *aligned.__all__, *quantize.__all__]
