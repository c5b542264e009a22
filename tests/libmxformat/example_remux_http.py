#!/usr/bin/env python3
"""Runs examples/remux on http:// inputs and outputs served on loopback by
tools we did not write, and compares every copy with the local remux of
the same file:

- lighttpd (answers ranges), with mod_auth Basic and Digest (MD5, qop auth)
  and a password holding ':'; a wrong password ends with "HTTP error 401"
  and status 1;
- python3 -m http.server (no ranges);
- tinyproxy as http_proxy, without and with BasicAuth (a wrong proxy
  password fails with 401 or 407, as tinyproxy chooses);
- an upload (chunked POST) to a small server of this script, which must get
  the bytes remux writes to a pipe.

No password, nor its Base64, shows in the output at -loglevel debug
(the example logs through the framework at its default level; the
password must not show there either)."""

import base64
import http.server
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOOLS = ["sox", "gst-launch-1.0", "lighttpd", "tinyproxy"]


def check(cond, *what):
    if not cond:
        raise AssertionError(" ".join(str(w) for w in what))


_ports = random.Random(os.getpid())


def free_port():
    """A port for a server to listen on, below the kernel's ephemeral range, so
    that no other socket (nor a probing connect() that would connect to itself)
    takes it before the server binds it."""
    for _ in range(4096):
        port = 20000 + _ports.randrange(12000)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise AssertionError("no free port")


def wait_port(port, proc, what):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"{what} ended at start: {proc.stderr.read()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)  # bounded wait for the daemon to listen
    raise AssertionError(f"{what} does not listen on {port}")


