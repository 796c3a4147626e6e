#!/usr/bin/env python3
"""scripts/serve_tiles.py over a plain and a gzipped pyramid of the Jacksboro
DEM, and over Luxembourg's with water masks, asked as a browser asks: a table
of requests and the status, headers and body each must get (a tile with only
the extensions its Accept header asks for). Also that it listens on
127.0.0.1 alone by default.

Usage: python3 tests/serve_tiles_test.py --tool HEIGHTMAP_TO_TILES --server SCRIPT --work DIR
"""
import argparse
import gzip
import http.client
import os
import shutil
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "python"))
import quantized_mesh  # noqa: E402
import terrain_fixtures  # noqa: E402

QUANTIZED_MESH = "application/vnd.quantized-mesh"


def make_site(options):
    """site/ with both pyramids, a page, symlinks in and out; secret.txt beside it."""
    terrain_fixtures.real_dems(options.work)
    site = os.path.join(options.work, "site")
    shutil.rmtree(site, ignore_errors=True)
    os.makedirs(os.path.join(site, "globe"))
    for name, flags in (("plain", []), ("gzip", ["--gzip"])):
        subprocess.run([options.tool, os.path.join(options.work, "jacksboro.tif"),
                        os.path.join(site, name), "--quiet", "--max-zoom", "2", *flags],
                       check=True, stdout=subprocess.DEVNULL)
    # Luxembourg's SRTM has no data beyond its border: water there.
    for name, flags in (("water", []), ("water_gzip", ["--gzip"])):
        subprocess.run([options.tool, os.path.join(HERE, "data", "luxembourg.tif"), os.path.join(site, name),
                        "--quiet", "--max-zoom", "8", "--water", "nodata", *flags],
                       check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(site, "globe", "index.html"), "w") as page:
        page.write("<!doctype html><title>globe</title>\n")
    with open(os.path.join(options.work, "secret.txt"), "w") as secret:
        secret.write("not to be served\n")
    # A plain tile's first bytes are a double's, which can be gzip's magic.
    with open(os.path.join(site, "magic.terrain"), "wb") as tile:
        tile.write(b"\x1f\x8b\x08\x00" + bytes(60))
    os.symlink(os.path.join(options.work, "secret.txt"), os.path.join(site, "out.txt"))
    os.symlink(options.work, os.path.join(site, "up"))
    os.symlink(os.path.join(site, "plain", "layer.json"), os.path.join(site, "in.json"))
    return site


def tile_path(site, pyramid, level="0"):
    for level, _, files in sorted(os.walk(os.path.join(site, pyramid, level))):
        for name in sorted(files):
            if name.endswith(".terrain"):
                return os.path.relpath(os.path.join(level, name), site)
    raise SystemExit("no tile in %s" % pyramid)


def file_bytes(site, relative):
    with open(os.path.join(site, relative), "rb") as file:
        return file.read()


def without_extensions(tile, count):
    """The tile's bytes without its last `count` extensions, cut at the
    lengths that the independent reader decodes (normals, then the mask)."""
    decoded = quantized_mesh.decode(tile)
    sizes = {quantized_mesh.OCT_VERTEX_NORMALS: 2 * len(decoded.u), 2: decoded.water_mask.size}
    cut = sum(5 + sizes[ident] for ident in decoded.extensions[len(decoded.extensions) - count:])
    return tile[:len(tile) - cut]


