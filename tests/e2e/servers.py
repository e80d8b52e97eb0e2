"""The servers the end-to-end tests talk to, all on 127.0.0.1 and free ports: the built
Upload server (tarvish-upload-server) in a folder of its own, a recording Upload server
that keeps the exact bytes of every upload, and an asset server that signs nothing.
"""

import http.server
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

import harness

TEST_KEY = os.path.join(harness.REPO_ROOT, "tests", "fixtures", "keys", "test-asset-key.pem")
WISE_SCRIPT = os.path.join(harness.REPO_ROOT, "scripts", "providers", "wise.js")
# The multipart boundary the application's uploads use.
BOUNDARY = b"----tarvish-upload-boundary"


class UploadServer:
    """The built server (TARVISH_UPLOAD_SERVER) on a free port, with its own data and
    assets folders under one temporary root. With `token`, the root holds a file
    "token" with it; "{root}" in `extra` arguments names that root. `key` None starts it
    without a private key of its own."""

    def __init__(self, extra=(), token=None, key=TEST_KEY):
        self.root = tempfile.mkdtemp(prefix="tarvish-server-")
        self.data_dir = os.path.join(self.root, "data")
        self.assets_dir = os.path.join(self.root, "assets")
        os.makedirs(self.data_dir)
        os.makedirs(os.path.join(self.assets_dir, "providers", "wise"))
        if token is not None:
            with open(os.path.join(self.root, "token"), "w") as f:
                f.write(token + "\n")
        self.log = tempfile.TemporaryFile()
        args = [os.environ["TARVISH_UPLOAD_SERVER"], "--listen", "127.0.0.1:0",
                "--data-dir", self.data_dir, "--assets-dir", self.assets_dir]
        args += ["--key", key] if key else []
        args += [a.replace("{root}", self.root) for a in extra]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True)
        first_line = self.proc.stdout.readline().strip()
        self.url = first_line.rsplit(" ", 1)[-1]
        if not self.url.startswith("http://127.0.0.1:"):
            self.close()
            raise RuntimeError("upload server did not start: %r" % first_line)

    def set_assets(self, manifest=None, script=None):
        """Writes the Wise assets; None removes the file so that it is answered 404."""
        for name, content in (("manifest.json", manifest), ("download.js", script)):
            path = os.path.join(self.assets_dir, "providers", "wise", name)
            if content is None:
                if os.path.exists(path):
                    os.remove(path)
            else:
                with open(path, "wb") as f:
                    f.write(content if isinstance(content, bytes) else content.encode("utf-8"))

    def upload(self, name, data):
        """Sends one file as the application does; returns the server's JSON answer."""
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n") % (boundary, name)).encode()
        body += data.encode() + ("\r\n--%s--\r\n" % boundary).encode()
        request = urllib.request.Request(self.url + "/upload", data=body, method="POST", headers={
            "Content-Type": "multipart/form-data; boundary=" + boundary})
        with urllib.request.urlopen(request, timeout=60) as answer:
            stored = json.load(answer)
        self.wait_until_read()
        return stored

    def wait_until_read(self, timeout=60):
        """Waits until the ledger has read every stored upload: the server answers an upload
        once stored and reads it afterwards, its run saying "Reading…" meanwhile."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(self.url + "/runs", timeout=10) as page:
                    if "Reading\u2026" not in page.read().decode("utf-8", "replace"):
                        return
            except urllib.error.URLError:
                return
            time.sleep(0.02)

    def files(self):
        """Stored uploads by name (sidecar files left out)."""
        stored = {}
        for name in sorted(os.listdir(self.data_dir)):
            if not name.endswith(".meta.json") and not name.startswith("."):
                with open(os.path.join(self.data_dir, name), "rb") as f:
                    stored[name] = f.read()
        return stored

    def clear(self):
        for name in os.listdir(self.data_dir):
            os.remove(os.path.join(self.data_dir, name))

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


class UnsignedAssets:
    """Answers every asset request 200 with a manifest and no x-signature header."""

    def __init__(self, manifest):
        body = manifest.encode("utf-8")

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def manifest_for(site, url=None, patterns=None):
    """The Wise manifest for a stand-in site: its sign-in page unless `url` says
    otherwise, every page of the site unless `patterns` does."""
    return json.dumps({
        "id": "wise",
        "name": "Wise",
        "url": url if url is not None else site.base_url + "/login",
        "match_patterns": patterns if patterns is not None else [site.base_url + "/*"],
    })


def expected_body(filename, data):
    """The multipart body the application sends for one file."""
    return (b"--" + BOUNDARY + b"\r\n"
            b'Content-Disposition: form-data; name="files"; filename="' +
            filename.encode("utf-8") + b'"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + data +
            b"\r\n--" + BOUNDARY + b"--\r\n")


class Upload:
    """One file that arrived on a lane."""

    def __init__(self, lane, filename, data, raw):
        self.lane = lane
        self.filename = filename
        self.data = data  # the file's bytes exactly as they arrived
        self.raw = raw

    def json(self):
        return json.loads(self.data.decode("utf-8"))


def parse_multipart(body):
    """Returns (filename, data) of the single part named "files", or None."""
    delimiter = b"--" + BOUNDARY
    parts = body.split(delimiter)
    for part in parts[1:]:
        if part.startswith(b"--"):
            break
        head, sep, data = part.partition(b"\r\n\r\n")
        if not sep:
            continue
        if data.endswith(b"\r\n"):
            data = data[:-2]
        match = re.search(rb'name="files"; filename="([^"]*)"', head)
        if match:
            return match.group(1).decode("utf-8"), data
    return None


class UploadRecorder:
    """A recording Upload server. Every POST is kept with its path, headers and body
    (`recorded()`) and answered 200 "stored".

    With `lanes`, each window gets a server URL of its own, http://127.0.0.1:{port}/{lane}
    (`server_url(lane)`), so that windows running side by side can be told apart by the
    path their uploads arrive on: a POST to /{lane}/upload is read as one file
    (`of(lane)`) and answered 200 {"ok":true}, or 500 when `refuse(lane, filename)` says
    so; a POST of any other shape is answered 400."""

    def __init__(self, lanes=False):
        self.posts = []
        self.uploads = []
        self.refused = []
        self.refuse = lambda lane, filename: False
        self.lock = threading.Condition()
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with recorder.lock:
                    recorder.posts.append((self.path, dict(self.headers), body))
                if not lanes:
                    self.answer(200, b"stored", None)
                    return
                match = re.fullmatch(r"/([^/]+)/upload", self.path)
                parsed = parse_multipart(body) if match else None
                if parsed is None:
                    self.answer(400, b"bad upload")
                    return
                lane = match.group(1)
                upload = Upload(lane, parsed[0], parsed[1], body)
                with recorder.lock:
                    refused = recorder.refuse(lane, upload.filename)
                    (recorder.refused if refused else recorder.uploads).append(upload)
                    recorder.lock.notify_all()
                if refused:
                    self.answer(500, b"refused by test")
                else:
                    self.answer(200, b'{"ok":true}')

            def answer(self, status, body, content_type="text/plain"):
                self.send_response(status)
                if content_type:
                    self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(http.server.ThreadingHTTPServer):
            # The default listen backlog of 5 drops connections when a page starts
            # many uploads at once; a real Upload server accepts them all.
            request_queue_size = 128

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def recorded(self):
        with self.lock:
            return list(self.posts)

    def server_url(self, lane):
        return self.url + "/" + lane

    def of(self, lane):
        with self.lock:
            return [u for u in self.uploads if u.lane == lane]

    def wait_for(self, lane, predicate, timeout):
        """Waits until predicate(uploads of lane) holds; returns those uploads."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                mine = [u for u in self.uploads if u.lane == lane]
                if predicate(mine):
                    return mine
                left = deadline - time.monotonic()
                if left <= 0:
                    return mine
                self.lock.wait(left)

    def wait_for_report(self, lane, timeout=40):
        mine = self.wait_for(lane, lambda us: any(is_report(u) for u in us), timeout)
        return [u for u in mine if is_report(u)]


def is_report(upload):
    return upload.filename.startswith("scrape-diagnostics-")


def is_capture(upload):
    """The masked copy of the page that the native side sends after a failed run."""
    return re.fullmatch(r".+-capture-\d+\.html", upload.filename) is not None
