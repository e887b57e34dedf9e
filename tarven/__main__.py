"""``python -m tarven``: the same command line as the ``tarven`` script."""

import sys

from .cli import main

sys.exit(main())
