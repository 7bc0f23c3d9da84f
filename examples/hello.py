"""A small page built in process: prints the frames its client receives.

Run with ./dev run (until the web host serves examples/app.py).
"""
import json

import velmora  # noqa: F401  (installs the package's top-level names)
from velmora.vl_core import main as core
from velmora.vl_core.pathkeys import file_key_map
from velmora.vl_core.print import myprint


class PrintingSocket:
    def deliver_text(self, text):
        print("frame:", json.dumps(json.loads(text), ensure_ascii=False))

    def deliver_bytes(self, data):
        print("binary frame:", len(data), "bytes")


def main():
    core.new_client("demo", PrintingSocket())
    core.ctx_clientid.set("demo")
    manager = core.getcm()
    card = manager.add_component(
        "vuetify",
        content={"template": "<el-card><div data-content='true'></div></el-card>",
                 "options": {"data": {"title": "Hello"}}})
    manager.container_stack.append(card["id"])
    label = manager.add_component(
        "vuetify", content={"template": "<span>{{ data.text }}</span>",
                            "options": {"data": {"text": "velmora"}}})
    manager.container_stack.pop()
    core.update_cm(card["id"])
    core.update_cm(label["id"])
    key = file_key_map.add(__file__)
    myprint("media key for this script:", key, force_verbose=True)


if __name__ == "__main__":
    main()
