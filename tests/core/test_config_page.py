"""config.cp: one page key for the process, except in a worker job's context,
which reads the job's own page (and what the job itself sets)."""
import contextvars

import pytest

from velmora.vl_core import _pagekey
from velmora.vl_core import main as core


@pytest.fixture
def process_page(monkeypatch):
    monkeypatch.setattr(core.config, "cp", "second_process")
    return "second_process"


def in_a_job(page, work):
    """``work()`` in a fresh context marked as a worker job's for ``page``."""
    def run():
        core.context_page.set(page)
        core.page_in_context.set(core._JOBS_PAGE)
        return work()
    return contextvars.copy_context().run(run)


@pytest.mark.parametrize("page, key", [
    ("second_about", "second_about"),
    ("reports___daily", "second_reports___daily"),  # the bare name a page notice makes current
    ("main", "main"), ("", "main"), ("header_bar", "header_bar"),
    (5, 5),  # not text: as it is
])
def test_a_job_reads_its_own_page_and_the_process_keeps_its_own(process_page, page, key):
    assert in_a_job(page, lambda: core.config.cp) == key
    assert core.config.cp == process_page


def test_a_page_a_job_sets_is_read_back_there_and_is_the_processs(process_page):
    def work():
        core.config.cp = "second_opened"
        core.context_page.set("second_elsewhere")  # what it set stands
        return core.config.cp

    assert in_a_job("second_about", work) == "second_opened"
    assert core.config.cp == "second_opened"
    # outside a job a write changes only the process's value
    contextvars.copy_context().run(setattr, core.config, "cp", "second_plain")
    assert core.config.cp == "second_plain" and core.page_in_context.get() is core._PROCESS_PAGE


def test_the_current_page_cannot_be_deleted(process_page):
    with pytest.raises(AttributeError, match="cannot be deleted"):
        del core.config.cp
    assert core.config.cp == process_page


@pytest.mark.parametrize("args, message", [
    (("not a var", 1, 2, lambda: 0, "_cp"), "var must be a context variable"),
    ((core.page_in_context, 1, 2, "not callable", "_cp"), "job_page must be callable"),
    ((core.page_in_context, 1, 2, lambda: 0, 7), "must be str"),
])
def test_the_descriptor_refuses_what_it_cannot_use(args, message):
    with pytest.raises(TypeError, match=message):
        _pagekey.PageKey(*args)
