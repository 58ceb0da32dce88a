# SPDX-License-Identifier: MIT
"""Installing, listing, checking and uninstalling packages."""

import os
import shutil
import tempfile
from pathlib import Path

import pytest

import zurocontrol
from conftest import CROSSFEED_BYTES, FILTER_BYTES, entry, make_package, needs_zcctl
from zurocontrol import SetResult, Status, ZuroControlError


@needs_zcctl
def test_installed_package_is_listed_with_its_values(library, headphones, tmp_path):
    studio = make_package(tmp_path / "studio.zcf", {"studio.zuf": entry("{STUDIO}", "Studio", "s.bin", rate=44100)},
                          {"s.bin": b"s"})
    library.install(headphones)
    # A relative path is taken from the current directory.
    os.chdir(tmp_path)
    library.install("studio.zcf")

    entries = zurocontrol.list_catalogue()
    assert [e.key for e in entries] == ["{HP-CROSSFEED}", "{HP-NEUTRAL}", "{STUDIO}"]  # the store's order
    neutral = entries[1]
    assert neutral.values == {"FilterClass": 2, "SampleRate": 48000, "SpeakerModel": "HD 600", "EffectID": 0,
                              "Model": "Neutral", "ZCFPath": str(headphones), "FilePath": "neutral.bin"}
    assert (neutral.filter_class, neutral.sample_rate, neutral.speaker_model, neutral.effect, neutral.room) == (
        2, 48000, "HD 600", 0, None)
    assert (neutral.package, neutral.member) == (str(headphones), "neutral.bin")

    packages = zurocontrol.list_packages()
    assert [(p.path, [e.key for e in p.entries]) for p in packages] == [
        (str(headphones), ["{HP-CROSSFEED}", "{HP-NEUTRAL}"]), (str(studio), ["{STUDIO}"])]
    assert zurocontrol.group_packages(zurocontrol.list_catalogue()) == packages

    # A new entry is considered by the next resolution.
    library.speaker_model = "HD 600"
    assert library.set("filter_class", 2) is SetResult.CHANGED
    assert library.is_valid()
    assert zurocontrol.recorded_filter() == zurocontrol.RecordedFilter(
        "installed", key="{HP-NEUTRAL}", package=str(headphones), member="neutral.bin")


@needs_zcctl
def test_overwrite_decides_whether_an_entry_is_replaced(library, tmp_path):
    def package(model):
        return make_package(tmp_path / "p.zcf", {"p.zuf": entry("{E}", "S", "d.bin", Model=model)},
                            {"d.bin": b"d"})

    library.install(package("first"))
    library.install(package("second"))
    assert zurocontrol.list_catalogue()[0].values["Model"] == "first"
    library.install(package("third"), overwrite=True)
    assert zurocontrol.list_catalogue()[0].values["Model"] == "third"


@needs_zcctl
def test_uninstall_all_or_by_class(library, headphones, tmp_path):
    other = make_package(tmp_path / "c7.zcf", {"c7.zuf": entry("{CLASS7}", "X", "x.bin", filter_class=7)},
                         {"x.bin": b"x"})
    library.install(headphones)
    library.install(other)
    library.speaker_model = "HD 600"
    library.filter_class = 2
    assert library.is_valid()

    library.uninstall(filter_class=2)
    assert [e.key for e in zurocontrol.list_catalogue()] == ["{CLASS7}"]
    assert not library.is_valid()  # re-resolved: nothing matches now
    assert zurocontrol.recorded_filter().kind == "none"
    library.uninstall()
    assert zurocontrol.list_catalogue() == []


@pytest.mark.parametrize("make, status", [
    (lambda d: d / "missing.zcf", Status.StatusPackageOpenFailed),
    (lambda d: make_package(d / "noversion.zcf", {"a.zuf": entry("{A}", "S", None)}, {}, version=None),
     Status.StatusPackageVersionMismatch),
    (lambda d: make_package(d / "bad.zcf", {"a.zuf": "{A}\nFilterClass = two\n"}, {}),
     Status.StatusDescriptionError),
])
def test_install_failures_raise_their_status(library, tmp_path, make, status):
    with pytest.raises(ZuroControlError) as raised:
        library.install(make(tmp_path))
    assert raised.value.status == status
    assert raised.value.operation == "InstallFilters"


def test_install_refuses_a_path_with_nul(library):
    with pytest.raises(ValueError):
        library.install("a\0b.zcf")


