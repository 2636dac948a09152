#!/usr/bin/env python3
"""A small CWMP (TR-069) ACS for trying out a device on loopback.

It listens on 127.0.0.1 (a free port unless --port is given), demands HTTP
Digest authentication (RFC 2617, qop "auth", MD5), keeps the session with a
cookie, and runs one session per device:

  Inform                     -> InformResponse   (Set-Cookie starts the session)
  empty POST                 -> GetParameterValues
  GetParameterValuesResponse -> 204 No Content   (the session ends)

As ACSs in the field do, it can also answer every request with
"Connection: close" (--close), demand a fresh Digest answer on every request
rather than only before the session cookie (--digest-every-request; the
nonce counts are checked per nonce, a replayed count refused), and stand
behind a load balancer that sets its own cookie before the session cookie
while the ACS reads the first Cookie line only (--balancer-cookie).

Every step is printed.  With --cpe, the simulator starts that program with
"--acs URL --user U --password P" added, waits for it and exits 0 only when
the program succeeded and the session ran to its end.

Only the Python standard library is used.
"""

import argparse
import hashlib
import http.server
import os
import secrets
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
CWMP = "urn:dslforum-org:cwmp-1-0"
REALM = "tolvnet-acs"
PARAMETERS = [
    "Device.DeviceInfo.SoftwareVersion",
    "Device.DeviceInfo.UpTime",
    "Device.ManagementServer.PeriodicInformInterval",
    "Device.WiFi.SSID.1.SSID",
]


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def envelope(cwmp_id, body):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<soap:Envelope xmlns:soap="{SOAP_ENV}" xmlns:cwmp="{CWMP}">'
        f'<soap:Header><cwmp:ID soap:mustUnderstand="1">{cwmp_id}</cwmp:ID></soap:Header>'
        f"<soap:Body>{body}</soap:Body></soap:Envelope>"
    ).encode("utf-8")


def local(tag):
    return tag.rsplit("}", 1)[-1]


def parse_digest(value):
    """The parameters of a Digest Authorization value, or None."""
    if not value or not value.lower().startswith("digest "):
        return None
    params = {}
    rest = value[7:]
    while rest:
        rest = rest.lstrip(" ,")
        if not rest:
            break
        name, sep, rest = rest.partition("=")
        if not sep:
            return None
        if rest.startswith('"'):
            val, _, rest = rest[1:].partition('"')
        else:
            val, _, rest = rest.partition(",")
        params[name.strip()] = val.strip()
    return params


class Acs:
    def __init__(self, user, password, sessions, log, close=False, digest_every_request=False,
                 balancer_cookie=False):
        self.close = close
        self.digest_every_request = digest_every_request
        self.balancer_cookie = balancer_cookie
        self.user = user
        self.password = password
        self.sessions_wanted = sessions
        self.log = log
        self.nonces = {}  # nonce -> highest nonce count seen
        self.sessions = {}  # cookie value -> state
        self.completed = 0
        self.lock = threading.Lock()
        self.finished = threading.Event()

    def say(self, text):
        with self.lock:
            print(f"[acs] {text}", file=self.log, flush=True)

    def new_nonce(self):
        nonce = secrets.token_hex(16)
        with self.lock:
            self.nonces[nonce] = 0
        return nonce

    def check_digest(self, method, uri, auth):
        """True when the Authorization value answers one of our challenges."""
        p = parse_digest(auth)
        if p is None:
            return False
        nonce = p.get("nonce", "")
        if p.get("username") != self.user or p.get("realm") != REALM or nonce not in self.nonces:
            return False
        if p.get("qop") != "auth" or p.get("algorithm", "MD5") not in ("MD5", "MD5-sess"):
            return False
        try:
            nc = int(p.get("nc", ""), 16)
        except ValueError:
            return False
        with self.lock:
            if nc <= self.nonces[nonce]:
                return False  # a replayed nonce count
        ha1 = md5(f"{self.user}:{REALM}:{self.password}")
        if p.get("algorithm") == "MD5-sess":
            ha1 = md5(f"{ha1}:{nonce}:{p.get('cnonce', '')}")
        if p.get("uri") != uri:
            return False
        ha2 = md5(f"{method}:{uri}")
        expected = md5(f"{ha1}:{nonce}:{p.get('nc')}:{p.get('cnonce', '')}:auth:{ha2}")
        if not secrets.compare_digest(expected, p.get("response", "")):
            return False
        with self.lock:
            self.nonces[nonce] = nc
        return True


