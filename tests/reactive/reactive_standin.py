"""A stand-in widget with the surface a binding relies on: ``id``, ``_data``
with ``_update_callback``, ``prop`` that pushes a pending change, and pushes
through the server core."""
from velmora.vl_core import main as core

NOT_DATA = ("data", "bind", "handlers", "with_context", "visible", "class_")


class StandInData(dict):
    """Change-tracking data: item writes mark and run the hook; names
    beginning with "_" stay attributes."""

    def __init__(self, update_callback=None, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.__dict__["_needs_update"] = True
        self.__dict__["_update_callback"] = None

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self.__dict__["_needs_update"] = True
        if self._update_callback:
            self._update_callback()

    def update(self, *args, **kwargs):
        super().update(*args, **kwargs)
        self.__dict__["_needs_update"] = True
        if self._update_callback:
            self._update_callback()

    def __getattr__(self, name):
        if name in self:
            return self[name]
        if "options" in self and name in self["options"]:
            return self["options"][name]
        if name in self.__dict__:
            return self.__dict__[name]
        raise AttributeError(f"'AutoUpdateDict' object has no attribute '{name}'")

    def __setattr__(self, name, value):
        if name.startswith("_") or name in self.__dict__:
            self.__dict__[name] = value
            return
        if "options" in self:
            options, hyphenated = self["options"], name.replace("_", "-")
            options[hyphenated if name not in options and hyphenated in options else name] = value
        self[name] = value


def is_binding(value):
    return hasattr(value, "_state") and hasattr(value, "_attr_name")


class StandInWidget:
    """Registers with the current client, attaches bindings after that."""

    def __init__(self, component_str, **kwargs):
        bindings = []
        for key, value in list(kwargs.items()):
            if is_binding(value):
                bindings.append((key, value))
                kwargs[key] = value.value
        data = kwargs.get("data")
        if not isinstance(data, dict):
            data = kwargs["data"] = {}
        for key, value in list(data.items()):
            if is_binding(value):
                bindings.append((key, value))
                data[key] = value.value
        self._data = StandInData(None, data)
        for key, value in kwargs.items():
            if key not in NOT_DATA:
                self._data[key] = value
        kwargs["data"] = self._data
        kwargs.setdefault("visible", True)
        self.resource = core.getcm().add_component(
            "vuetify", content={"template": component_str, "options": kwargs},
            handlers=kwargs.get("handlers"))
        self.id = self.resource["id"]
        for key, binding in bindings:
            if hasattr(binding, "bind_to"):
                binding.bind_to(self, key)

    def _check_data_update(self):
        if not self._data.__dict__.get("_needs_update", False):
            return
        self._data.__dict__["_needs_update"] = False
        self.resource["content"]["options"]["data"] = self._data
        core.update_cm(self.id)

    @property
    def prop(self):
        self._check_data_update()
        return self._data

    data = prop

    @property
    def value(self):
        self._check_data_update()
        return self._data.get("value")

    @value.setter
    def value(self, value):
        self._data["value"] = value
        self._check_data_update()
