"""Publisher's bundles for tests: made by the built tarvish-sign from a folder, or put
together member by member (signed with the same tool) to hold exactly one fault; and
the built server started with only the publisher's public key."""

import hashlib
import io
import json
import os
import subprocess
import tarfile
import tempfile

import harness

KEYS = os.path.join(harness.REPO_ROOT, "tests", "fixtures", "keys")
TEST_KEY = os.path.join(KEYS, "test-asset-key.pem")
with open(os.path.join(KEYS, "test-asset-key.pub.hex")) as _f:
    TEST_KEY_HEX = _f.read().strip()


def sign_tool():
    return os.environ["TARVISH_SIGN"]


def server_binary():
    return os.environ["TARVISH_UPLOAD_SERVER"]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def signature(data, key=TEST_KEY):
    """The x-signature value of `data`, from tarvish-sign sign."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run([sign_tool(), "sign", "--key", key, f.name], check=True,
                             capture_output=True, text=True)
    return out.stdout.strip().encode("ascii")


def make_bundle(version, providers, expires=None, key=TEST_KEY):
    """A bundle from tarvish-sign bundle: `providers` maps an id to (manifest, script)
    as bytes; the answer is the archive's bytes."""
    with tempfile.TemporaryDirectory() as folder:
        for pid, (manifest, script) in providers.items():
            os.makedirs(os.path.join(folder, "providers", pid))
            with open(os.path.join(folder, "providers", pid, "manifest.json"), "wb") as f:
                f.write(manifest)
            with open(os.path.join(folder, "providers", pid, "download.js"), "wb") as f:
                f.write(script)
        out = os.path.join(folder, "bundle.tar")
        args = [sign_tool(), "bundle", "--key", key, "--version", str(version), "--out", out]
        if expires:
            args += ["--expires", expires]
        subprocess.run(args + [folder], check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()


def members(archive):
    """[(name, bytes)] of a bundle, in order."""
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        return [(m.name, tar.extractfile(m).read()) for m in tar.getmembers()]


def pack(entries):
    """A ustar archive of (name, bytes) regular files, or of tarfile.TarInfo with bytes."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for entry in entries:
            if isinstance(entry[0], tarfile.TarInfo):
                info, data = entry
                tar.addfile(info, io.BytesIO(data) if data else None)
            else:
                name, data = entry
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def signed_bundle(version, providers, expires=None, key=TEST_KEY, key_hex=TEST_KEY_HEX):
    """A bundle put together here: `providers` maps an id to (manifest, script) taken
    as they are, with the index naming their hashes; every file signed with `key`."""
    index = {"format": 1, "version": version, "expires": expires, "public_key": key_hex,
             "providers": {pid: {"manifest_sha256": sha256(m), "script_sha256": sha256(s)}
                           for pid, (m, s) in providers.items()}}
    index_text = (json.dumps(index, indent=2) + "\n").encode()
    entries = [("index.json", index_text), ("index.json.sig", signature(index_text, key))]
    for pid, (manifest, script) in providers.items():
        entries += [("providers/%s/manifest.json" % pid, manifest),
                    ("providers/%s/manifest.json.sig" % pid, signature(manifest, key)),
                    ("providers/%s/download.js" % pid, script),
                    ("providers/%s/download.js.sig" % pid, signature(script, key))]
    return entries


def install(assets_dir, archive, key_hex=TEST_KEY_HEX):
    """Runs install-bundle on `archive`; (exit status, stdout, stderr)."""
    with tempfile.NamedTemporaryFile(suffix=".tar") as f:
        f.write(archive)
        f.flush()
        done = subprocess.run([server_binary(), "install-bundle", "--assets-dir", assets_dir,
                               "--publisher-key", key_hex, f.name],
                              capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr
