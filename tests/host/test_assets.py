"""The front end's files as the host serves them: the compressed form the
browser takes, long caching only for content-hashed names, revalidation by
ETag, and nothing outside the built folder."""
import gzip

import pytest
from starlette.applications import Starlette
from starlette.routing import Route
from starlette.testclient import TestClient

from velmora.host import assets

BUNDLE = b"export const x = 1;\n" * 400


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "main-AB12CD34.js").write_bytes(BUNDLE)
    (tmp_path / "main-AB12CD34.js.gz").write_bytes(gzip.compress(BUNDLE))
    (tmp_path / "main-AB12CD34.js.br").write_bytes(b"brotli form")
    (tmp_path / "index.html").write_bytes(b"<!doctype html><p>hi</p>")
    (tmp_path / "licenses").mkdir()
    (tmp_path / "licenses" / "vue.txt").write_bytes(b"MIT")
    (tmp_path.parent / "outside.txt").write_bytes(b"secret")
    return tmp_path


@pytest.fixture
def client(folder):
    files = assets.Assets(str(folder))
    app = Starlette(routes=[Route("/static/{path:path}", lambda r: files.response(r, r.path_params["path"]),
                                  methods=["GET", "HEAD"])])
    return TestClient(app)


@pytest.mark.parametrize("accept, encoding", [
    ("gzip, deflate, br", "br"), ("br;q=0, gzip", "gzip"), ("gzip;q=0.5", "gzip"), ("identity", None),
    ("*", "br"), ("*, br;q=0", "gzip"), ("gzip;q=oops", None), ("", None),
])
def test_the_form_served_follows_accept_encoding(client, folder, accept, encoding):
    with client.stream("GET", "/static/main-AB12CD34.js", headers={"accept-encoding": accept}) as r:
        raw = b"".join(r.iter_raw())
    assert r.status_code == 200
    assert r.headers.get("content-encoding") == encoding
    assert r.headers["vary"] == "Accept-Encoding"
    assert r.headers["content-type"].startswith("text/javascript")
    suffix = {"br": ".br", "gzip": ".gz", None: ""}[encoding]
    assert raw == (folder / ("main-AB12CD34.js" + suffix)).read_bytes()


def test_hashed_names_are_kept_for_good_other_files_revalidated(client):
    hashed = client.get("/static/main-AB12CD34.js")
    assert hashed.headers["cache-control"] == "public, max-age=31536000, immutable"
    plain = client.get("/static/index.html")
    assert plain.headers["cache-control"] == "no-cache"
    assert "vary" not in plain.headers and "content-encoding" not in plain.headers
    again = client.get("/static/index.html", headers={"if-none-match": plain.headers["etag"]})
    assert again.status_code == 304 and again.content == b""


def test_each_form_has_its_own_etag(client):
    tags = {client.get("/static/main-AB12CD34.js", headers={"accept-encoding": a}).headers["etag"]
            for a in ("br", "gzip", "identity")}
    assert len(tags) == 3


def test_a_changed_file_is_served_anew(client, folder):
    first = client.get("/static/index.html")
    (folder / "index.html").write_bytes(b"<!doctype html><p>rebuilt, longer</p>")
    second = client.get("/static/index.html", headers={"if-none-match": first.headers["etag"]})
    assert second.status_code == 200 and b"rebuilt" in second.content


class Clock:
    """The monotonic clock the files' scans read, moved on only by the test."""

    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now


def test_a_file_added_later_is_found(client, folder, monkeypatch):
    clock = Clock()
    monkeypatch.setattr(assets, "time", clock)
    assert client.get("/static/late-ZZ99ZZ99.css").status_code == 404
    (folder / "late-ZZ99ZZ99.css").write_bytes(b"a{}")
    # unknown names are looked up again at most once a second (however
    # long the machine took between the two requests)
    clock.now += assets._RESCAN_SECONDS / 2
    assert client.get("/static/late-ZZ99ZZ99.css").status_code == 404
    clock.now += assets._RESCAN_SECONDS / 2
    assert client.get("/static/late-ZZ99ZZ99.css").content == b"a{}"


@pytest.mark.parametrize("path", [
    "../outside.txt", "..%2Foutside.txt", "licenses/../../outside.txt", "main-AB12CD34.js.br", ".hidden",
    "licenses", "",
])
def test_only_the_folders_own_files_are_served(client, path):
    r = client.get("/static/" + path)
    assert r.status_code == 404
    assert b"secret" not in r.content and b"brotli" not in r.content


def test_head_gives_the_headers_without_the_body(client):
    r = client.head("/static/main-AB12CD34.js", headers={"accept-encoding": "gzip"})
    assert r.status_code == 200 and r.content == b""
    assert r.headers["content-length"] == str(len(gzip.compress(BUNDLE)))
    assert client.post("/static/main-AB12CD34.js").status_code == 405


NAMING_PAGE = (b"<script type=module src=\"static/main-AB12CD34.js\"></script>"
               b"<link rel=modulepreload href='static/gone-11111111.js'>"
               b"<link rel=stylesheet href=\"static/../outside.txt\">")


@pytest.mark.parametrize("page", [NAMING_PAGE, b"<p>names nothing</p>", None], ids=["naming", "plain", "absent"])
def test_files_read_at_start_are_served_as_on_disk(folder, page):
    if page is None:
        (folder / "index.html").unlink()
    else:
        (folder / "index.html").write_bytes(page)
    files = assets.Assets(str(folder))
    files.preload()  # a page that names missing or outside files, or no page at all, is no error
    app = Starlette(routes=[Route("/static/{path:path}", lambda r: files.response(r, r.path_params["path"]))])
    client = TestClient(app)
    assert client.get("/static/main-AB12CD34.js", headers={"accept-encoding": "br"}).content == b"brotli form"
    (folder / "main-AB12CD34.js.br").write_bytes(b"brotli, rebuilt")
    assert client.get("/static/main-AB12CD34.js", headers={"accept-encoding": "br"}).content == b"brotli, rebuilt"
    assert client.get("/static/../outside.txt").status_code == 404
