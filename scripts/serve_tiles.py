#!/usr/bin/env python3
"""Serves a folder of heightmap_to_tiles's pyramids (and a page such as
globe.html beside them) to a CesiumJS app on any origin: every response says
Access-Control-Allow-Origin: *, tiles go as application/vnd.quantized-mesh,
and the tiles of a --gzip pyramid, gzip members on disk, go with
Content-Encoding: gzip (inflated here for a client that does not take gzip).
A client whose Accept header names application/vnd.quantized-mesh gets each
tile with only the extensions it lists there (as
application/vnd.quantized-mesh;extensions=octvertexnormals-watermask), as
quantized-mesh servers answer; any other client gets the tile as on disk.

Usage: serve_tiles.py FOLDER [--port N] [--bind ADDRESS]
  --port N        the port (default 8080; 0: any free one)
  --bind ADDRESS  the address to listen on (default 127.0.0.1: this machine
                  only; 0.0.0.0 for every interface)

Only regular files under FOLDER are served: a path with .. or a symlink that
leads out of it is not found, and a folder gives its index.html or nothing,
never a listing.
"""
import argparse
import gzip
import http.server
import mimetypes
import os
import struct
import sys
import urllib.parse
import zlib

TYPES = {
    ".terrain": "application/vnd.quantized-mesh",
    ".json": "application/json",
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript",
    ".css": "text/css",
    ".wasm": "application/wasm",
}


def content_type(path):
    extension = os.path.splitext(path)[1].lower()
    return TYPES.get(extension) or mimetypes.guess_type(path)[0] or "application/octet-stream"


def inflated(body):
    """The content of a gzip member, or None. The magic bytes alone are not
    enough: a plain tile begins with a double, which can start with them."""
    if body[:2] != b"\x1f\x8b":
        return None
    try:
        return gzip.decompress(body)
    except (OSError, EOFError, zlib.error):
        return None


def accepts_gzip(header):
    for coding in header.split(","):
        name, _, parameters = coding.partition(";")
        if name.strip().lower() not in ("gzip", "x-gzip", "*"):
            continue
        quality = parameters.strip().lower()
        if quality.startswith("q="):
            try:
                return float(quality[2:]) > 0
            except ValueError:
                return False
        return True
    return False


QUANTIZED_MESH = "application/vnd.quantized-mesh"
# The extensions' names in an Accept header, and their ids in a tile.
EXTENSION_IDS = {"octvertexnormals": 1, "vertexnormals": 1, "watermask": 2, "metadata": 4}


def asked_extensions(header):
    """The ids of the extensions that an Accept header asks for, or None when
    it names no quantized-mesh type (the client takes the tile as it is)."""
    asked = None
    for media in header.split(","):
        kind, *parameters = [part.strip() for part in media.split(";")]
        if kind.lower() != QUANTIZED_MESH:
            continue
        asked = set() if asked is None else asked
        for parameter in parameters:
            name, _, value = parameter.partition("=")
            if name.strip().lower() == "extensions":
                asked |= {EXTENSION_IDS[word] for word in value.strip().strip('"').lower().split("-")
                          if word in EXTENSION_IDS}
    return asked


def extensions_start(tile):
    """Where a tile's extensions begin: after the header, the vertices, the
    indices and the four edges' indices."""
    at = 88
    (count,) = struct.unpack_from("<I", tile, at)
    at += 4 + 6 * count
    index = 4 if count > 65536 else 2
    if index == 4:
        at += -at % 4
    (triangles,) = struct.unpack_from("<I", tile, at)
    at += 4 + 3 * triangles * index
    for _ in range(4):
        (edge,) = struct.unpack_from("<I", tile, at)
        at += 4 + edge * index
    return at


def with_extensions(tile, asked):
    """The tile with only the extensions whose ids are in `asked`, in their
    order; the same bytes when it has no others."""
    at = extensions_start(tile)
    kept = [tile[:at]]
    while at + 5 <= len(tile):
        ident, length = struct.unpack_from("<BI", tile, at)
        end = at + 5 + length
        if ident in asked:
            kept.append(tile[at:end])
        at = end
    return b"".join(kept)


def inside(root, url_path):
    """The real path of the file or folder under root that url_path names, or None."""
    path = urllib.parse.unquote(url_path)
    parts = [part for part in path.split("/") if part not in ("", ".")]
    if "\0" in path or any(part == ".." or "\\" in part for part in parts):
        return None
    real = os.path.realpath(os.path.join(root, *parts))
    if real != root and not real.startswith(root + os.sep):
        return None
    return real if os.path.exists(real) else None


class Handler(http.server.BaseHTTPRequestHandler):
    root = ""

    def end_headers(self):
        # On errors too, so that an app sees a 404 instead of a CORS failure.
        self.send_header("Access-Control-Allow-Origin", "*")
        super().end_headers()

    def do_OPTIONS(self):
        self.send_response(204)
        self.send_header("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS")
        self.send_header("Access-Control-Allow-Headers",
                         self.headers.get("Access-Control-Request-Headers", "*"))
        self.send_header("Access-Control-Max-Age", "86400")
        self.end_headers()

    def do_HEAD(self):
        self.respond(with_body=False)

    def do_GET(self):
        self.respond(with_body=True)

    def respond(self, with_body):
        url = urllib.parse.urlsplit(self.path)
        path = inside(self.root, url.path)
        if path is not None and os.path.isdir(path):
            if not url.path.endswith("/"):
                # index.html's relative links (terrain/, Cesium/) need the slash.
                self.send_response(301)
                # One leading slash: //host/ would send the client to another server.
                location = "/" + url.path.lstrip("/") + "/" + ("?" + url.query if url.query else "")
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            path = inside(self.root, url.path + "index.html")
        if path is None or not os.path.isfile(path):
            self.send_error(404)
            return
        try:
            with open(path, "rb") as file:
                body = file.read()
        except OSError:
            self.send_error(404)
            return
        encoding = None
        if path.endswith(".terrain"):
            content = inflated(body)
            asked = asked_extensions(self.headers.get("Accept", ""))
            tile = content if content is not None else body
            if asked is not None:
                try:
                    stripped = with_extensions(tile, asked)
                except struct.error:
                    stripped = tile  # no tile of ours: as it is
                if stripped != tile:
                    tile = stripped
                    # mtime 0: the same bytes for the same tile.
                    body = gzip.compress(tile, mtime=0) if content is not None else tile
            if content is not None:
                if accepts_gzip(self.headers.get("Accept-Encoding", "")):
                    encoding = "gzip"
                else:
                    body = tile
        self.send_response(200)
        self.send_header("Content-Type", content_type(path))
        self.send_header("Content-Length", str(len(body)))
        if encoding:
            self.send_header("Content-Encoding", encoding)
        if path.endswith(".terrain"):
            self.send_header("Vary", "Accept, Accept-Encoding")
        self.end_headers()
        if with_body:
            self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser(prog="serve_tiles.py",
                                     description="Serve a folder of tile pyramids with CORS.")
    parser.add_argument("folder")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--bind", default="127.0.0.1")
    options = parser.parse_args()
    if not os.path.isdir(options.folder):
        parser.error("not a folder: %s" % options.folder)
    Handler.root = os.path.realpath(options.folder)
    try:
        server = http.server.ThreadingHTTPServer((options.bind, options.port), Handler)
    except OSError as error:
        parser.error("cannot listen on %s:%d: %s" % (options.bind, options.port, error.strerror))
    host, port = server.server_address[:2]
    print("Serving %s at http://%s:%d/ (Ctrl-C to stop)" % (options.folder, host, port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
