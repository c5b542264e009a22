#!/usr/bin/env python3
"""End-to-end cases of korvid on network URLs, all on loopback: http:// inputs
from lighttpd, python3 -m http.server and tinyproxy compared with the local
remux, custom headers, redirects and authentication seen by a recording
server of this script, uploads, tcp:// with socat (also ?listen), udp://
reads ended by -t and transport streams sent as datagrams, and the failures
a user meets (refused ports, 404, https, cut bodies, silent peers).

Every daemon listens on a port below the kernel's ephemeral range; every wait
is bounded; proxy variables are cleared unless a case sets them.

    network_cases.py --list
    network_cases.py --korvid PATH --work DIR --case NAME
"""
import base64
import collections
import glob
import http.server
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "libmxformat"))
import media  # noqa: E402
from cli_cases import Context, Failure, check_no_sanitizer_report, expect, shown  # noqa: E402
# Ports below the ephemeral range, waits for daemons and request bodies.
from example_remux_http import free_port, read_body, wait_port  # noqa: E402

for _name in ("http_proxy", "no_proxy", "HTTP_PROXY", "NO_PROXY"):
    os.environ.pop(_name, None)

USER, PASSWORD, WRONG = "alice", "pa:ss-Word9", "nope-Word7"
PROXY_PASSWORD = "proxy-Word5"  # tinyproxy's BasicAuth takes no ':'
SECRETS = [s for p in (PASSWORD, PROXY_PASSWORD, WRONG)
           for s in (p.encode(), base64.b64encode(f"{USER}:{p}".encode()))]


def path(ctx, name):
    return os.path.join(ctx.work, name)


def read(ctx, name):
    with open(path(ctx, name), "rb") as f:
        return f.read()


def ok(ctx, args, env=None, stdin=b""):
    r = ctx.run(["-v", "error", "-y"] + args, env=env, stdin=stdin)
    expect(r.status == 0, f"{args}: status {r.status}\n{shown(r.err)}")
    return r


def fails(ctx, args, message, env=None):
    r = ctx.run(args, env=env)
    expect(r.status == 1, f"{args}: status {r.status}, expected 1\n{shown(r.err)}")
    expect(message in r.err, f"{args}: no {message!r} in\n{shown(r.err)}")
    return r


# ---- Ports and peers ---------------------------------------------------------

def listening(port):
    """Whether a socket listens on the TCP port (read from /proc, no connect)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return True
    return False


def udp_queue(port):
    """The bytes waiting in the receive queue of the UDP socket bound to the
    port, or None when none is bound."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return None


def interrupt(k):
    """SIGINT, and a second one when the first finds korvid blocked in I/O
    (which gives up only at the second); its standard error."""
    k.send_signal(signal.SIGINT)
    try:
        return k.communicate(timeout=2)[1]
    except subprocess.TimeoutExpired:
        k.send_signal(signal.SIGINT)
        return k.communicate(timeout=20)[1]


def wait_until(cond, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


class Peers:
    """Daemons and threads of one case, stopped at its end."""

    def __init__(self):
        self.procs = []
        self.servers = []

    def daemon(self, argv, port, what, **kw):
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, **kw)
        self.procs.append(proc)
        if port:
            wait_port(port, proc, what)
        return proc

    def http(self, handler):
        port = free_port()
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        srv.daemon_threads = True
        t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        t.start()
        self.servers.append((srv, t))
        return port

    def stop(self):
        for p in self.procs:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for srv, t in self.servers:
            srv.shutdown()
            t.join(timeout=10)
            srv.server_close()


