import hashlib
import io
import os
import re
import time

import pytest

from velmora.vl_core import pathkeys
from velmora.vl_core.pathkeys import FileKeyMap

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def fkm():
    return FileKeyMap()


@pytest.fixture
def picture(tmp_path):
    p = tmp_path / "pic.png"
    p.write_bytes(b"png")
    return str(p)


def test_existing_file_key_is_md5_of_path_and_mtime(fkm, picture):
    key = fkm.add(picture, expiration_time=50, temp=False)
    want = hashlib.md5(f"{picture}_{os.path.getmtime(picture)!r}".encode()).hexdigest()
    assert key == want
    assert fkm.add(picture, expiration_time=9999, temp=True) == key
    path, expires, temp = fkm.get(key)
    assert path == picture and temp is False and expires < time.time() + 60
    assert fkm._pathkeys == {picture: key}


def test_missing_path_gets_fresh_uuid_each_time(fkm):
    k1, k2 = fkm.add("/no/such/file"), fkm.add("/no/such/file")
    assert UUID_RE.match(k1) and UUID_RE.match(k2) and k1 != k2
    assert len(fkm._map) == 2


def test_get_unknown_and_expired(fkm, picture):
    assert fkm.get("nope") is None
    key = fkm.add(picture, expiration_time=-5)
    assert fkm.get(key)[0] == picture       # lookups ignore expiry
    assert fkm.resolve(key) is None         # but the server never serves it
    live = fkm.add("/elsewhere", expiration_time=100)
    assert fkm.resolve(live) == "/elsewhere"


@pytest.mark.parametrize("flag,removed", [(True, True), (1, True), (False, False), ("yes", False)])
def test_delete_removes_only_own_temporary_files(fkm, picture, flag, removed):
    key = fkm.add(picture, temp=flag)
    assert fkm.delete(key) is None
    assert os.path.exists(picture) is not removed
    assert fkm.get(key) is None and picture not in fkm._pathkeys


def test_delete_unknown_is_noop(fkm, picture):
    fkm.add(picture)
    assert fkm.delete("unknown") is None
    assert len(fkm._map) == 1


def test_delete_failure_keeps_entry(fkm, picture):
    key = fkm.add(picture, temp=True)
    os.remove(picture)
    with pytest.raises(FileNotFoundError):
        fkm.delete(key)
    assert fkm.get(key) is not None and fkm._pathkeys[picture] == key


def test_sweep_deletes_expired_temporary_files(fkm, tmp_path):
    old = tmp_path / "old.png"
    old.write_bytes(b"1")
    fresh = tmp_path / "fresh.png"
    fresh.write_bytes(b"2")
    k_old = fkm.add(str(old), expiration_time=0, temp=True)
    k_fresh = fkm.add(str(fresh), expiration_time=100, temp=True)
    time.sleep(0.01)
    fkm._cleanup_expired_keys()
    assert not old.exists() and fresh.exists()
    assert fkm.get(k_old) is None and fkm.get(k_fresh) is not None


def test_registrations_sweep_expired_files_periodically(tmp_path):
    fkm = FileKeyMap(cleanup_interval=0)
    stale = tmp_path / "stale.png"
    stale.write_bytes(b"x")
    key = fkm.add(str(stale), expiration_time=0, temp=True)
    assert stale.exists()  # never swept by its own registration
    time.sleep(0.01)
    fkm.add("/other")
    assert not stale.exists() and fkm.get(key) is None


def test_path_with_several_keys_keeps_newest(fkm):
    k1 = fkm.add("/ghost")
    k2 = fkm.add("/ghost")
    assert fkm._pathkeys["/ghost"] == k2
    fkm.delete(k1)
    assert fkm._pathkeys["/ghost"] == k2
    fkm.delete(k2)
    assert "/ghost" not in fkm._pathkeys


def test_shared_instance_and_identity():
    import vl_core.pathkeys as alias
    assert alias is pathkeys and alias.file_key_map is pathkeys.file_key_map
    assert pathkeys.__file__.endswith(".so")
    assert FileKeyMap(5).cleanup_interval == 5
    with pytest.raises(TypeError):
        FileKeyMap().add()


