"""``python -m velmora run APP.py [--host 127.0.0.1] [--port 8501]``."""
import sys

from velmora.host.cli import main

if __name__ == "__main__":
    sys.exit(main())
