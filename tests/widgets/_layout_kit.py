"""What the layout widget tests read back: templates as element lists, records, stack entries."""
from html.parser import HTMLParser


class _Elements(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements = []
        self._open = []

    def handle_starttag(self, tag, attrs):
        el = {"tag": tag, "attrs": dict(attrs), "order": [k for k, _ in attrs],
              "parent": self._open[-1] if self._open else None, "text": ""}
        el["index"] = len(self.elements)
        self.elements.append(el)
        self._open.append(el["index"])

    def handle_endtag(self, tag):
        while self._open:
            if self.elements[self._open.pop()]["tag"] == tag:
                break

    def handle_data(self, data):
        if self._open:
            self.elements[self._open[-1]]["text"] += data


def elements(template, tag=None):
    p = _Elements()
    p.feed(template)
    p.close()
    return [e for e in p.elements if tag is None or e["tag"] == tag]


def record_of(client, widget_or_id):
    cid = widget_or_id if isinstance(widget_or_id, str) else widget_or_id.id
    return client.cm.components[cid]


def template_of(client, cid):
    return record_of(client, cid)["content"]["template"]


def data_of(client, cid):
    return record_of(client, cid)["content"]["options"]["data"]


def slot_entry(ctx):
    return {"id": ctx.id, "owner": ctx.owner, "index": ctx.index, "sec_id": ctx.sec_id}