def make_handler(acs):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "tolvnet-acs-simulator/1.0"

        def log_message(self, fmt, *args):
            pass  # the steps are printed instead

        def send(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            if acs.close and not any(name == "Connection" for name, _ in headers):
                self.send_header("Connection", "close")
            if body:
                self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body:
                self.wfile.write(body)

        def session_cookie(self):
            # Behind the load balancer the first Cookie line is all the ACS
            # reads, as a plain header lookup gives it.
            lines = self.headers.get_all("Cookie") or []
            if acs.balancer_cookie:
                lines = lines[:1]
            for part in lines:
                for item in part.split(";"):
                    name, _, value = item.strip().partition("=")
                    if name == "cwmpsession" and value in acs.sessions:
                        return value
            return None

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            cookie = self.session_cookie()
            if cookie is None or acs.digest_every_request:
                if not acs.check_digest("POST", self.path, self.headers.get("Authorization")):
                    nonce = acs.new_nonce()
                    acs.say("401: Digest authentication required (nonce %s...)" % nonce[:8])
                    challenge = f'Digest realm="{REALM}", nonce="{nonce}", qop="auth", algorithm=MD5, opaque="{secrets.token_hex(8)}"'
                    self.send(401, b"", [("WWW-Authenticate", challenge)])
                    return
                acs.say("Digest credentials of user %r accepted" % acs.user)
            if not body:
                self.empty_post(cookie)
                return
            try:
                root = ET.fromstring(body)
            except ET.ParseError as e:
                acs.say("400: the body is not XML (%s)" % e)
                self.send(400)
                return
            cwmp_id = ""
            method = None
            for el in root.iter():
                if local(el.tag) == "ID":
                    cwmp_id = el.text or ""
                if local(el.tag) == "Body" and len(el):
                    method = el[0]
            if method is None:
                self.send(400)
                return
            name = local(method.tag)
            if name == "Inform":
                self.inform(method, cwmp_id)
            elif name == "GetParameterValuesResponse" and cookie:
                self.parameters(method, cookie)
            else:
                acs.say("400: %s is not expected here" % name)
                self.send(400)

        def inform(self, inform, cwmp_id):
            device = {local(e.tag): e.text for e in inform.iter() if local(e.tag) in (
                "Manufacturer", "OUI", "ProductClass", "SerialNumber")}
            events = [e.text for e in inform.iter() if local(e.tag) == "EventCode"]
            acs.say("Inform from %s %s, serial %s, events %s" % (
                device.get("Manufacturer"), device.get("ProductClass"), device.get("SerialNumber"), events))
            cookie = secrets.token_hex(12)
            with acs.lock:
                acs.sessions[cookie] = "informed"
            acs.say("-> InformResponse, session cookie set")
            cookies = [("Set-Cookie", f"cwmpsession={cookie}; Path=/; HttpOnly")]
            if acs.balancer_cookie:
                cookies.insert(0, ("Set-Cookie", "lbnode=acs-node-7; Path=/"))
            self.send(200, envelope(cwmp_id, "<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>"),
                      cookies)

        def empty_post(self, cookie):
            if cookie is None or acs.sessions.get(cookie) != "informed":
                acs.say("400: an empty POST outside a session")
                self.send(400)
                return
            acs.say("empty POST in session %s... -> GetParameterValues" % cookie[:8])
            names = "".join(f"<string>{n}</string>" for n in PARAMETERS)
            body = (f'<cwmp:GetParameterValues><ParameterNames soap:arrayType="xsd:string[{len(PARAMETERS)}]">'
                    f"{names}</ParameterNames></cwmp:GetParameterValues>")
            with acs.lock:
                acs.sessions[cookie] = "asked"
            self.send(200, envelope("gpv-1", body))

        def parameters(self, response, cookie):
            if acs.sessions.get(cookie) != "asked":
                self.send(400)
                return
            values = {}
            for pvs in response.iter():
                if local(pvs.tag) == "ParameterValueStruct":
                    fields = {local(c.tag): (c.text or "") for c in pvs}
                    values[fields.get("Name", "")] = fields.get("Value", "")
            for n in PARAMETERS:
                acs.say("  %s = %s" % (n, values.get(n, "(missing)")))
            missing = [n for n in PARAMETERS if n not in values]
            with acs.lock:
                acs.sessions[cookie] = "done" if not missing else "incomplete"
                if not missing:
                    acs.completed += 1
            acs.say("-> 204 No Content: the session ends")
            self.send(204, b"", [("Connection", "close")] if acs.completed >= acs.sessions_wanted else [])
            if acs.completed >= acs.sessions_wanted:
                acs.finished.set()

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    ap.add_argument("--user", default="cpe")
    ap.add_argument("--password", help="the device's password (with --cpe: a random one by default)")
    ap.add_argument("--password-file", help="read the password from this file")
    ap.add_argument("--sessions", type=int, default=1, help="stop after this many sessions (0: never)")
    ap.add_argument("--port-file", help="write the port number to this file once listening")
    ap.add_argument("--cpe-password", help="with --cpe: give the device this password instead (to see a refusal)")
    ap.add_argument("--close", action="store_true", help="answer every request with Connection: close")
    ap.add_argument("--digest-every-request", action="store_true",
                    help="demand a fresh Digest answer on every request, also inside the session")
    ap.add_argument("--balancer-cookie", action="store_true",
                    help="a load balancer's cookie before the session cookie; only the first Cookie line is read")
    ap.add_argument("--cpe", nargs=argparse.REMAINDER, help="run this device program against the ACS")
    args = ap.parse_args()

    password = args.password
    if args.password_file:
        with open(args.password_file) as f:
            password = f.read().strip()
    if not password:
        if not args.cpe:
            ap.error("give the device's password with --password or --password-file")
        # The device program started here gets it on its command line.
        password = secrets.token_urlsafe(12)

    acs = Acs(args.user, password, args.sessions or 1 << 30, sys.stdout, args.close, args.digest_every_request,
              args.balancer_cookie)
    server = http.server.HTTPServer(("127.0.0.1", args.port), make_handler(acs))
    server.daemon_threads = True
    port = server.server_address[1]
    url = f"http://127.0.0.1:{port}/acs"
    acs.say(f"listening on {url}")
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    if args.cpe:
        cmd = args.cpe + ["--acs", url, "--user", args.user, "--password", args.cpe_password or password]
        try:
            rc = subprocess.call(cmd, timeout=120)
        except subprocess.TimeoutExpired:
            acs.say("the device program did not finish in time")
            rc = 124
        if rc == 0:
            acs.finished.wait(5)  # the last answer may still be on its way
        server.shutdown()
        ok = rc == 0 and acs.completed >= 1
        acs.say("session %s (device program exit %d)" % ("complete" if ok else "NOT complete", rc))
        return 0 if ok else 1

    try:
        acs.finished.wait()
    except KeyboardInterrupt:
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
