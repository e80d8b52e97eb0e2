"""The Upload server as a mirror of the publisher's bundles, on the built programs:
install-bundle refuses every bundle that is not whole, signed and newer, each with its
own line, while the installed bundle is still served byte for byte; and the feed keeps
that bundle through a publisher that goes away, answers 500 or serves a bad bundle,
then takes the next good one."""

import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import bundles
from bundles import TEST_KEY_HEX, install, make_bundle, members, pack, signed_bundle
from harness import wait_until

MANIFEST = (b'{"id":"wise","name":"Wise","url":"https://wise.example/login",'
            b'"match_patterns":["https://wise.example/*"]}')


def script(version):
    return ("__diag.logStep('bundle_v%d');\n" % version).encode()


def stamped(manifest, version, script_bytes):
    """The manifest as tarvish-sign bundle writes it for `version`."""
    value = json.loads(manifest)
    value.update(version=version, script_sha256=bundles.sha256(script_bytes))
    return (json.dumps(value, indent=2) + "\n").encode()


class MirrorServer:
    """The built server holding no private key: --publisher-key only."""

    def __init__(self, root, extra=(), env=None):
        self.assets_dir = os.path.join(root, "assets")
        os.makedirs(os.path.join(root, "data"), exist_ok=True)
        self.log_path = os.path.join(root, "server.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [bundles.server_binary(), "--listen", "127.0.0.1:0", "--data-dir",
             os.path.join(root, "data"), "--assets-dir", self.assets_dir,
             "--publisher-key", TEST_KEY_HEX] + list(extra),
            stdout=subprocess.PIPE, stderr=self.log, text=True, env=env)
        line = self.proc.stdout.readline().strip()
        self.url = line.rsplit(" ", 1)[-1]
        if not self.url.startswith("http://127.0.0.1:"):
            self.close()
            raise RuntimeError("server did not start: %r" % line)

    def asset(self, name):
        """(status, body, x-signature) of GET /providers/wise/{name}."""
        try:
            with urllib.request.urlopen("%s/providers/wise/%s" % (self.url, name),
                                        timeout=10) as answer:
                return answer.status, answer.read(), answer.headers.get("x-signature")
        except urllib.error.HTTPError as error:
            return error.code, error.read(), None

    def served(self):
        return [self.asset("manifest.json"), self.asset("download.js")]

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def page(self):
        """The /assets page's text (a loopback server needs no token)."""
        with urllib.request.urlopen(self.url + "/assets", timeout=10) as answer:
            return answer.read().decode()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.log.close()


def bundle_pair(archive):
    """What a server must answer for Wise from `archive`: body and signature of each."""
    files = dict(members(archive))
    return [(200, files["providers/wise/" + name], files["providers/wise/" + name + ".sig"].decode())
            for name in ("manifest.json", "download.js")]


class InstallRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tarvish-bundles-")
        cls.server = MirrorServer(cls.root)
        cls.v1 = make_bundle(1, {"wise": (MANIFEST, script(1))}, expires="2099-12-31")
        cls.v3 = make_bundle(3, {"wise": (MANIFEST, script(3))})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_1_served_bytes_are_the_bundles_and_a_newer_one_replaces_them(self):
        self.assertEqual([s[0] for s in self.server.served()], [404, 404])
        status, out, err = install(self.server.assets_dir, self.v1)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "installed bundle version 1 (wise), expires 2099-12-31\n")
        self.assertEqual(self.server.served(), bundle_pair(self.v1))
        status, _, err = install(self.server.assets_dir, self.v3)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.server.served(), bundle_pair(self.v3))

    def test_2_each_refusal_has_its_line_and_keeps_what_is_served(self):
        self.assertEqual(self.server.served(), bundle_pair(self.v3), "needs step 1")
        good = members(self.v3)

        def changed(name, mutate):
            return pack([(n, mutate(d) if n == name else d) for n, d in good])

        other_key = os.path.join(self.root, "other.pem")
        if not os.path.exists(other_key):
            subprocess.run([bundles.sign_tool(), "keygen", "--out", other_key], check=True,
                           capture_output=True)
        v4_manifest = stamped(MANIFEST, 4, script(4))

        def info(name, kind, linkname="", data=b""):
            entry = tarfile.TarInfo(name)
            entry.type = kind
            entry.linkname = linkname
            entry.size = len(data)
            return entry, data

        pax = tarfile.TarInfo("index.json")
        pax.pax_headers = {"comment": "x"}
        pax_archive = bytearray(pack(good))
        pax_out = __import__("io").BytesIO()
        with tarfile.open(fileobj=pax_out, mode="w", format=tarfile.PAX_FORMAT) as tar:
            pax.size = len(good[0][1])
            tar.addfile(pax, __import__("io").BytesIO(good[0][1]))
        gnu_out = __import__("io").BytesIO()
        with tarfile.open(fileobj=gnu_out, mode="w", format=tarfile.GNU_FORMAT) as tar:
            long_name = tarfile.TarInfo("providers/wise/" + "x" * 120)
            tar.addfile(long_name, __import__("io").BytesIO(b""))
        # tarvish-sign writes no record padding: its archive ends with the two zero blocks.
        whole = self.v3

        cases = [
            ("a changed byte in the script",
             changed("providers/wise/download.js", lambda d: d.replace(b"bundle", b"bundlE")),
             "providers/wise/download.js's signature does not verify under the publisher key"),
            ("a changed byte in the manifest",
             changed("providers/wise/manifest.json", lambda d: d.replace(b"Wise", b"Wisf", 1)),
             "providers/wise/manifest.json's signature does not verify under the publisher key"),
            ("a wrong key", make_bundle(5, {"wise": (MANIFEST, script(5))}, key=other_key),
             "index.json's signature does not verify under the publisher key"),
            ("a lower version", make_bundle(2, {"wise": (MANIFEST, script(2))}),
             "version 2 is not above the installed version 3"),
            ("an equal version", make_bundle(3, {"wise": (MANIFEST, script(33))}),
             "version 3 is not above the installed version 3"),
            ("a v4 manifest with a v1 script",
             pack(signed_bundle(4, {"wise": (v4_manifest, script(1))})),
             "providers/wise/manifest.json's script_sha256 is not the SHA-256 of "
             "providers/wise/download.js"),
            ("a file whose hash differs from the index",
             pack([(n, d) for n, d in signed_bundle(4, {"wise": (v4_manifest, script(4))})
                   if not n.startswith("providers/wise/download.js")] +
                  [("providers/wise/download.js", script(1)),
                   ("providers/wise/download.js.sig", bundles.signature(script(1)))]),
             "providers/wise/download.js does not have the SHA-256 that index.json gives it"),
            ("an expired bundle",
             make_bundle(6, {"wise": (MANIFEST, script(6))}, expires="2020-01-01"),
             "the bundle expired on 2020-01-01"),
            ("a symbolic link", pack(good + [info("providers/wise/x", tarfile.SYMTYPE, "/etc/passwd")]),
             "providers/wise/x is a symbolic link; a bundle holds regular files only"),
            ("a hard link", pack(good + [info("providers/wise/y", tarfile.LNKTYPE, "index.json")]),
             "providers/wise/y is a hard link; a bundle holds regular files only"),
            ("a device", pack(good + [info("providers/wise/z", tarfile.CHRTYPE)]),
             "providers/wise/z is a device; a bundle holds regular files only"),
            ("a directory", pack([info("providers/", tarfile.DIRTYPE)] + good),
             "providers/ is a directory; a bundle holds regular files only"),
            ("a pax header", pax_out.getvalue(),
             "the archive holds a pax extended header; a bundle is plain ustar"),
            ("a GNU long name", gnu_out.getvalue(),
             "the archive holds a GNU long-name header; a bundle is plain ustar"),
            ("an absolute path", pack([("/index.json", b"{}")] + good),
             "/index.json is an absolute path"),
            ("a name with ..", pack(good + [("providers/wise/../../x", b"")]),
             "providers/wise/../../x climbs out of the bundle with .."),
            ("a duplicate name", pack(good + [good[2]]),
             "providers/wise/manifest.json appears twice in the archive"),
            ("a name outside the layout", pack(good + [("providers/wise/notes.txt", b"hi")]),
             "providers/wise/notes.txt is not part of a bundle's layout"),
            ("a member over 1 MiB", pack(good + [("providers/wise/big.js", b"x" * (1024 * 1024 + 1))]),
             "providers/wise/big.js is larger than 1 MiB, the most a bundle member may hold"),
            ("257 entries", pack(good + [("f%d" % i, b"") for i in range(251)]),
             "the archive holds more than 256 entries"),
            ("truncated data", whole[:1024 + 512 + 40],
             "the archive is truncated inside index.json.sig"),
            ("no end blocks", whole[:-1024],
             "the archive is truncated: it ends before its end-of-archive blocks"),
            ("trailing data", whole + b"trailing" + bytes(504),
             "the archive has data after its end"),
        ]
        for label, archive, message in cases:
            with self.subTest(label):
                status, out, err = install(self.server.assets_dir, bytes(archive))
                self.assertEqual(status, 1, err)
                self.assertEqual(out, "")
                self.assertEqual(err, "tarvish-upload-server: bundle refused: %s\n" % message)
                self.assertEqual(self.server.served(), bundle_pair(self.v3))
        self.assertEqual(len({m for _, _, m in cases}), len(cases), "each refusal has its own line")


