"""``python -m tarven``: the same one-line explanation as the ``tarven`` command."""

import sys

from .cli import main

sys.exit(main())
