"""Network faults met by upload_file from a real page: each is refused with its exact
text, the process stays alive, and a good upload afterwards is unaffected. The
reference server is killed in the middle of a large upload; the other faults come from
small servers on 127.0.0.1 that misbehave on purpose."""

import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from servers import UploadRecorder, UploadServer

SEND = "Upload failed: error sending request for url (%s/upload)"


class MisbehavingServer:
    """Answers every connection with `answer(connection, request_head)`; optionally
    wrapped in TLS."""

    def __init__(self, answer, tls_context=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.url = f"{'https' if tls_context else 'http'}://127.0.0.1:{self.port}"
        self.answer = answer
        self.tls = tls_context
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(connection,), daemon=True).start()

    def _one(self, connection):
        try:
            if self.tls:
                connection = self.tls.wrap_socket(connection, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = connection.recv(65536)
                if not chunk:
                    return
                head += chunk
            self.answer(connection, head.split(b"\r\n\r\n")[0].decode("latin-1"))
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                connection.close()
            except OSError:
                pass

    def close(self):
        self.sock.close()


def reset(connection, _head):
    # SO_LINGER with a zero time-out makes close() send a reset.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def redirect_to(location_of):
    def answer(connection, head):
        target = head.split(" ")[1]
        location = location_of(target)
        connection.sendall(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
                           location.encode() + b"\r\nContent-Length: 0\r\n\r\n")
    return answer


def hop(target):
    # /upload -> /hop/1 -> /hop/2 -> ... without end.
    number = int(target.rsplit("/", 1)[1]) + 1 if target.startswith("/hop/") else 1
    return f"/hop/{number}"


def self_signed_context(directory):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class UploadFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tarvish-faults-")
        cls.good = UploadRecorder()
        cls.host = harness.TestHost()
        cls.windows = 0

    @classmethod
    def tearDownClass(cls):
        status = cls.host.quit()
        cls.good.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        if status != 0:
            raise AssertionError(f"test host exited with {status}: {cls.host.stderr_text()}")

    def upload_from_window(self, host, server_url, data_js="[1, 2, 3]", before_wait=None):
        """Opens a Provider window recorded for `server_url` on a built-in page and
        uploads from it; returns (outcome, text)."""
        UploadFaults.windows += 1
        label = f"fault-{UploadFaults.windows}"
        host.open(label, "index.html", builtin=True, patterns=["tarvish://localhost/*"],
                  server_url=server_url)
        try:
            js = ("const data = %s; const call = window.__BRIDGE__.core.invoke('upload_file',"
                  " {serverUrl: %r, filename: 'fault.bin', data});" % (data_js, server_url))
            if before_wait is None:
                return host.eval(label, js + """
                    try { return ['resolved', await call]; } catch (e) { return ['rejected', e]; }""",
                                 timeout=120)
            host.eval(label, js + "window.pending = call.then((v) => ['resolved', v],"
                      " (e) => ['rejected', e]); return 1;", timeout=180)
            before_wait()
            return host.eval(label, "return await window.pending;", timeout=120)
        finally:
            host.close(label)
            host.wait_destroyed(label)

    def assert_alive_and_serving(self, host):
        self.assertIsNone(host.proc.poll(), "the process ended")
        self.assertEqual(self.upload_from_window(host, self.good.url), ["resolved", "stored"])

    def test_faults_from_the_network(self):
        servers = {
            "reset before the answer's head": MisbehavingServer(reset),
            "11 redirects": MisbehavingServer(redirect_to(hop)),
            "Location with ftp:": MisbehavingServer(redirect_to(lambda _: "ftp://127.0.0.1:1/x")),
            "self-signed TLS server": MisbehavingServer(reset, self_signed_context(self.tmp)),
        }
        expected = {
            "reset before the answer's head": SEND % servers["reset before the answer's head"].url,
            "11 redirects": "Upload failed: error following redirect for url (%s/hop/10)"
                            % servers["11 redirects"].url,
            "Location with ftp:": "Upload failed: builder error for url (ftp://127.0.0.1:1/x)",
            "self-signed TLS server": SEND % servers["self-signed TLS server"].url,
        }
        try:
            for name, server in servers.items():
                with self.subTest(fault=name):
                    self.assertEqual(self.upload_from_window(self.host, server.url),
                                     ["rejected", expected[name]])
                    self.assert_alive_and_serving(self.host)
        finally:
            for server in servers.values():
                server.close()

    def test_proxy_that_refuses(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        proxy = f"http://127.0.0.1:{closed.getsockname()[1]}"
        closed.close()
        env = dict(os.environ, http_proxy=proxy, HTTP_PROXY=proxy, no_proxy="", NO_PROXY="")
        with harness.TestHost(env=env) as host:
            self.assertEqual(self.upload_from_window(host, self.good.url),
                             ["rejected", SEND % self.good.url])
            self.assertIsNone(host.proc.poll())

    def test_upload_server_killed_in_the_middle_of_a_large_upload(self):
        server = UploadServer()
        url = server.url

        # Stopped, the server takes no more bytes once the socket buffers are full, so
        # the upload is still under way when the server is killed.
        server.proc.send_signal(signal.SIGSTOP)

        def kill_while_bytes_are_on_their_way():
            time.sleep(2)
            server.proc.send_signal(signal.SIGKILL)
            server.proc.wait()

        try:
            outcome = self.upload_from_window(self.host, url,
                                              data_js="new Array(16 << 20).fill(7)",
                                              before_wait=kill_while_bytes_are_on_their_way)
            self.assertEqual(outcome, ["rejected", SEND % url])
            self.assert_alive_and_serving(self.host)
        finally:
            if server.proc.poll() is None:
                server.proc.kill()
            server.close()


if __name__ == "__main__":
    harness.ensure_display()
    unittest.main()