@pytest.mark.parametrize("relative", [True, False])
def test_local_files_become_media_urls(picture, relative, monkeypatch):
    from velmora.vl_core.utils import convertPath2Url
    if relative:
        monkeypatch.chdir(os.path.dirname(picture))
        path = os.path.basename(picture)
    else:
        path = picture
    url = convertPath2Url(path)
    assert url.startswith("/media/")
    assert pathkeys.file_key_map.resolve(url[len("/media/"):]) == path


@pytest.fixture
def app_folder(tmp_path, monkeypatch):
    """An app served from tmp_path/app while the working folder is tmp_path/elsewhere."""
    from velmora.vl_core import main
    app, elsewhere = tmp_path / "app", tmp_path / "elsewhere"
    (app / "sub").mkdir(parents=True)
    elsewhere.mkdir()
    (app / "plug.html").write_text("<p>plug</p>")
    (app / "sub" / "deep.html").write_text("<p>deep</p>")
    (elsewhere / "both.html").write_text("cwd")
    (app / "both.html").write_text("app")
    (elsewhere / "cwd-only.html").write_text("cwd")
    monkeypatch.setattr(main.config, "app_dir", str(app))
    monkeypatch.chdir(elsewhere)
    return app


@pytest.mark.parametrize("name, served", [
    ("plug.html", "app/plug.html"),
    ("./plug.html", "app/plug.html"),
    ("sub/deep.html", "app/sub/deep.html"),
    ("sub/../plug.html", "app/plug.html"),
    ("both.html", "app/both.html"),
    ("cwd-only.html", "cwd-only.html"),
])
def test_relative_paths_are_found_in_the_apps_folder_first(app_folder, name, served):
    from velmora.vl_core.utils import convertPath2Url
    url = convertPath2Url(name)
    assert url.startswith("/media/")
    path = pathkeys.file_key_map.resolve(url[len("/media/"):])
    want = str(app_folder.parent / served) if served.startswith("app/") else served
    assert path == want and os.path.isfile(path)


@pytest.mark.parametrize("name", ["missing.html", "static/app.js", "sub"])
def test_relative_names_that_are_no_file_stay_addresses(app_folder, name):
    from velmora.vl_core.utils import convertPath2Url
    assert convertPath2Url(name) == name


@pytest.mark.parametrize("address", ["http://x/y.png", "/static/logo.png", "data:image/png;base64,AA", ""])
def test_addresses_pass_unchanged(address):
    from velmora.vl_core.utils import convertPath2Url
    assert convertPath2Url(address) == address


def _pillow_image():
    from PIL import Image
    return Image.new("RGB", (3, 2), "red")


def _png_bytes():
    buffer = io.BytesIO()
    _pillow_image().save(buffer, format="PNG")
    return buffer


@pytest.mark.parametrize("made", [_pillow_image, _png_bytes], ids=["Pillow image", "BytesIO"])
def test_a_picture_made_in_python_becomes_a_temporary_media_file(made):
    """`img.src = vl.convertPath2Url(picture)` shows an edited picture (assigned as it is, the
    picture reaches the browser as true)."""
    from PIL import Image

    from velmora.vl_core.utils import convertPath2Url
    url = convertPath2Url(made())
    path = pathkeys.file_key_map.resolve(url[len("/media/"):])
    assert url.startswith("/media/") and path.endswith(".png")
    with Image.open(path) as shown:
        assert shown.size == (3, 2) and shown.getpixel((0, 0))[:3] == (255, 0, 0)


def test_a_picture_that_cannot_be_written_leaves_no_file(tmp_path, monkeypatch):
    import tempfile

    from velmora.vl_core.utils import convertPath2Url

    class Broken:
        def save(self, file, format):
            raise OSError("cannot encode")

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with pytest.raises(OSError, match="cannot encode"):
        convertPath2Url(Broken())
    assert list(tmp_path.iterdir()) == []
