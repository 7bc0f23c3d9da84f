"""Last-resort reporting of errors raised by page hooks and app code."""
import traceback

__all__ = ["my_error_handle"]


async def my_error_handle(e):
    """Print the error with its traceback on the server console."""
    traceback.print_exception(type(e), e, e.__traceback__)
    return None
