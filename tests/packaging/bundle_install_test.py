#!/usr/bin/python3
"""Installs the build tree as a packager would and checks what lands.

Usage: bundle_install_test.py CMAKE BUILD_DIR VERSION

Each install goes to a temporary directory of its own; the one without a
prefix runs with DESTDIR set there too, so that an install that should have
been refused cannot reach the real /usr/local.
"""

import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile

LAYOUT = {
    "Info.plist",
    "MacOS/morvane-launcher",
    "Helpers/termrelay",
    "Resources/man/man1/morvane-launcher.1",
    "Resources/man/man1/termrelay.1",
    "Resources/licenses/morvane-launcher-and-termrelay.txt",
}


class Failure(Exception):
    pass


def install(cmake, build, prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = destdir
    args = [cmake, "--install", build] + (["--prefix", prefix] if prefix is not None else [])
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)


def files_under(top):
    found = set()
    for root, _, names in os.walk(top):
        for name in names:
            found.add(os.path.relpath(os.path.join(root, name), top))
    return found


def check_layout(cmake, build, version, work):
    # A trailing slash is still the Contents directory.
    contents = os.path.join(work, "Example.app", "Contents")
    done = install(cmake, build, contents + "/")
    if done.returncode != 0:
        raise Failure("install into %s/ failed:\n%s" % (contents, done.stderr))
    found = files_under(os.path.join(work, "Example.app"))
    expected = {os.path.join("Contents", f) for f in LAYOUT}
    if found != expected:
        raise Failure("installed %s, expected %s" % (sorted(found), sorted(expected)))

    with open(os.path.join(contents, "Info.plist"), "rb") as f:
        info = plistlib.load(f)
    want = {
        "CFBundleExecutable": "morvane-launcher",
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSMinimumSystemVersion": "12.0",
    }
    wrong = {k: info.get(k) for k, v in want.items() if info.get(k) != v}
    if wrong:
        raise Failure("Info.plist has %s, expected %s" % (wrong, want))

    # The launcher answers no --version: the version is in its file, and
    # stays there when the file is stripped.
    launcher = os.path.join(contents, "MacOS", "morvane-launcher")
    stripped = os.path.join(work, "stripped")
    strip = shutil.which("strip")
    if strip is None:
        raise Failure("strip(1) not found")
    subprocess.run([strip, "-o", stripped, launcher], check=True, timeout=60)
    mark = ("morvane-launcher " + version).encode()
    for path in (launcher, stripped):
        with open(path, "rb") as f:
            if mark not in f.read():
                raise Failure("%r not in %s" % (mark.decode(), path))


def check_help_names_manual(cmake, build, version, work):
    # man does not search a bundle: termrelay --help says where its page lies.
    bundle = os.path.join(work, "Example.app")
    done = install(cmake, build, os.path.join(bundle, "Contents"))
    if done.returncode != 0:
        raise Failure("install failed:\n%s" % done.stderr)
    termrelay = os.path.join(bundle, "Contents", "Helpers", "termrelay")
    text = subprocess.run([termrelay, "--help"], capture_output=True, text=True,
                          timeout=10).stdout
    named = re.search(r"man -M \S*\.app/(\S+) termrelay$", text, re.MULTILINE)
    if named is None:
        raise Failure("--help names no manual directory in the bundle:\n%s" % text)
    page = os.path.join(bundle, named.group(1), "man1", "termrelay.1")
    if not os.path.isfile(page):
        raise Failure("--help names %s, where man finds no termrelay.1" % named.group(1))


def check_refused(cmake, build, version, work):
    cases = [
        ("no prefix (the default /usr/local)", None),
        ("a plain directory", os.path.join(work, "stage")),
        ("the bundle itself", os.path.join(work, "Example.app")),
        ("a directory inside Contents", os.path.join(work, "Example.app", "Contents", "MacOS")),
    ]
    failed = []
    for title, prefix in cases:
        destdir = os.path.join(work, "destdir")
        done = install(cmake, build, prefix, destdir)
        left = files_under(work)
        if done.returncode == 0 or left:
            failed.append("%s: status %d, installed %s" % (title, done.returncode, sorted(left)))
        elif "--prefix" not in done.stderr or "Contents" not in done.stderr:
            failed.append("%s: the message says not what to pass: %s" % (title, done.stderr))
        shutil.rmtree(destdir, ignore_errors=True)
    if failed:
        raise Failure("; ".join(failed))


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: bundle_install_test.py CMAKE BUILD_DIR VERSION")
    cmake, build, version = sys.argv[1:]
    failed = 0
    for title, check in [("the bundle's inside", check_layout),
                         ("the manual where --help says", check_help_names_manual),
                         ("prefixes that are not Contents", check_refused)]:
        work = tempfile.mkdtemp(prefix="bundle-install-")
        try:
            check(cmake, build, version, work)
            print("PASS %s" % title)
        except (Failure, subprocess.SubprocessError, OSError) as e:
            print("FAIL %s: %s" % (title, e))
            failed += 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
