import os
import sys

# The helpers of this folder (cpu_helpers.py) and of every folder
# (common_helpers.py) are imported by name from the tests.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]
