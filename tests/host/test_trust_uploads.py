"""Uploads stay until the process ends, so what they may take in all is
bounded: past it an upload is refused and nothing is stored."""
import asyncio
import io
import os

import pytest

from velmora.host import uploads


@pytest.fixture
def store(tmp_path, monkeypatch):
    s = uploads.UploadStore(str(tmp_path))
    monkeypatch.setattr(s, "max_total_bytes", 2500)
    return s


def test_the_store_refuses_what_passes_its_total(store, tmp_path):
    first = store.save(io.BytesIO(b"a" * 1000), "a.bin", None, 10_000)
    second = store.save(io.BytesIO(b"b" * 1000), "b.bin", None, 10_000)
    with pytest.raises(uploads.UploadSpaceFull):
        store.save(io.BytesIO(b"c" * 1000), "c.bin", None, 10_000)
    assert sorted(os.listdir(tmp_path)) == sorted(os.path.basename(store.path(r["key"]))
                                                  for r in (first, second))
    store.discard(first["key"])
    store.save(io.BytesIO(b"c" * 1000), "c.bin", None, 10_000)


def test_a_full_store_answers_507(tc, monkeypatch):
    monkeypatch.setattr(uploads.store, "max_total_bytes", uploads.store.total_bytes + 1500)
    before = set(os.listdir(uploads.store.folder))
    assert tc.post("/upload", files={"file": ("a.bin", b"x" * 1000)}).status_code == 200
    r = tc.post("/upload", files={"file": ("b.bin", b"x" * 1000)})
    assert r.status_code == 507 and "error" in r.json()
    assert len(set(os.listdir(uploads.store.folder)) - before) == 1


class Interrupted(BaseException):
    """Stands for an interrupt or a cancellation arriving while an upload is stored."""


def post_upload(files):
    """The upload route's answer to a multipart POST of ``files``, called directly."""
    import httpx
    from starlette.requests import Request

    from velmora.host import routes
    built = httpx.Request("POST", "http://testserver/upload", files=files)
    body = built.read()
    scope = {"type": "http", "method": "POST", "path": "/upload", "query_string": b"",
             "headers": [(k.lower().encode(), v.encode()) for k, v in built.headers.items()]}

    async def receive():
        return {"type": "http.request", "body": body, "more_body": False}

    return asyncio.run(routes.upload(Request(scope, receive)))


@pytest.mark.parametrize("failure, status", [(uploads.UploadSpaceFull("full"), 507),
                                             (OSError("disk gone"), 400),
                                             (Interrupted(), None)])
def test_an_upload_stopped_half_way_keeps_none_of_its_files(monkeypatch, failure, status):
    real_save, calls = uploads.store.save, []

    def save(*args):
        calls.append(1)
        if len(calls) == 2:
            raise failure
        return real_save(*args)

    monkeypatch.setattr(uploads.store, "save", save)
    before = set(os.listdir(uploads.store.folder))
    files = [("file", ("a.bin", b"a" * 100)), ("file", ("b.bin", b"b" * 100))]
    if status is None:
        with pytest.raises(Interrupted):
            post_upload(files)
    else:
        assert post_upload(files).status_code == status
    assert len(calls) == 2 and set(os.listdir(uploads.store.folder)) == before