def extension_cases(site, browser):
    """A pyramid with normals and masks, asked for either, both or none."""
    # A finest tile on Luxembourg's border: both land and water.
    mixed = tile_path(site, "water", "8")
    whole = file_bytes(site, mixed)
    zipped = mixed.replace("water", "water_gzip", 1)
    assert quantized_mesh.decode(whole).water_mask.shape == (256, 256), mixed
    cesium = "application/vnd.quantized-mesh;extensions=%s,application/octet-stream;q=0.9,*/*;q=0.01"
    accept = lambda extensions: dict(browser, Accept=cesium % extensions)  # noqa: E731
    kept = {"Content-Type": QUANTIZED_MESH, "Content-Encoding": None, "Vary": "Accept, Accept-Encoding"}
    return [
        ("a tile asked with both", "GET", "/" + mixed, accept("octvertexnormals-watermask"), 200, kept, whole),
        ("a tile asked with the mask first", "GET", "/" + mixed, accept("watermask-octvertexnormals"), 200,
         kept, whole),
        ("a tile asked with normals alone", "GET", "/" + mixed, accept("octvertexnormals"), 200, kept,
         without_extensions(whole, 1)),
        ("a tile asked with none", "GET", "/" + mixed,
         dict(browser, Accept="application/vnd.quantized-mesh,*/*;q=0.01"), 200, kept,
         without_extensions(whole, 2)),
        ("a tile asked by a client that names no tile type", "GET", "/" + mixed, dict(browser, Accept="*/*"),
         200, kept, whole),
        ("a gzipped tile asked with normals alone", "GET", "/" + zipped, accept("octvertexnormals"), 200,
         {"Content-Encoding": "gzip"}, ("gzip", without_extensions(whole, 1))),
        ("a gzipped tile asked with both", "GET", "/" + zipped, accept("octvertexnormals-watermask"), 200,
         {"Content-Encoding": "gzip"}, file_bytes(site, zipped)),
        ("a gzipped tile asked with none, without gzip", "GET", "/" + zipped,
         {"Accept": "application/vnd.quantized-mesh", "Accept-Encoding": "identity"}, 200,
         {"Content-Encoding": None}, without_extensions(whole, 2)),
    ]


def cases(site):
    plain = tile_path(site, "plain")
    zipped = tile_path(site, "gzip")
    browser = {"Accept-Encoding": "gzip, deflate, br", "Origin": "http://app.example"}
    layer = file_bytes(site, "plain/layer.json")
    # (name, method, path, request headers, status, response headers (None: absent), body)
    return [
        ("layer.json", "GET", "/plain/layer.json", browser, 200,
         {"Content-Type": "application/json", "Content-Encoding": None}, layer),
        ("a plain tile", "GET", "/%s?v=1.0.0" % plain, browser, 200,
         {"Content-Type": QUANTIZED_MESH, "Content-Encoding": None}, file_bytes(site, plain)),
        ("a gzipped tile", "GET", "/%s?v=1.0.0" % zipped, browser, 200,
         {"Content-Type": QUANTIZED_MESH, "Content-Encoding": "gzip"}, file_bytes(site, zipped)),
        ("a gzipped tile, HEAD", "HEAD", "/" + zipped, browser, 200,
         {"Content-Encoding": "gzip", "Content-Length": str(len(file_bytes(site, zipped)))}, b""),
        ("a gzipped tile to a client without gzip", "GET", "/" + zipped, {"Accept-Encoding": "identity"}, 200,
         {"Content-Type": QUANTIZED_MESH, "Content-Encoding": None}, gzip.decompress(file_bytes(site, zipped))),
        ("a gzipped tile to a client refusing gzip", "GET", "/" + zipped, {"Accept-Encoding": "gzip;q=0"}, 200,
         {"Content-Encoding": None}, gzip.decompress(file_bytes(site, zipped))),
        ("a gzipped pyramid's layer.json", "GET", "/gzip/layer.json", browser, 200,
         {"Content-Type": "application/json", "Content-Encoding": None}, file_bytes(site, "gzip/layer.json")),
        ("gzip's magic, not gzip", "GET", "/magic.terrain", browser, 200,
         {"Content-Type": QUANTIZED_MESH, "Content-Encoding": None}, file_bytes(site, "magic.terrain")),
        ("a folder's index.html", "GET", "/globe/", browser, 200,
         {"Content-Type": "text/html; charset=utf-8"}, file_bytes(site, "globe/index.html")),
        ("a folder without its slash", "GET", "/globe?x=1", browser, 301, {"Location": "/globe/?x=1"}, None),
        ("a symlink inside", "GET", "/in.json", browser, 200, {"Content-Type": "application/json"}, layer),
        ("a preflight", "OPTIONS", "/plain/layer.json",
         {"Origin": "http://app.example", "Access-Control-Request-Method": "GET",
          "Access-Control-Request-Headers": "authorization"}, 204,
         {"Access-Control-Allow-Headers": "authorization"}, None),
        ("../", "GET", "/../secret.txt", browser, 404, {}, None),
        ("../ twice, from a pyramid", "GET", "/plain/../../secret.txt", browser, 404, {}, None),
        ("../ escaped", "GET", "/%2e%2e/secret.txt", browser, 404, {}, None),
        ("../ with an escaped slash", "GET", "/plain/..%2f..%2fsecret.txt", browser, 404, {}, None),
        ("an absolute path", "GET", "//etc/passwd", browser, 404, {}, None),
        ("a symlink out", "GET", "/out.txt", browser, 404, {}, None),
        ("through a symlinked folder out", "GET", "/up/secret.txt", browser, 404, {}, None),
        ("no listing of the root", "GET", "/", browser, 404, {}, None),
        ("no listing of a pyramid", "GET", "/plain/", browser, 404, {}, None),
        ("a missing tile", "GET", "/plain/9/0/0.terrain", browser, 404, {}, None),
    ] + extension_cases(site, browser)