@needs_zcctl
def test_check_reports_without_installing(library, headphones, tmp_path):
    good = zurocontrol.check_package(headphones)
    assert good.ok and good.status == 0 and good.status_name == "StatusOk"
    assert good.version == b"1.0"
    assert good.members == ("Version.txt", "headphones.zuf", "neutral.bin", "crossfeed.bin")
    assert [(e.key, e.description, e.data_member, e.data_status, e.data_size) for e in good.entries] == [
        ("{HP-NEUTRAL}", "headphones.zuf", "neutral.bin", 0, len(FILTER_BYTES)),
        ("{HP-CROSSFEED}", "headphones.zuf", "crossfeed.bin", 0, len(CROSSFEED_BYTES))]
    assert good.entries[0].speaker_model == "HD 600"
    assert good.problems == ()

    broken = make_package(tmp_path / "-broken.zcf",  # a name like an option is still a file
                          {"a.zuf": entry("{OK}", "S", "gone.bin"), "b.zuf": "{B}\nFilterClass : 2\n"}, {})
    check = zurocontrol.check_package(broken)
    assert not check.ok
    assert check.status == Status.StatusDescriptionError
    assert [(d.member, d.status, d.error_line) for d in check.descriptions] == [
        ("a.zuf", 0, None), ("b.zuf", Status.StatusDescriptionError, 2)]
    assert {(p.member, p.line) for p in check.errors} >= {("b.zuf", 2)}
    assert any("gone.bin" in p.message for p in check.errors)
    assert zurocontrol.list_catalogue() == []  # nothing was installed


@needs_zcctl
def test_zcctl_failures_raise(monkeypatch, tmp_path):
    monkeypatch.setenv("ZC_ZCCTL", str(tmp_path / "no-zcctl"))
    with pytest.raises(zurocontrol.ZcctlNotFoundError):
        zurocontrol.list_catalogue()
    monkeypatch.delenv("ZC_ZCCTL")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(zurocontrol.ZcctlNotFoundError, match="ZC_ZCCTL is not set and there is no zcctl on PATH"):
        zurocontrol.list_packages()


@needs_zcctl
def test_zcctl_refusal_carries_its_message(monkeypatch, tmp_path):
    blocked = tmp_path / "file-not-directory"
    blocked.write_text("")
    monkeypatch.setenv("ZC_REGISTRY_DIR", str(blocked))
    with pytest.raises(zurocontrol.ZcctlError) as raised:
        zurocontrol.list_catalogue()
    assert raised.value.returncode == 1
    assert raised.value.stderr and str(raised.value) == raised.value.stderr


def test_zcctl_path_is_the_one_the_queries_run(monkeypatch, tmp_path):
    tool = tmp_path / "bin" / "zcctl"
    tool.parent.mkdir()
    tool.write_text("#!/bin/sh\necho '{\"entries\": []}'\n")
    tool.chmod(0o755)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("ZC_ZCCTL", "bin/zcctl")  # relative: made absolute
    assert zurocontrol.zcctl_path() == str(tool)
    monkeypatch.delenv("ZC_ZCCTL")
    monkeypatch.setenv("PATH", str(tool.parent))
    assert zurocontrol.zcctl_path() == str(tool)
    assert zurocontrol.list_catalogue() == []
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(zurocontrol.ZcctlNotFoundError):
        zurocontrol.zcctl_path()


def _as_unprivileged(check, *owned):
    """Runs check() as a user other than root: root may write anything, so
    as root it runs in a child that has become nobody, owning ``owned``."""
    if os.geteuid() != 0:
        check()
        return
    nobody = 65534
    for path in owned:
        os.chown(path, nobody, nobody)
    child = os.fork()
    if child == 0:
        code = 1
        try:
            os.setgid(nobody)
            os.setuid(nobody)
            check()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the check failed as nobody (see the output above)"


def test_machine_catalogue_writable_follows_the_store(monkeypatch):
    # Not below tmp_path, whose parents nobody may not enter.
    store = Path(tempfile.mkdtemp(prefix="zc-machine-"))
    monkeypatch.setenv("ZC_REGISTRY_DIR", str(store))
    database = store / "machine.db"

    def check():
        assert zurocontrol.machine_catalogue_writable()  # no store yet: it may be made
        database.touch(mode=0o644)
        assert zurocontrol.machine_catalogue_writable()
        database.chmod(0o444)
        assert not zurocontrol.machine_catalogue_writable()
        os.environ["ZC_REGISTRY_DIR"] = str(store / "new" / "deeper")
        assert zurocontrol.machine_catalogue_writable()  # store/ may hold the new directories
        store.chmod(0o500)
        assert not zurocontrol.machine_catalogue_writable()

    try:
        _as_unprivileged(check, store)
    finally:
        store.chmod(0o700)
        shutil.rmtree(store)


def test_packages_come_in_the_order_of_their_first_entry():
    def entry(key, package=None):
        return zurocontrol.CatalogueEntry(key, {"ZCFPath": package} if package else {})

    entries = [entry("{1}", "/b.zcf"), entry("{2}"), entry("{3}", "/a.zcf"), entry("{4}", "/b.zcf"),
               entry("{5}")]
    assert [(p.path, [e.key for e in p.entries]) for p in zurocontrol.group_packages(entries)] == [
        ("/b.zcf", ["{1}", "{4}"]), (None, ["{2}", "{5}"]), ("/a.zcf", ["{3}"])]
