"""The real host: serves an app's scripts to browsers (``server`` puts it together; ``wire`` and
``outbox`` describe what comes in from a tab and what goes out to it)."""
from .server import Client, ClientSocket, Host, STATIC_DIR, create_app  # noqa: F401
from .uploads import uploaded_path  # noqa: F401
from .wire import FrameError, parse_frame  # noqa: F401
from .cli import serve  # noqa: F401
