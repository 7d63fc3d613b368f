"""``python -m tavrin_l2``: the same command line as the ``tavrin-l2`` script."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
