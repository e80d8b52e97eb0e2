"""upload_file called from real pages in the test host: the bytes a page holds reach the
Upload server byte for byte, also for many uploads at once, and callers outside the
window's patterns are refused before any request."""

import os
import socket
import threading
import time
import unittest

import harness
from pages_server import PageServer
from servers import UploadRecorder, expected_body


class SilentServer:
    """Accepts connections and never answers; counts them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.sock.accept()
            except OSError:
                return
            self.connections.append(connection)

    def close(self):
        self.sock.close()
        for connection in self.connections:
            connection.close()


def upload_threads(pid):
    """The threads of process `pid` that run uploads, by their names."""
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass
    return len(names), sum(1 for n in names if n.startswith("tarvish-upload"))


# The page's bytes for upload `i`: every byte value, shifted and of its own length.
def page_data(i):
    return bytes((j * 7 + i) % 256 for j in range(1000 + 97 * i))


PAGE_DATA_JS = "const data = (i) => Array.from({length: 1000 + 97 * i}, (_, j) => (j * 7 + i) % 256);"


class UploadPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pages = PageServer({"/provider/page.html": "<!doctype html><p>provider</p>",
                                "/elsewhere.html": "<!doctype html><p>elsewhere</p>"})
        cls.uploads = UploadRecorder()
        cls.host = harness.TestHost()
        cls.host.open_launcher("main")
        cls.label = "provider-upload"
        cls.host.open(cls.label, cls.pages.url("/provider/page.html"),
                      patterns=[cls.pages.url("/provider/*")], server_url=cls.uploads.url)

    @classmethod
    def tearDownClass(cls):
        status = cls.host.quit()
        cls.pages.close()
        cls.uploads.close()
        if status != 0:
            raise AssertionError(f"test host exited with {status}: {cls.host.stderr_text()}")

    def test_a_provider_page_uploads_its_bytes(self):
        before = len(self.uploads.recorded())
        outcome = self.host.invoke(
            self.label, "upload_file",
            "{serverUrl: %r, filename: 'Überweisung.csv', data: Array.from(new TextEncoder()"
            ".encode('a,b\\r\\n1,ä\\n'))}" % self.uploads.url)
        self.assertEqual(outcome, ("resolved", "stored"))
        posts = self.uploads.recorded()[before:]
        self.assertEqual(len(posts), 1)
        path, headers, body = posts[0]
        self.assertEqual(path, "/upload")
        self.assertEqual(headers["Content-Type"],
                         "multipart/form-data; boundary=----tarvish-upload-boundary")
        self.assertEqual(body, expected_body("Überweisung.csv", "a,b\r\n1,ä\n".encode("utf-8")))

    def test_twenty_uploads_at_once_arrive_byte_exact(self):
        before = len(self.uploads.recorded())
        js = PAGE_DATA_JS + """
          const calls = Array.from({length: 20}, (_, i) =>
            window.__BRIDGE__.core.invoke('upload_file',
              {serverUrl: %r, filename: 'part-' + i + '.bin', data: data(i)}));
          return await Promise.allSettled(calls).then(r => r.map(x => [x.status, x.value ?? x.reason]));
        """ % self.uploads.url
        results = self.host.eval(self.label, js, timeout=120)
        self.assertEqual(results, [["fulfilled", "stored"]] * 20)
        bodies = sorted(body for _, _, body in self.uploads.recorded()[before:])
        self.assertEqual(bodies, sorted(expected_body(f"part-{i}.bin", page_data(i))
                                        for i in range(20)))

    def test_fifty_uploads_of_one_megabyte_at_once_arrive_byte_exact(self):
        before = len(self.uploads.recorded())
        js = """
          const calls = Array.from({length: 50}, (_, k) =>
            window.__BRIDGE__.core.invoke('upload_file', {serverUrl: %r, filename: 'mb-' + k,
              data: Array.from({length: 1 << 20}, (_, j) => (j + k) & 255)}));
          return await Promise.allSettled(calls).then(r => r.map(x => [x.status, x.value ?? x.reason]));
        """ % self.uploads.url
        results = self.host.eval(self.label, js, timeout=300)
        self.assertEqual(results, [["fulfilled", "stored"]] * 50)
        bodies = {body for _, _, body in self.uploads.recorded()[before:]}
        expected = {expected_body(f"mb-{k}", bytes((j + k) & 255 for j in range(256)) * 4096)
                    for k in range(50)}
        self.assertEqual(len(bodies), 50)
        self.assertTrue(bodies == expected, "an upload arrived altered")

    def test_callers_outside_the_patterns_are_refused_before_any_request(self):
        before = len(self.uploads.recorded())
        args = "{serverUrl: %r, filename: 'x.csv', data: [1, 2, 3]}" % self.uploads.url
        self.assertEqual(self.host.invoke("main", "upload_file", args),
                         ("rejected", "Command upload_file not allowed by ACL"))
        other = "provider-elsewhere"
        self.host.open(other, self.pages.url("/elsewhere.html"),
                       patterns=[self.pages.url("/provider/*")], server_url=self.uploads.url)
        self.assertEqual(self.host.invoke(other, "upload_file", args),
                         ("rejected", "Command upload_file not allowed by ACL"))
        # A matching page that names another server is refused by the command itself.
        self.assertEqual(
            self.host.invoke(self.label, "upload_file",
                             "{serverUrl: 'http://127.0.0.1:9', filename: 'x', data: [1]}"),
            ("rejected",
             "Upload failed: server URL does not match the one this window was opened with"))
        self.host.close(other)
        self.host.wait_destroyed(other)
        time.sleep(0.2)
        self.assertEqual(len(self.uploads.recorded()), before)

    def test_uploads_to_a_server_that_never_answers_hold_a_bounded_pool(self):
        # 600 uploads to a server that accepts and never answers: a fixed number run,
        # a bounded number wait, the rest are refused at once; the Launcher's calls
        # still get through, and the process has no thread per call.
        silent = SilentServer()
        label = "provider-silent"
        try:
            self.host.open(label, self.pages.url("/provider/page.html"),
                           patterns=[self.pages.url("/provider/*")], server_url=silent.url)
            threads_before, _ = upload_threads(self.host.proc.pid)
            settled = self.host.eval(label, """
              window.settled = [];
              for (let i = 0; i < 600; i++) {
                window.__BRIDGE__.core.invoke('upload_file',
                    {serverUrl: %r, filename: 'f' + i, data: [i %% 256]})
                  .then((v) => settled.push(['resolved', v]), (e) => settled.push(['rejected', e]));
              }
              await new Promise((r) => setTimeout(r, 2000));
              return settled;""" % silent.url, timeout=120)
            harness.wait_until(lambda: len(silent.connections) >= 8, timeout=30)
            refused = ["rejected", "Upload failed: too many uploads are waiting; try again later"]
            self.assertGreater(len(settled), 0)
            self.assertEqual(settled, [refused] * len(settled))
            threads, uploaders = upload_threads(self.host.proc.pid)
            print(f"threads before {threads_before}, during {threads}, uploaders {uploaders}, "
                  f"refused {len(settled)}, connections {len(silent.connections)}")
            self.assertLessEqual(uploaders, 8)
            self.assertLess(threads - threads_before, 50)
            self.assertEqual(len(silent.connections), uploaders)

            outcome = self.host.invoke("main", "open_provider",
                                       "{providerId: 'none', serverUrl: %r}" % self.pages.url(""),
                                       timeout=30)
            self.assertEqual(outcome[0], "rejected")
            self.assertNotIn("too many", outcome[1])
        finally:
            self.host.close(label)
            self.host.wait_destroyed(label)
            silent.close()

    def test_argument_errors_reach_the_page(self):
        outcome = self.host.invoke(
            self.label, "upload_file",
            "{serverUrl: %r, filename: 'x', data: [1, 256]}" % self.uploads.url)
        self.assertEqual(outcome, ("rejected", "invalid args `data` for command `upload_file`: "
                                               "invalid value: integer `256`, expected u8"))
        # A value quoted in a message is cut to its start, however large.
        outcome = self.host.invoke(
            self.label, "upload_file",
            "{serverUrl: %r, filename: 'x', data: '\u00e9'.repeat(64 << 20)}" % self.uploads.url)
        self.assertEqual(outcome, ("rejected", "invalid args `data` for command `upload_file`: "
                                               "invalid type: string \"" + "\u00e9" * 64 +
                                   "\u2026\", expected a sequence"))

    def test_data_as_bytes_and_as_json_give_the_same_outcome(self):
        # Each argument is sent twice: as the page builds it, and once more with every
        # array turned into JSON by its own toJSON, which keeps `data` off the byte path
        # without changing the JSON text. Outcome and body must be the same.
        cases = {
            "bytes": "[0, 1, 127, 128, 255, 10, 99, 100]",
            "empty": "[]",
            "large": "Array.from({length: 200000}, (_, i) => (i * 7) & 255)",
            "minus zero": "[1, -0, 2]",
            "256": "[1, 256]",
            "minus one": "[-1]",
            "fraction": "[1, 1.5]",
            "NaN": "[NaN]",
            "infinity": "[Infinity]",
            "hole": "[1, , 2]",
            "string element": "[1, '7']",
            "null element": "[null]",
            "object element": "[{valueOf() { return 1; }}]",
            "boolean element": "[true]",
            "nested": "[[1]]",
            "element getter": "(() => { const a = [1, 2]; Object.defineProperty(a, 1, "
                              "{get: () => 9, enumerable: true}); return a; })()",
            "extra property": "Object.assign([4, 5], {extra: 1})",
            "proxy": "new Proxy([1, 2, 3], {})",
            "proxy of a plain object": "new Proxy({length: 1, 0: 1}, {getPrototypeOf: () => Array.prototype})",
            "subclass": "(() => { class A extends Array {} return A.from([1, 2]); })()",
            "other realm": "(() => { const f = document.createElement('iframe'); "
                           "document.body.append(f); return f.contentWindow.Array.from([3, 4]); })()",
            "typed array": "new Uint8Array([1, 2])",
            "string": "'abc'",
            "null": "null",
        }
        server = repr(self.uploads.url)
        whole = {
            "serverUrl missing": "{filename: 'x', data: [1]}",
            "filename a number": "{serverUrl: %s, filename: 5, data: [1, 2]}" % server,
            "data last": "{filename: 'last', serverUrl: %s, data: [7, 8]}" % server,
            "data getter": "{serverUrl: %s, filename: 'g', get data() { return [1, 2, 3]; }}" % server,
            "data hidden": "Object.defineProperty({serverUrl: %s, filename: 'h'}, 'data', "
                           "{value: [1], enumerable: false})" % server,
            "own toJSON": "{serverUrl: %s, filename: 't', data: [1], toJSON() { "
                          "return {serverUrl: this.serverUrl, filename: 'tj', data: [5]}; }}" % server,
            "deep after data": "{serverUrl: %s, filename: 'd', data: [1, 22, 255], "
                               "deep: JSON.parse('['.repeat(130) + ']'.repeat(130))}" % server,
            "deep before data": "{deep: JSON.parse('['.repeat(130) + ']'.repeat(130)), "
                                "serverUrl: %s, filename: 'd', data: [1]}" % server,
        }
        for name, data in cases.items():
            whole[name] = "{serverUrl: %s, filename: %r, data: %s}" % (server, name, data)
        for name, args in whole.items():
            with self.subTest(case=name):
                before = len(self.uploads.recorded())
                outcomes = self.host.eval(self.label, """
                    const build = () => (%s);
                    const call = async (args) => {
                      try { return ['resolved', await window.__BRIDGE__.core.invoke('upload_file', args)]; }
                      catch (e) { return ['rejected', e]; }
                    };
                    const direct = await call(build());
                    Object.defineProperty(Array.prototype, 'toJSON', {
                      value() { return Array.from(this); }, configurable: true });
                    let json;
                    try { json = await call(build()); }
                    finally { delete Array.prototype.toJSON; }
                    return [direct, json];""" % args, timeout=120)
                self.assertEqual(outcomes[0], outcomes[1])
                posts = [body for _, _, body in self.uploads.recorded()[before:]]
                if outcomes[0][0] == "resolved":
                    self.assertEqual(len(posts), 2)
                    self.assertEqual(posts[0], posts[1])
                else:
                    self.assertEqual(posts, [])


if __name__ == "__main__":
    harness.ensure_display()
    unittest.main()