def lighttpd(ctx, peers, root):
    """lighttpd on root, with Basic under /basic/ and Digest (MD5) under /digest/."""
    port = free_port()
    users = path(ctx, "users")
    with open(users, "w") as f:
        f.write(f"{USER}:{PASSWORD}\n")
    conf = path(ctx, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f'''server.document-root = "{root}"
server.port = {port}
server.bind = "127.0.0.1"
server.errorlog = "{ctx.work}/lighttpd-error.log"
server.modules = ("mod_auth", "mod_authn_file")
mimetype.assign = (".avi" => "video/x-msvideo", ".mkv" => "video/x-matroska")
auth.backend = "plain"
auth.backend.plain.userfile = "{users}"
auth.require = ("/basic/" => ("method" => "basic", "realm" => "korvid", "require" => "valid-user"),
                "/digest/" => ("method" => "digest", "realm" => "korvid", "require" => "valid-user",
                               "algorithm" => "MD5"))
''')
    peers.daemon([shutil.which("lighttpd") or "/usr/sbin/lighttpd", "-D", "-f", conf], port, "lighttpd")
    return port


def tinyproxy(ctx, peers, connect_port, basic_auth=False):
    port = free_port()
    conf = path(ctx, f"tinyproxy-{port}.conf")
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Critical\n"
                f"ConnectPort {connect_port}\n" + (f"BasicAuth {USER} {PROXY_PASSWORD}\n" if basic_auth else ""))
    peers.daemon([media.tool("tinyproxy"), "-d", "-c", conf], port, "tinyproxy")
    return port


# ---- Media -------------------------------------------------------------------

def make_inputs(ctx):
    """www/in.mkv and www/in.avi: 2 s of H.264 (no B-frames) and MP3 from
    GStreamer; www/in.mp3 from lame; in.wav from sox."""
    www = path(ctx, "www")
    for d in ("", "basic", "digest"):
        os.makedirs(os.path.join(www, d), exist_ok=True)
    for mux, name, caps in (("matroskamux", "in.mkv", "video/x-h264"),
                            ("avimux", "in.avi", "video/x-h264,stream-format=byte-stream")):
        subprocess.run([media.tool("gst-launch-1.0"), "-q", "videotestsrc", "num-buffers=50", "pattern=ball", "!",
                        "video/x-raw,width=160,height=120,framerate=25/1", "!", "x264enc", "key-int-max=10",
                        "bframes=0", "!", caps, "!", mux, "name=m", "!",
                        "filesink", "location=" + os.path.join(www, name), "audiotestsrc", "num-buffers=84",
                        "samplesperbuffer=1152", "!", "audio/x-raw,rate=48000,channels=2", "!", "lamemp3enc", "!",
                        "m."], check=True, capture_output=True, timeout=60)
        for d in ("basic", "digest"):
            shutil.copy(os.path.join(www, name), os.path.join(www, d, name))
    media.sox_wav(path(ctx, "in.wav"), seconds=2.0, rate=44100)
    media.sox_wav(path(ctx, "long.wav"), seconds=8.0, rate=44100)
    subprocess.run([media.tool("lame"), "--quiet", "-t", "-b", "128", path(ctx, "long.wav"),
                    os.path.join(www, "in.mp3")], check=True, timeout=60)
    return www


# Matroska writes a random segment id unless the stream asks for bit-exact output.
BITEXACT = ["-flags:v", "+bitexact"]


def local_copies(ctx):
    """The local remux of each input: from the file (what a seekable URL
    gives) and from standard input (what a URL without ranges gives)."""
    for ext in ("mkv", "avi"):
        ok(ctx, ["-i", f"www/in.{ext}", "-c", "copy"] + BITEXACT + [f"local.{ext}"])
        ok(ctx, ["-i", "-", "-c", "copy"] + BITEXACT + [f"piped.{ext}"], stdin=read(ctx, f"www/in.{ext}"))


def same_as(ctx, name, reference, what):
    a, b = read(ctx, name), read(ctx, reference)
    expect(a == b, f"{what}: {name} ({len(a)} bytes) differs from {reference} ({len(b)} bytes)")


def no_secret(r, what):
    for s in SECRETS:
        expect(s not in r.err and s not in r.out, f"{what}: the output shows {s!r}")


# ---- HTTP inputs ---------------------------------------------------------------

