"""The real host: serves an app's scripts to browsers (see ``server`` and ``wire``)."""
from .server import Client, ClientSocket, Host, STATIC_DIR, create_app  # noqa: F401
from .uploads import uploaded_path  # noqa: F401
from .wire import FrameError, parse_frame  # noqa: F401
from .cli import serve  # noqa: F401
