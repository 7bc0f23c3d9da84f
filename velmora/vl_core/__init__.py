"""Core services: the server layer and the native core modules."""
from .main import *  # noqa: F401,F403
from .main import (cm, cm_pools, getcm, update_cm, socket_pools, tasks, session,  # noqa: F401
                   config, batch_data, ctx_clientid, context_page, context_kwargs,
                   get_context_var, set_context_var, get_active_components, get_state_copy)
from .utils import (Event, LocalStorage, convertPath2Url, get_storage,  # noqa: F401
                    handle_event_data, send_binary_message, send_message, util)
from .component import props  # noqa: F401
from .base import vl, base  # noqa: F401
from . import main, utils, component  # noqa: F401


def _optional(module, *names):
    import importlib
    import importlib.util
    full = __name__ + "." + module
    try:
        if importlib.util.find_spec(full) is None:
            return
    except ModuleNotFoundError:
        return
    mod = importlib.import_module(full)
    for n in names:
        if hasattr(mod, n):
            globals()[n] = getattr(mod, n)


_optional("vuetify", "vuetify", "loadvue", "AutoUpdateDict")
_optional("container", "inner_context", "PlaceHolder")
_optional("reactive", "State", "ReactiveValue", "StatePropBinding")
del _optional