def case_http_copy_equals_local_remux(ctx):
    """lighttpd answers ranges: the copy equals the remux of the file;
    http.server answers none: the copy equals the remux of a pipe."""
    www = make_inputs(ctx)
    local_copies(ctx)
    peers = Peers()
    try:
        port = lighttpd(ctx, peers, www)
        pyport = free_port()
        peers.daemon(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(pyport)], pyport,
                     "python3 -m http.server", cwd=www)
        for ext in ("mkv", "avi"):
            ok(ctx, ["-i", f"http://127.0.0.1:{port}/in.{ext}", "-c", "copy"] + BITEXACT + [f"l.{ext}"])
            same_as(ctx, f"l.{ext}", f"local.{ext}", "lighttpd")
            ok(ctx, ["-i", f"http://127.0.0.1:{pyport}/in.{ext}", "-c", "copy"] + BITEXACT + [f"p.{ext}"])
            same_as(ctx, f"p.{ext}", f"piped.{ext}", "http.server")
        info = media.mediainfo(path(ctx, "l.mkv"), "Video;%Format%|%Width%x%Height%")
        expect(info == "AVC|160x120", f"mediainfo: {info}")
    finally:
        peers.stop()


def case_http_through_tinyproxy(ctx):
    """http_proxy from the environment, without and with the proxy's Basic
    authentication; a wrong proxy password fails."""
    www = make_inputs(ctx)
    local_copies(ctx)
    peers = Peers()
    try:
        port = lighttpd(ctx, peers, www)
        plain = tinyproxy(ctx, peers, port)
        auth = tinyproxy(ctx, peers, port, basic_auth=True)
        url = f"http://127.0.0.1:{port}/in.mkv"
        for proxy in (f"http://127.0.0.1:{plain}", f"http://{USER}:{PROXY_PASSWORD}@127.0.0.1:{auth}"):
            r = ctx.run(["-loglevel", "debug", "-y", "-i", url, "-c", "copy"] + BITEXACT + ["x.mkv"],
                        env={"http_proxy": proxy})
            expect(r.status == 0, f"through {proxy}: status {r.status}\n{shown(r.err)}")
            no_secret(r, proxy)
            same_as(ctx, "x.mkv", "local.mkv", proxy)
        # no_proxy set at all: straight to the server, the proxy variable ignored.
        ok(ctx, ["-i", url, "-c", "copy"] + BITEXACT + ["direct.mkv"],
           env={"http_proxy": "http://127.0.0.1:1", "no_proxy": ""})
        same_as(ctx, "direct.mkv", "local.mkv", "no_proxy")
        r = fails(ctx, ["-i", url, "-c", "copy", "-y", "bad.mkv"], b"HTTP error 40",
                  env={"http_proxy": f"http://{USER}:{WRONG}@127.0.0.1:{auth}"})
        no_secret(r, "wrong proxy password")
    finally:
        peers.stop()


def case_http_basic_and_digest(ctx):
    """Credentials from the URL (a password holding ':') against lighttpd's
    mod_auth; wrong or none: "HTTP error 401", status 1; no password nor its
    Base64 in the output or the report at -loglevel debug."""
    www = make_inputs(ctx)
    local_copies(ctx)
    peers = Peers()
    try:
        port = lighttpd(ctx, peers, www)
        for scheme in ("basic", "digest"):
            url = f"http://{USER}:{PASSWORD}@127.0.0.1:{port}/{scheme}/in.avi"
            r = ctx.run(["-loglevel", "debug", "-report", "-y", "-i", url, "-c", "copy", "-flags:v", "+bitexact",
                         "a.avi"])
            expect(r.status == 0, f"{scheme}: status {r.status}\n{shown(r.err)}")
            no_secret(r, scheme)
            reports = glob.glob(path(ctx, "korvid-*.log"))
            expect(len(reports) == 1, f"reports {reports}")
            with open(reports[0], "rb") as f:
                logged = f.read()
            os.remove(reports[0])
            expect(b"127.0.0.1" in logged and not any(s in logged for s in SECRETS), f"{scheme}: report")
            same_as(ctx, "a.avi", "local.avi", scheme)
            for cred in (f"{USER}:{WRONG}@", ""):
                r = fails(ctx, ["-i", f"http://{cred}127.0.0.1:{port}/{scheme}/in.avi", "-c", "copy", "-y",
                                "bad.avi"], b"HTTP error 401")
                no_secret(r, f"{scheme} refused")
        expect(not os.path.exists(path(ctx, "bad.avi")), "no output for a refused input")
    finally:
        peers.stop()


