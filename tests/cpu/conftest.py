import os
import sys

# The shared helpers (cpu_helpers.py) are imported by name from the tests.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
