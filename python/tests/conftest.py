import os
import sys

# fixtures.py sits beside the tests; a test's child process imports it too.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