def start(server, site, *arguments):
    process = subprocess.Popen([sys.executable, server, site, "--port", "0", *arguments],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline()
    # "Serving SITE at http://HOST:PORT/ (Ctrl-C to stop)"
    address = line.split("http://", 1)[1].split("/", 1)[0] if "http://" in line else ""
    if not address:
        process.kill()
        raise SystemExit("serve_tiles.py did not start: %r" % line)
    host, port = address.rsplit(":", 1)
    return process, host, int(port)


def ask(port, method, path, headers):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    # skip_accept_encoding: the case's own Accept-Encoding, or none.
    connection.putrequest(method, path, skip_accept_encoding=True)
    for name, value in headers.items():
        connection.putheader(name, value)
    connection.endheaders()
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response, body


def check(port, case):
    name, method, path, headers, status, expected, body = case
    response, got = ask(port, method, path, headers)
    problems = []
    if response.status != status:
        problems.append("status %d, expected %d" % (response.status, status))
    if response.getheader("Access-Control-Allow-Origin") != "*":
        problems.append("Access-Control-Allow-Origin: %r" % response.getheader("Access-Control-Allow-Origin"))
    for header, value in expected.items():
        if response.getheader(header) != value:
            problems.append("%s: %r, expected %r" % (header, response.getheader(header), value))
    if isinstance(body, tuple):
        # ("gzip", content): a gzip member of the content.
        got = gzip.decompress(got) if got[:2] == b"\x1f\x8b" else b"not gzip: " + got
        body = body[1]
    if body is not None and got != body:
        problems.append("a body of %d bytes, not the expected %d" % (len(got), len(body)))
    if status == 404 and (b"secret" in got or b"layer.json" in got or b"href" in got):
        problems.append("the 404 shows a file or a listing")
    return ["%s (%s %s): %s" % (name, method, path, problem) for problem in problems]


def refused(host, port):
    try:
        socket.create_connection((host, port), timeout=5).close()
    except OSError:
        return True
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--work", required=True)
    options = parser.parse_args()
    os.makedirs(options.work, exist_ok=True)
    site = make_site(options)

    problems = []
    process, host, port = start(options.server, site)
    try:
        if host != "127.0.0.1":
            problems.append("listens on %s by default, not 127.0.0.1" % host)
        # All of 127/8 is this machine: a server on every interface answers at 127.0.0.2.
        if not refused("127.0.0.2", port):
            problems.append("answers on 127.0.0.2: it listens beyond 127.0.0.1")
        table = cases(site)
        for case in table:
            problems += check(port, case)
    finally:
        process.terminate()
        process.wait()
    # The same check the other way: --bind 0.0.0.0 does answer there.
    process, host, port = start(options.server, site, "--bind", "0.0.0.0")
    try:
        if refused("127.0.0.2", port):
            problems.append("--bind 0.0.0.0 does not answer at 127.0.0.2")
    finally:
        process.terminate()
        process.wait()

    for problem in problems:
        print("FAILED: " + problem)
    if not problems:
        print("ok: %d requests, and the address it listens on" % len(table))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