class Recorder(http.server.BaseHTTPRequestHandler):
    """Records every request; /hop/N/... redirects N more times (the status
    codes in turn, the Location relative every other time), /file serves
    the body, /trickle too in small pieces, /cut announces it whole and
    sends half, /reset resets the connection after half, /silent closes
    without an answer; POSTs keep their bodies."""
    protocol_version = "HTTP/1.1"
    body = b""
    requests = []
    uploads = {}
    upload_status = 200

    def log_message(self, *args):
        pass

    def do_GET(self):
        Recorder.requests.append((self.command, self.path, dict(self.headers.items()), list(self.headers.keys())))
        parts = self.path.split("/")
        if parts[1] == "hop" and int(parts[2]) > 0:
            n = int(parts[2])
            code = (301, 302, 303, 307, 308)[n % 5]
            rest = "/".join(parts[3:])
            target = f"../{n - 1}/{rest}" if n % 2 else f"http://127.0.0.1:{self.server.server_port}/hop/{n - 1}/{rest}"
            self.send_response(code)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif parts[1] in ("file", "hop"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(Recorder.body)))
            self.end_headers()
            self.wfile.write(Recorder.body)
        elif parts[1] == "cut":
            self.send_response(200)
            self.send_header("Content-Length", str(len(Recorder.body)))
            self.end_headers()
            self.wfile.write(Recorder.body[:len(Recorder.body) // 2])
            self.close_connection = True
        elif parts[1] == "reset":  # half the body, then a reset
            self.send_response(200)
            self.send_header("Content-Length", str(len(Recorder.body)))
            self.end_headers()
            self.wfile.write(Recorder.body[:len(Recorder.body) // 2])
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # Closed here, the socket goes when the handler drops its files,
            # before the server would shut its side down with a FIN.
            self.connection.close()
            self.close_connection = True
        elif parts[1] == "trickle":  # the body in small pieces, slowly
            self.send_response(200)
            self.send_header("Content-Length", str(len(Recorder.body)))
            self.end_headers()
            for i in range(0, len(Recorder.body), 1500):
                self.wfile.write(Recorder.body[i:i + 1500])
                self.wfile.flush()
                time.sleep(0.005)
        elif parts[1] == "silent":
            self.close_connection = True
        else:
            self.send_error(404)

    def do_POST(self):
        Recorder.requests.append((self.command, self.path, dict(self.headers.items()), list(self.headers.keys())))
        body = read_body(self)
        Recorder.uploads[self.path] = body
        self.send_response(Recorder.upload_status)
        self.send_header("Content-Length", "0")
        self.end_headers()


def recorder(ctx, peers):
    Recorder.body = read(ctx, "www/in.avi")
    Recorder.requests = []
    Recorder.uploads = {}
    Recorder.upload_status = 200
    return peers.http(Recorder)


def case_http_headers_reach_the_server(ctx):
    """-headers lines are sent after the built-in ones and replace those of
    the same name in any case; -user-agent replaces the default agent."""
    make_inputs(ctx)
    local_copies(ctx)
    peers = Peers()
    try:
        port = recorder(ctx, peers)
        url = f"http://127.0.0.1:{port}/file"
        ok(ctx, ["-i", url, "-c", "copy"] + BITEXACT + ["plain.avi"])
        same_as(ctx, "plain.avi", "piped.avi", "recorded server")
        ok(ctx, ["-headers", "X-Korvid-Test: one two\r\nuser-agent: Mine/1.0\r\n", "-i", url, "-c", "copy",
                 "h.avi"])
        ok(ctx, ["-user-agent", "Agent/2", "-headers", "Cookie: a=b", "-i", url, "-c", "copy", "u.avi"])
        expect(len(Recorder.requests) == 3, f"requests: {Recorder.requests}")
        (_, p0, h0, _), (_, _, h1, k1), (_, _, h2, _) = Recorder.requests
        expect(p0 == "/file" and h0.get("User-Agent") == "Lmxf54.11.100" and h0.get("Host") == f"127.0.0.1:{port}"
               and h0.get("Range") == "bytes=0-" and h0.get("Connection") == "close", f"built-in headers {h0}")
        expect(h1.get("X-Korvid-Test") == "one two", f"custom header: {h1}")
        expect([k for k in k1 if k.lower() == "user-agent"] == ["user-agent"] and h1["user-agent"] == "Mine/1.0",
               f"the custom User-Agent replaces the built-in one: {k1}")
        expect(h2.get("User-Agent") == "Agent/2" and h2.get("Cookie") == "a=b", f"-user-agent: {h2}")
    finally:
        peers.stop()


def case_http_redirects(ctx):
    """301, 302, 303, 307 and 308, absolute and relative: eight are followed,
    the ninth fails."""
    make_inputs(ctx)
    local_copies(ctx)
    peers = Peers()
    try:
        port = recorder(ctx, peers)
        ok(ctx, ["-i", f"http://127.0.0.1:{port}/hop/8/in.avi", "-c", "copy"] + BITEXACT + ["r.avi"])
        same_as(ctx, "r.avi", "piped.avi", "after 8 redirects")
        expect([p for _, p, _, _ in Recorder.requests] == [f"/hop/{n}/in.avi" for n in range(8, -1, -1)],
               f"requests {[p for _, p, _, _ in Recorder.requests]}")
        fails(ctx, ["-i", f"http://127.0.0.1:{port}/hop/9/in.avi", "-c", "copy", "-y", "bad.avi"],
              b"Too many redirects")
    finally:
        peers.stop()


def case_http_failures(ctx):
    """A refused port, a 404, https, a server that closes without an answer,
    a body cut short and a reset: a clear message and status 1; the part
    already copied stays a finished file."""
    make_inputs(ctx)
    peers = Peers()
    try:
        port = recorder(ctx, peers)
        refused = free_port()
        for url, message in ((f"http://127.0.0.1:{refused}/in.avi",
                              b"TCP connection to 127.0.0.1:%d failed: Connection refused" % refused),
                             (f"http://127.0.0.1:{port}/none.avi", b"HTTP error 404"),
                             (f"https://127.0.0.1:{port}/in.avi", b"https is not supported: this build has no TLS"),
                             (f"http://127.0.0.1:{port}/silent", b"http://127.0.0.1:%d/silent: " % port),
                             (f"http://127.0.0.1:0/in.avi", b"Port out of range")):
            fails(ctx, ["-i", url, "-c", "copy", "-y", "none.avi"], message)
        expect(not os.path.exists(path(ctx, "none.avi")), "an output for an input that never opened")
        for cut, reasons in (("cut", [b"Input/output error"]), ("reset", [b"Connection reset by peer"])):
            r = fails(ctx, ["-i", f"http://127.0.0.1:{port}/{cut}", "-c", "copy", "-y", f"{cut}.avi"],
                      b"Error while reading http://127.0.0.1:%d/%s: " % (port, cut.encode()))
            expect(any(b"/%s: %s\n" % (cut.encode(), reason) in r.err for reason in reasons),
                   f"{cut}: none of {reasons}\n{shown(r.err)}")
            frames = media.mediainfo(path(ctx, f"{cut}.avi"), "Video;%FrameCount%")
            expect(frames.isdigit() and 5 < int(frames) < 50, f"the {cut} copy holds {frames} frames\n{shown(r.err)}")
        # A peer that trickles is slow, not broken.
        ok(ctx, ["-i", f"http://127.0.0.1:{port}/trickle", "-c", "copy", "-y", "trickle.avi"])
        ok(ctx, ["-i", f"http://127.0.0.1:{port}/file", "-c", "copy", "-y", "whole.avi"])
        expect(read(ctx, "trickle.avi") == read(ctx, "whole.avi"), "the trickled copy differs")
    finally:
        peers.stop()


def case_http_upload(ctx):
    """-f wav to an http:// URL, chunked and not: the server gets the bytes of
    a pipe output; an error answer fails the run."""
    make_inputs(ctx)
    piped = ok(ctx, ["-i", "in.wav", "-c", "copy", "-f", "wav", "-"]).out
    peers = Peers()
    try:
        port = recorder(ctx, peers)
        ok(ctx, ["-i", "in.wav", "-c", "copy", "-f", "wav", f"http://127.0.0.1:{port}/chunked.wav"])
        ok(ctx, ["-i", "in.wav", "-c", "copy", "-chunked_post", "0", "-f", "wav", f"http://127.0.0.1:{port}/plain.wav"])
        for name in ("/chunked.wav", "/plain.wav"):
            got = Recorder.uploads.get(name, b"")
            expect(got == piped, f"{name}: {len(got)} bytes uploaded, the pipe got {len(piped)}")
        heads = {p: h for m, p, h, _ in Recorder.requests if m == "POST"}
        expect(heads["/chunked.wav"].get("Transfer-Encoding") == "chunked", str(heads["/chunked.wav"]))
        expect("Transfer-Encoding" not in heads["/plain.wav"], str(heads["/plain.wav"]))
        Recorder.upload_status = 500
        fails(ctx, ["-i", "in.wav", "-c", "copy", "-f", "wav", f"http://127.0.0.1:{port}/refused.wav"],
              b"HTTP error 500")
    finally:
        peers.stop()


# ---- TCP -----------------------------------------------------------------------

def case_tcp_read_listen_and_write(ctx):
    """From socat listening, to socat listening, and korvid listening for
    socat; each copy equals the local one. Ports 0 and 65536 fail before any
    connection; a listener without peer ends at SIGINT."""
    make_inputs(ctx)
    ok(ctx, ["-i", "www/in.mp3", "-c", "copy", "local.mp3"])
    local = read(ctx, "local.mp3")
    ts = ok(ctx, ["-i", "www/in.avi", "-c", "copy", "-f", "mpegts", "-"]).out
    peers = Peers()
    try:
        socat = media.tool("socat")
        port = free_port()
        peers.daemon([socat, "-u", "FILE:" + path(ctx, "www/in.mp3"), f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr"],
                     0, "socat")
        expect(wait_until(lambda: listening(port)), f"nothing listens on {port}")
        ok(ctx, ["-i", f"tcp://127.0.0.1:{port}", "-c", "copy", "read.mp3"])
        expect(read(ctx, "read.mp3") == local, "read from socat")

        port = free_port()
        got = path(ctx, "got.ts")
        sink = peers.daemon([socat, "-u", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", f"OPEN:{got},creat,trunc"],
                            0, "socat")
        expect(wait_until(lambda: listening(port)), f"socat does not listen on {port}")
        ok(ctx, ["-i", "www/in.avi", "-c", "copy", "-f", "mpegts", f"tcp://127.0.0.1:{port}"])
        sink.wait(timeout=10)
        expect(read(ctx, "got.ts") == ts, "written to socat")

        port = free_port()
        k = subprocess.Popen([ctx.korvid, "-v", "error", "-y", "-f", "mp3", "-i", f"tcp://127.0.0.1:{port}?listen",
                              "-c", "copy", "listen.mp3"], cwd=ctx.work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        expect(wait_until(lambda: listening(port)), f"nothing listens on {port}")
        subprocess.run([socat, "-u", "FILE:" + path(ctx, "www/in.mp3"), f"TCP:127.0.0.1:{port}"], check=True,
                       timeout=30)
        err = k.communicate(timeout=30)[1]
        expect(k.returncode == 0, f"listen: status {k.returncode}\n{shown(err)}")
        expect(read(ctx, "listen.mp3") == local, "korvid listening")

        for bad in (0, 65536):
            fails(ctx, ["-i", f"tcp://127.0.0.1:{bad}", "-c", "copy", "-y", "x.mp3"], b"tcp://127.0.0.1:%d: " % bad)

        port = free_port()
        k = subprocess.Popen([ctx.korvid, "-f", "mp3", "-i", f"tcp://127.0.0.1:{port}?listen", "-c", "copy",
                              "-y", "never.mp3"], cwd=ctx.work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        expect(wait_until(lambda: listening(port)), f"nothing listens on {port}")
        err = interrupt(k)
        expect(k.returncode == 255 and b"tcp://127.0.0.1:%d?listen: Immediate exit requested" % port in err,
               f"SIGINT while listening: status {k.returncode}\n{shown(err)}")
        expect(not os.path.exists(path(ctx, "never.mp3")), "an output for an input that never opened")
    finally:
        peers.stop()


# ---- UDP -----------------------------------------------------------------------

class Sender(threading.Thread):
    """Sends data in 1024-byte datagrams to a port, round and round, about
    four times faster than 128 kb/s (never while 16 KiB wait unread), until
    stopped or for at most 30 s; with silent_after, stops sending after that
    many bytes."""

    def __init__(self, data, port, silent_after=None):
        super().__init__(daemon=True)
        self.data, self.port, self.silent_after = data, port, silent_after
        self.done = threading.Event()
        self.silent = threading.Event()

    def run(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sent, end = 0, time.monotonic() + 30
        while not self.done.is_set() and time.monotonic() < end:
            queued = udp_queue(self.port)
            if queued is not None and queued > 16384:
                pass  # korvid is behind: no datagram may be dropped
            elif self.silent_after is None or sent < self.silent_after:
                i = sent % len(self.data)
                s.sendto(self.data[i:i + 1024], ("127.0.0.1", self.port))
                sent += len(self.data[i:i + 1024])
            else:
                self.silent.set()
            self.done.wait(0.016)
        s.close()


def case_udp_read_ended_by_t(ctx):
    """An endless MP3 stream in datagrams: -t 2 ends the copy after 2 s of
    audio; a sender that goes silent leaves korvid waiting until SIGINT,
    which finishes the output."""
    make_inputs(ctx)
    mp3 = read(ctx, "www/in.mp3")
    port = free_port()
    sender = Sender(mp3, port)
    sender.start()
    try:
        ok(ctx, ["-f", "mp3", "-i", f"udp://127.0.0.1:{port}", "-t", "2", "-c", "copy", "two.mp3"])
    finally:
        sender.done.set()
        sender.join()
    ms = media.mediainfo(path(ctx, "two.mp3"), "Audio;%Duration%")
    expect(ms.isdigit() and 1950 <= int(ms) <= 2100, f"{ms} ms copied")
    decoded = subprocess.run([media.tool("mpg123"), "-q", "-s", path(ctx, "two.mp3")], capture_output=True,
                             timeout=30).stdout
    expect(abs(len(decoded) / 4 / 44100 - 2) < 0.1, f"mpg123 decodes {len(decoded) / 4 / 44100} s")

    # A sender that goes silent after the 8 s of the file: the first SIGINT
    # stops the loop at its next iteration, but the read blocked in the
    # meantime gives up only at the second; the output is finished either way.
    port = free_port()
    sender = Sender(mp3, port, silent_after=len(mp3))
    k = subprocess.Popen([ctx.korvid, "-y", "-f", "mp3", "-i", f"udp://127.0.0.1:{port}", "-c", "copy", "cut.mp3"],
                         cwd=ctx.work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = b""
    try:
        expect(wait_until(lambda: udp_queue(port) is not None), "korvid does not bind the udp port")
        sender.start()
        expect(wait_until(lambda: sender.silent.is_set() and udp_queue(port) == 0),
               "korvid does not read the datagrams")
        err = interrupt(k)
    finally:
        sender.done.set()
        sender.join()
        if k.poll() is None:
            k.kill()
            k.wait()
    check_no_sanitizer_report(type("R", (), {"err": err})())
    expect(k.returncode == 255, f"SIGINT: status {k.returncode}\n{shown(err)}")
    expect(b"Received signal 2: terminating." in err, shown(err))
    ms = media.mediainfo(path(ctx, "cut.mp3"), "Audio;%Duration%")
    expect(ms.isdigit() and 7500 < int(ms) < 8100, f"the finished output holds {ms} ms of 8 s sent")


def case_udp_and_tcp_transport_stream_output(ctx):
    """-re -f mpegts to udp://...?pkt_size=1316: the receiver gets 1316-byte
    datagrams (the last may be shorter) whose bytes are those of the file
    output, and tsinfo and tshark read them without gaps."""
    make_inputs(ctx)
    ok(ctx, ["-i", "www/in.avi", "-c", "copy", "file.ts"])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    port = free_port()
    s.bind(("127.0.0.1", port))
    got = []

    def receive():
        s.settimeout(30)
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    break
                got.append(d)
                s.settimeout(3)
        except socket.timeout:
            pass

    t = threading.Thread(target=receive, daemon=True)
    t.start()
    try:
        ok(ctx, ["-re", "-i", "www/in.avi", "-c", "copy", "-f", "mpegts", f"udp://127.0.0.1:{port}?pkt_size=1316"])
    finally:
        t.join(timeout=40)
        s.close()
    sizes = collections.Counter(len(d) for d in got[:-1])
    expect(list(sizes) == [1316] and 0 < len(got[-1]) <= 1316 and len(got[-1]) % 188 == 0,
           f"datagram sizes {sizes}, last {len(got[-1])}")
    data = b"".join(got)
    with open(path(ctx, "udp.ts"), "wb") as f:
        f.write(data)
    expect(data == read(ctx, "file.ts"), f"{len(data)} bytes received, the file has {len(read(ctx, 'file.ts'))}")
    info = subprocess.run([media.tool("tsinfo"), path(ctx, "udp.ts")], capture_output=True, timeout=30).stdout
    expect(b"Stream type 1b" in info and b"Stream type 03" in info, info.decode())
    drops = subprocess.run([media.tool("tshark"), "-r", path(ctx, "udp.ts"), "-Y", "_ws.expert", "-T", "fields",
                            "-e", "_ws.expert.message"], capture_output=True, timeout=60).stdout.split()
    expect(not drops, f"tshark: {drops[:5]}")


CASES = {name[5:]: f for name, f in sorted(globals().items()) if name.startswith("case_")}
TOOLS = ["gst-launch-1.0", "sox", "lame", "mpg123", "mediainfo", "socat", "tinyproxy", "tsinfo", "tshark"]


def main():
    a = media.case_args(CASES)
    work = media.case_work(a)
    ctx = Context(os.path.abspath(a.korvid), work, None)

    def body():
        for t in TOOLS:
            media.tool(t)
        if not (shutil.which("lighttpd") or os.path.exists("/usr/sbin/lighttpd")):
            raise media.ToolMissing("outside tool 'lighttpd' is not installed (scripts/install-deps.sh)")
        CASES[a.case](ctx)
    return media.run_case(a.case, body, (Failure, AssertionError, media.ToolMissing, subprocess.CalledProcessError,
                                         subprocess.TimeoutExpired))


if __name__ == "__main__":
    sys.exit(main())