class BothKeys(unittest.TestCase):
    def test_the_private_key_still_signs_providers_the_bundle_does_not_hold(self):
        root = tempfile.mkdtemp(prefix="tarvish-both-")
        try:
            acme = os.path.join(root, "assets", "providers", "acme")
            os.makedirs(acme)
            with open(os.path.join(acme, "download.js"), "wb") as f:
                f.write(b"// acme\n")
            server = MirrorServer(root, ["--key", bundles.TEST_KEY])
            try:
                v1 = make_bundle(1, {"wise": (MANIFEST, script(1))})
                self.assertEqual(install(server.assets_dir, v1)[0], 0)
                self.assertEqual(server.served(), bundle_pair(v1))
                with urllib.request.urlopen(server.url + "/providers/acme/download.js") as answer:
                    body, sig = answer.read(), answer.headers["x-signature"]
                self.assertEqual((body, sig.encode()), (b"// acme\n", bundles.signature(body)))
            finally:
                server.close()
        finally:
            shutil.rmtree(root, ignore_errors=True)


class Publisher:
    """A static web host on 127.0.0.1 that a test steers: what /bundle.tar answers, and
    the conditional headers each request carried."""

    def __init__(self, port=0, certs=None):
        self.answer = (404, b"", {})
        self.requests = []
        publisher = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                publisher.requests.append((self.path, self.headers.get("If-None-Match")))
                status, body, headers = publisher.answer
                etag = headers.get("ETag")
                if status == 200 and etag and self.headers.get("If-None-Match") == etag:
                    status, body = 304, b""
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        if certs:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Feed(unittest.TestCase):
    def test_feed_keeps_the_bundle_through_failures_and_takes_the_next_good_one(self):
        root = tempfile.mkdtemp(prefix="tarvish-feed-")
        publisher = Publisher()
        port = publisher.port
        v1 = make_bundle(1, {"wise": (MANIFEST, script(1))})
        v2 = make_bundle(2, {"wise": (MANIFEST, script(2))})
        publisher.answer = (200, v1, {"ETag": '"v1"'})
        # 0.0003 hours: a fetch about every second.
        server = MirrorServer(root, ["--assets-from", "http://127.0.0.1:%d/feed/" % port,
                                     "--assets-every", "0.0003"])
        try:
            def log_has(pattern, after=0):
                return wait_until(lambda: re.search(pattern, server.log_text()[after:]), 30)

            self.assertTrue(wait_until(lambda: server.served() == bundle_pair(v1), 30),
                            server.log_text())
            self.assertTrue(log_has(r"feed: installed version 1 from http://127\.0\.0\.1:%d/feed/"
                                    r"bundle\.tar\n" % port))
            # Unchanged: the next fetches are conditional and answered 304.
            self.assertTrue(wait_until(lambda: ('/feed/bundle.tar', '"v1"') in publisher.requests, 30))

            mark = len(server.log_text())
            publisher.answer = (500, b"broken", {})
            self.assertTrue(log_has(r"feed error: http://127\.0\.0\.1:%d/feed/bundle\.tar answered "
                                    r"500; keeping the installed bundle\n" % port, mark),
                            server.log_text())
            self.assertEqual(server.served(), bundle_pair(v1))

            mark = len(server.log_text())
            bad = pack([(n, d.replace(b"bundle_v2", b"bundle_vX") if n.endswith("download.js") else d)
                        for n, d in members(v2)])
            publisher.answer = (200, bad, {})
            self.assertTrue(log_has(r"feed error: bundle refused: providers/wise/download\.js's "
                                    r"signature does not verify under the publisher key; keeping "
                                    r"the installed bundle\n", mark), server.log_text())
            self.assertEqual(server.served(), bundle_pair(v1))

            mark = len(server.log_text())
            publisher.answer = (302, b"", {"Location": "http://127.0.0.1:%d/elsewhere" % port})
            self.assertTrue(log_has(r"redirects to http://127\.0\.0\.1:%d/elsewhere, which is not an "
                                    r"https URL; keeping the installed bundle\n" % port, mark))

            mark = len(server.log_text())
            publisher.close()
            self.assertTrue(log_has(r"feed error: cannot fetch http://127\.0\.0\.1:%d/feed/bundle\.tar: "
                                    r"cannot connect; keeping the installed bundle\n"
                                    % port, mark), server.log_text())
            self.assertEqual(server.served(), bundle_pair(v1))
            # The page says what is installed and that the feed has stopped working.
            self.assertTrue(wait_until(lambda: "The feed is stale: it last succeeded on" in server.page(), 30),
                            server.page())
            page = server.page()
            self.assertIn("<tr><td>wise</td><td>1</td><td>never</td><td><code>%s</code></td></tr>"
                          % TEST_KEY_HEX, page)
            self.assertIn("failed: cannot fetch http://127.0.0.1:%d/feed/bundle.tar: cannot connect."
                          % port, page)

            publisher = Publisher(port)
            publisher.answer = (200, v2, {"ETag": '"v2"'})
            self.assertTrue(wait_until(lambda: server.served() == bundle_pair(v2), 30),
                            server.log_text())
        finally:
            server.close()
            publisher.close()
            shutil.rmtree(root, ignore_errors=True)

    def test_https_is_checked_against_the_systems_certificate_store(self):
        root = tempfile.mkdtemp(prefix="tarvish-feed-")
        certs = os.path.join(root, "certs")
        os.makedirs(certs)
        subprocess.run(["sh", os.path.join(bundles.harness.REPO_ROOT, "tests", "fixtures", "http",
                                           "make_certs.sh"), certs], check=True)
        publisher = Publisher(certs=certs)
        v1 = make_bundle(1, {"wise": (MANIFEST, script(1))})
        publisher.answer = (200, v1, {})
        feed = ["--assets-from", "https://127.0.0.1:%d" % publisher.port, "--assets-every", "1"]
        try:
            # The test authority is not in the system's store.
            server = MirrorServer(os.path.join(root, "untrusting"), feed)
            try:
                self.assertTrue(wait_until(lambda: "feed error: cannot fetch https://127.0.0.1:%d/"
                                           "bundle.tar: the certificate is not trusted by this "
                                           "system or does not name the host; keeping the "
                                           "installed bundle\n" % publisher.port in server.log_text(), 30),
                                server.log_text())
                self.assertEqual([s[0] for s in server.served()], [404, 404])
            finally:
                server.close()
            # The system's store as OpenSSL reads it, pointed at the test authority.
            env = dict(os.environ, SSL_CERT_FILE=os.path.join(certs, "ca.pem"),
                       SSL_CERT_DIR=os.path.join(certs, "none"))
            server = MirrorServer(os.path.join(root, "trusting"), feed, env=env)
            try:
                self.assertTrue(wait_until(lambda: server.served() == bundle_pair(v1), 30),
                                server.log_text())
            finally:
                server.close()
        finally:
            publisher.close()
            shutil.rmtree(root, ignore_errors=True)

    def test_plain_http_is_refused_off_this_machine(self):
        root = tempfile.mkdtemp(prefix="tarvish-feed-")
        server = MirrorServer(root, ["--assets-from", "http://publisher.example/assets"])
        try:
            self.assertTrue(wait_until(lambda: "feed error: the feed address "
                                       "http://publisher.example/assets/bundle.tar must be https "
                                       "(plain http only to a loopback host)\n" in server.log_text(), 10),
                            server.log_text())
        finally:
            server.close()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