class Daemon:
    def __init__(self, argv, port, what, **kw):
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, **kw)
        self.what = what
        wait_port(port, self.proc, what)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def remux(example, src, dst, env=None):
    e = dict(os.environ)
    for k in ("http_proxy", "no_proxy", "HTTP_PROXY", "NO_PROXY"):
        e.pop(k, None)
    e.update(env or {})
    return subprocess.run([example, src, dst], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60, env=e)


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def read_body(handler):
    """The body of the request a BaseHTTPRequestHandler is serving: chunked,
    of its Content-Length, or else up to the end of the connection."""
    body = b""
    if handler.headers.get("Transfer-Encoding", "") == "chunked":
        while True:
            size = int(handler.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += handler.rfile.read(size)
            handler.rfile.readline()
    if "Content-Length" in handler.headers:
        return handler.rfile.read(int(handler.headers["Content-Length"]))
    handler.close_connection = True
    return handler.rfile.read()


class UploadHandler(http.server.BaseHTTPRequestHandler):
    received = {}

    def do_POST(self):
        UploadHandler.received[self.path] = read_body(self)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def main():
    example = sys.argv[1]
    missing = [t for t in TOOLS if not shutil.which(t) and not os.path.exists("/usr/sbin/" + t)]
    check(not missing, "missing tools (install them with scripts/install-deps.sh):", *missing)
    lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
    tinyproxy = shutil.which("tinyproxy") or "/usr/sbin/tinyproxy"
    user, password, wrong = "alice", "pa:ss-Word9", "nope-Word7"
    # tinyproxy's configuration takes no ':' in a BasicAuth password.
    proxypass = "proxy-Word5"
    secrets = [s for p in (password, proxypass) for s in (p.encode(), base64.b64encode(f"{user}:{p}".encode()))]

    with tempfile.TemporaryDirectory(prefix="kvhttp_") as tmp:
        root = os.path.join(tmp, "www")
        for d in ("", "basic", "digest"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        wav = os.path.join(root, "in.wav")
        avi = os.path.join(root, "in.avi")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "2", "sine", "440"],
                       check=True, timeout=60)
        subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=40", "!",
                        "video/x-raw,format=I420,width=64,height=48,framerate=25/1", "!", "avimux", "!",
                        "filesink", "location=" + avi], check=True, timeout=60, capture_output=True)
        for d in ("basic", "digest"):
            shutil.copy(avi, os.path.join(root, d, "in.avi"))
        local = os.path.join(tmp, "local.avi")
        r = remux(example, avi, local)
        check(r.returncode == 0, "local remux failed", r.stderr.decode())

        port = free_port()
        users = os.path.join(tmp, "users")
        with open(users, "w") as f:
            f.write(f"{user}:{password}\n")
        conf = os.path.join(tmp, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f'''server.document-root = "{root}"
server.port = {port}
server.bind = "127.0.0.1"
server.errorlog = "{tmp}/lighttpd-error.log"
server.modules = ("mod_auth", "mod_authn_file")
mimetype.assign = (".avi" => "video/x-msvideo", ".wav" => "audio/x-wav")
auth.backend = "plain"
auth.backend.plain.userfile = "{users}"
auth.require = ("/basic/" => ("method" => "basic", "realm" => "korvid", "require" => "valid-user"),
                "/digest/" => ("method" => "digest", "realm" => "korvid", "require" => "valid-user",
                               "algorithm" => "MD5"))
''')
        web = Daemon([lighttpd, "-D", "-f", conf], port, "lighttpd")
        pyport = free_port()
        pyweb = Daemon(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(pyport)], pyport, "python3 -m http.server",
                       cwd=root)
        proxyport = free_port()
        authport = free_port()
        proxies = []
        for pp, extra in ((proxyport, ""), (authport, f"BasicAuth {user} {proxypass}\n")):
            pconf = os.path.join(tmp, f"tinyproxy-{pp}.conf")
            with open(pconf, "w") as f:
                f.write(f"Port {pp}\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Critical\n"
                        f"ConnectPort {port}\n{extra}")
            proxies.append(Daemon([tinyproxy, "-d", "-c", pconf], pp, "tinyproxy"))
        try:
            base = f"http://127.0.0.1:{port}"
            cred = f"http://{user}:{password}@127.0.0.1:{port}"
            cases = [
                ("lighttpd", base + "/in.avi", {}),
                ("Basic", cred + "/basic/in.avi", {}),
                ("Digest", cred + "/digest/in.avi", {}),
                ("http.server", f"http://127.0.0.1:{pyport}/in.avi", {}),
                ("tinyproxy", base + "/in.avi", {"http_proxy": f"http://127.0.0.1:{proxyport}"}),
                ("tinyproxy BasicAuth", base + "/in.avi",
                 {"http_proxy": f"http://{user}:{proxypass}@127.0.0.1:{authport}"}),
            ]
            for name, url, env in cases:
                out = os.path.join(tmp, "out.avi")
                r = remux(example, url, out, env)
                check(r.returncode == 0, name, "remux failed:", r.stderr.decode())
                check(same(out, local), name, ": the copy differs from the local remux")
                for s in secrets:
                    check(s not in r.stderr, name, ": the output shows the password")
                os.remove(out)

            for name, url, env, want in [
                ("wrong Basic", f"http://{user}:{wrong}@127.0.0.1:{port}/basic/in.avi", {}, b"HTTP error 401"),
                ("wrong Digest", f"http://{user}:{wrong}@127.0.0.1:{port}/digest/in.avi", {}, b"HTTP error 401"),
                ("no credentials", base + "/basic/in.avi", {}, b"HTTP error 401"),
                ("wrong proxy password", base + "/in.avi",
                 {"http_proxy": f"http://{user}:{wrong}@127.0.0.1:{authport}"}, b"HTTP error 40"),
                ("missing file", base + "/none.avi", {}, b"HTTP error 404"),
            ]:
                r = remux(example, url, os.path.join(tmp, "bad.avi"), env)
                check(r.returncode == 1, name, ": status", r.returncode, r.stderr)
                check(want in r.stderr, name, ": no", want, "in", r.stderr)
                check(wrong.encode() not in r.stderr and all(s not in r.stderr for s in secrets), name,
                      ": the output shows a password")

            # Upload: the server gets what remux writes to a pipe.
            upport = free_port()
            srv = http.server.HTTPServer(("127.0.0.1", upport), UploadHandler)
            t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05})
            t.start()
            try:
                r = remux(example, wav, f"http://127.0.0.1:{upport}/up.wav")
                check(r.returncode == 0, "upload failed:", r.stderr.decode())
            finally:
                srv.shutdown()
                t.join()
                srv.server_close()
            # The same copy into a FIFO: what a pipe output gets.
            fifo = os.path.join(tmp, "pipe.wav")
            os.mkfifo(fifo)
            got = []
            reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
            reader.start()
            piped = remux(example, wav, fifo)
            reader.join(timeout=60)
            check(piped.returncode == 0 and got, "pipe remux failed", piped.stderr.decode())
            check(UploadHandler.received.get("/up.wav") == got[0],
                  "the upload differs from the pipe output:", len(UploadHandler.received.get("/up.wav", b"")),
                  "of", len(got[0]), "bytes")
        finally:
            web.stop()
            pyweb.stop()
            for p in proxies:
                p.stop()
    print("example_remux_http: all cases passed")


if __name__ == "__main__":
    main()
