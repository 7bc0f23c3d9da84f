import os
import sys

# test-only extension modules are built beside the tests
sys.path.insert(0, os.path.dirname(__file__))
