#!/usr/bin/env python3
"""docs/globe.html as docs/globe.md sets it up, offline: the page as
index.html beside the Jacksboro pyramid and npm's Build/Cesium as Cesium/,
served by scripts/serve_tiles.py, in headless Chromium (tests/js/globe_page.mjs).
Once as it is, once from a folder without Cesium/ beside it, given
?cesium= and ?terrain= (a gzipped pyramid).

Usage: python3 tests/globe_page.py --tool HEIGHTMAP_TO_TILES --server SCRIPT --page HTML
           --cesium BUILD_CESIUM --node PATH --client PATH --work DIR [--chromium PATH]
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terrain_fixtures  # noqa: E402


def make_site(options):
    terrain_fixtures.real_dems(options.work)
    site = os.path.join(options.work, "site")
    shutil.rmtree(site, ignore_errors=True)
    os.makedirs(os.path.join(site, "elsewhere"))
    for name, flags in (("terrain", []), ("gzip", ["--gzip"])):
        subprocess.run([options.tool, os.path.join(options.work, "jacksboro.tif"),
                        os.path.join(site, name), "--quiet", "--max-zoom", "6", *flags],
                       check=True, stdout=subprocess.DEVNULL)
    shutil.copy(options.page, os.path.join(site, "index.html"))
    shutil.copy(options.page, os.path.join(site, "elsewhere", "index.html"))
    # A copy: serve_tiles.py does not follow a symlink out of its folder.
    shutil.copytree(options.cesium, os.path.join(site, "Cesium"))
    return site


def main():
    parser = argparse.ArgumentParser()
    for name in ("--tool", "--server", "--page", "--cesium", "--node", "--client", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    options = parser.parse_args()
    os.makedirs(options.work, exist_ok=True)
    site = make_site(options)

    server = subprocess.Popen([sys.executable, options.server, site, "--port", "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline()
    if "http://" not in line:
        server.kill()
        print("FAILED: serve_tiles.py did not start: %r" % line)
        return 1
    origin = "http://" + line.split("http://", 1)[1].split("/", 1)[0]
    # (page, where CesiumJS must come from, the pyramid it must draw)
    cases = [
        ("/", "/Cesium/", "/terrain/"),
        ("/elsewhere/?cesium=/Cesium&terrain=/gzip/", "/Cesium/", "/gzip/"),
    ]
    failed = False
    try:
        for page, cesium, terrain in cases:
            client = subprocess.run([options.node, options.client, "--url", origin + page, "--cesium", cesium,
                                     "--terrain", terrain, "--chromium", options.chromium],
                                    capture_output=True, text=True)
            sys.stderr.write(client.stderr)
            if client.returncode != 0:
                failed = True
                print("FAILED: %s: globe_page.mjs exited %d" % (page, client.returncode))
            else:
                print("ok: %s: %s" % (page, client.stdout.strip()))
    finally:
        server.terminate()
        server.wait()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
