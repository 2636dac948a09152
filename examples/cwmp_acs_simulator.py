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

Scripted sessions: each --rpc XML (a cwmp message element, "{base}" standing
for http://127.0.0.1:PORT) is sent in turn instead of GetParameterValues,
in every session, or only in session N when written "N:XML"; each answer is
printed (its method, its values, a Fault's codes).  The simulator also
serves files for Download (--file NAME:SIZE at {base}/files/NAME) and can
end sessions with an empty 200, close the connection after every response,
redirect the first Inform, hold requests, fail the first Informs, answer in
another cwmp namespace, and write its answers with a byte order mark and
CDATA sections.

Only the Python standard library is used.
"""

import argparse
import hashlib
import http.server
import os
import re
import secrets
import socket
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
CWMP = "urn:dslforum-org:cwmp-1-0"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
REALM = "tolvnet-acs"
PARAMETERS = [
    "Device.DeviceInfo.SoftwareVersion",
    "Device.DeviceInfo.UpTime",
    "Device.ManagementServer.PeriodicInformInterval",
    "Device.WiFi.SSID.1.SSID",
]


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def envelope(cwmp_id, body, ns=CWMP, hold=False, bom_cdata=False):
    ident = f"<![CDATA[{cwmp_id}]]>" if bom_cdata else cwmp_id
    hold_header = '<cwmp:HoldRequests soap:mustUnderstand="1">1</cwmp:HoldRequests>' if hold else ""
    text = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<soap:Envelope xmlns:soap="{SOAP_ENV}" xmlns:cwmp="{ns}" xmlns:xsi="{XSI}"'
        ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
        ' xmlns:soap-enc="http://schemas.xmlsoap.org/soap/encoding/">'
        f'<soap:Header><cwmp:ID soap:mustUnderstand="1">{ident}</cwmp:ID>{hold_header}</soap:Header>'
        f"<soap:Body>{body}</soap:Body></soap:Envelope>"
    ).encode("utf-8")
    return (b"\xef\xbb\xbf" + text) if bom_cdata else text


def describe(method):
    """One line about a device's answer: its values, names or fault."""
    name = local(method.tag)
    if name == "Fault":
        codes = [e.text for e in method.iter() if local(e.tag) == "FaultCode"]
        params = [e.text for e in method.iter() if local(e.tag) == "ParameterName"]
        text = "Fault " + " ".join(codes)
        if params:
            text += " for " + ", ".join(params)
        return text
    parts = []
    for item in method.iter():
        tag = local(item.tag)
        if tag == "ParameterValueStruct":
            f = {local(c.tag): c for c in item}
            v = f.get("Value")
            vtype = v.get(f"{{{XSI}}}type", "") if v is not None else ""
            parts.append("%s = %s (%s)" % (f["Name"].text if "Name" in f else "", (v.text or "") if v is not None else "", vtype))
        elif tag == "ParameterInfoStruct":
            f = {local(c.tag): (c.text or "") for c in item}
            parts.append("%s%s" % (f.get("Name", ""), " (writable)" if f.get("Writable") in ("1", "true") else ""))
        elif tag == "ParameterAttributeStruct":
            f = {local(c.tag): (c.text or "") for c in item}
            parts.append("%s notification %s" % (f.get("Name", ""), f.get("Notification", "")))
        elif tag in ("InstanceNumber", "Status") or (tag == "string" and name == "GetRPCMethodsResponse"):
            parts.append("%s %s" % (tag, item.text or ""))
    return name + (": " + "; ".join(parts) if parts else "")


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
    def __init__(self, user, password, sessions, log, args=None):
        self.args = args
        self.base = ""
        self.informs = 0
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
                seen = self.nonces[nonce]
        if "seen" in locals():
            self.say("nonce count replayed: nc %d after %d for nonce %s..." % (nc, seen, nonce[:8]))
            return False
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

        def setup(self):
            super().setup()
            # Headers and body go out in two writes: without this, the
            # second waits for the device's delayed acknowledgement.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def send(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            if acs.args and acs.args.connection_close and not any(n == "Connection" for n, _ in headers):
                self.send_header("Connection", "close")
                self.close_connection = True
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
            if acs.args and acs.args.balancer_cookie:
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
            a = acs.args
            if a and a.redirect and self.path == "/acs":
                acs.say("-> %d: the ACS moved to /acs2" % a.redirect)
                self.send(a.redirect, b"", [("Location", acs.base + "/acs2")])
                return
            if a and a.redirect and self.path != "/acs2":
                acs.say("400: a request to %s after the redirect" % self.path)
                self.send(400)
                return
            cookie = self.session_cookie()
            if (cookie is None or (a and a.digest_every_request)) and not (a and a.no_auth):
                if not acs.check_digest("POST", self.path, self.headers.get("Authorization")):
                    nonce = acs.new_nonce()
                    acs.say("401: Digest authentication required (nonce %s...)" % nonce[:8])
                    challenge = f'Digest realm="{REALM}", nonce="{nonce}", qop="auth", algorithm=MD5, opaque="{secrets.token_hex(8)}"'
                    self.send(401, b"", [("WWW-Authenticate", challenge)])
                    return
                if cookie is None:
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
                self.inform(method, cwmp_id, root)
            elif acs.args and acs.args.rpc is not None and cookie:
                self.scripted(method, cookie, cwmp_id, root)
            elif name == "GetParameterValuesResponse" and cookie:
                self.parameters(method, cookie)
            else:
                acs.say("400: %s is not expected here" % name)
                self.send(400)

        def inform(self, inform, cwmp_id, root=None):
            a = acs.args
            device = {local(e.tag): e.text for e in inform.iter() if local(e.tag) in (
                "Manufacturer", "OUI", "ProductClass", "SerialNumber", "RetryCount")}
            events = [(e.text or "") for e in inform.iter() if local(e.tag) == "EventCode"]
            keys = [(e.text or "") for e in inform.iter() if local(e.tag) == "CommandKey"]
            with acs.lock:
                acs.informs += 1
                informs = acs.informs
            if a and not a.quiet_inform:
                acs.say("Inform from %s %s, serial %s, events %s, RetryCount %s" % (
                    device.get("Manufacturer"), device.get("ProductClass"), device.get("SerialNumber"), events,
                    device.get("RetryCount")))
                keyed = ["%s %r" % (ev, k) for ev, k in zip(events, keys) if ev.startswith("M ")]
                if keyed:
                    acs.say("  CommandKeys: %s" % ", ".join(keyed))
                if not a.quiet_inform:
                    acs.say("  " + describe(inform).split(": ", 1)[-1])
            elif not a:
                acs.say("Inform from %s %s, serial %s, events %s" % (
                    device.get("Manufacturer"), device.get("ProductClass"), device.get("SerialNumber"), events))
            if a and informs <= a.fail_first:
                acs.say("-> 503: Inform %d refused" % informs)
                self.send(503)
                return
            cookie = secrets.token_hex(12)
            with acs.lock:
                acs.sessions[cookie] = {"step": 0, "number": 0, "pending": None}
                acs.session_count += 1
                acs.sessions[cookie]["number"] = acs.session_count
                if a is None or a.rpc is None:
                    acs.sessions[cookie] = "informed"
            hold = bool(a and a.hold_requests)
            if not (a and a.quiet_inform):
                acs.say("-> InformResponse, session cookie set%s" % (", HoldRequests" if hold else ""))
            self.send(200, envelope(cwmp_id, "<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>",
                                    acs.ns, hold, bool(a and a.bom_cdata)),
                      ([("Set-Cookie", "lbnode=acs-node-7; Path=/")] if a and a.balancer_cookie else []) +
                      [("Set-Cookie", f"cwmpsession={cookie}; Path=/; HttpOnly")])

        def rpcs_of(self, number):
            out = []
            for item in acs.args.rpc:
                m = re.match(r"^(\d+):(.*)$", item, re.S)
                if m is None:
                    out.append(item)
                elif int(m.group(1)) == number:
                    out.append(m.group(2))
            return out

        def scripted(self, method, cookie, cwmp_id, root):
            """A device's answer (or TransferComplete) in a scripted session."""
            a = acs.args
            s = acs.sessions[cookie]
            name = local(method.tag)
            if name == "TransferComplete":
                f = {local(e.tag): (e.text or "") for e in method.iter()}
                acs.say("TransferComplete: CommandKey %r, FaultCode %s, FaultString %r" % (
                    f.get("CommandKey", ""), f.get("FaultCode", ""), f.get("FaultString", "")))
                self.send(200, envelope(cwmp_id, "<cwmp:TransferCompleteResponse/>", acs.ns, False, a.bom_cdata))
                return
            if s["pending"] is not None:
                if cwmp_id != s["pending"]:
                    acs.say("cwmp:ID MISMATCH: sent %r, answer has %r" % (s["pending"], cwmp_id))
                    self.send(400)
                    return
                ns = [v for k, v in root.attrib.items()] + [v for el in root.iter() for v in el.attrib.values()]
                ns_used = {el.tag.split("}")[0][1:] for el in root.iter() if el.tag.startswith("{urn:dslforum-org:cwmp")}
                acs.say("<- %s (cwmp:ID %s echoed, namespace %s)" % (describe(method), cwmp_id, ",".join(sorted(ns_used))))
                s["pending"] = None
            self.next_rpc(cookie)

        def next_rpc(self, cookie):
            a = acs.args
            s = acs.sessions[cookie]
            rpcs = self.rpcs_of(s["number"])
            if s["step"] < len(rpcs):
                rpc = rpcs[s["step"]].replace("{base}", acs.base)
                s["step"] += 1
                cwmp_id = "acs-%d-%d" % (s["number"], s["step"])
                s["pending"] = cwmp_id
                label = re.match(r"\s*<(?:\w+:)?(\w+)", rpc)
                acs.say("-> %s (cwmp:ID %s)" % (label.group(1) if label else "?", cwmp_id))
                self.send(200, envelope(cwmp_id, rpc, acs.ns, False, a.bom_cdata))
                return
            with acs.lock:
                acs.completed += 1
                done = acs.completed >= acs.sessions_wanted
            if a.end_with_200:
                acs.say("-> 200 (empty): the session ends")
                self.send(200, b"", [("Connection", "close")] if done else [])
            else:
                acs.say("-> 204 No Content: the session ends")
                self.send(204, b"", [("Connection", "close")] if done else [])
            if done:
                acs.finished.set()

        def do_GET(self):
            a = acs.args
            m = re.match(r"^/files/([\w.-]+)$", self.path)
            files = dict(f.split(":", 1) for f in (a.file if a else []) or [])
            if not m or m.group(1) not in files:
                self.send(404)
                return
            size = int(files[m.group(1)])
            data = bytes((i * 7 + 3) & 0xFF for i in range(size))
            acs.say("GET %s: %d bytes" % (self.path, size))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(data)

        def empty_post(self, cookie):
            if acs.args and acs.args.rpc is not None and cookie is not None and isinstance(acs.sessions.get(cookie), dict):
                s = acs.sessions[cookie]
                if s["pending"] is not None:
                    acs.say("400: an empty POST while %s waits for its answer" % s["pending"])
                    self.send(400)
                    return
                if not acs.args.quiet_inform:
                    acs.say("<- empty POST")
                self.next_rpc(cookie)
                return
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
    ap.add_argument("--rpc", action="append", help="a message element to send (repeatable; N:XML for session N only)")
    ap.add_argument("--file", action="append", help="NAME:SIZE: serve SIZE bytes at /files/NAME")
    ap.add_argument("--no-auth", action="store_true", help="no Digest authentication")
    ap.add_argument("--digest-every-request", action="store_true",
                    help="Digest credentials on every request, not only before the session cookie")
    ap.add_argument("--connection-close", "--close", action="store_true", dest="connection_close",
                    help="close the connection after every response (Connection: close)")
    ap.add_argument("--balancer-cookie", action="store_true",
                    help="a load balancer's cookie before the session cookie; only the first Cookie line is read")
    ap.add_argument("--end-with-200", action="store_true", help="end sessions with an empty 200 instead of 204")
    ap.add_argument("--redirect", type=int, choices=(301, 302, 307), help="answer POSTs to /acs with this redirect to /acs2")
    ap.add_argument("--hold-requests", action="store_true", help="HoldRequests on the InformResponse")
    ap.add_argument("--fail-first", type=int, default=0, help="answer the first N Informs with 503")
    ap.add_argument("--namespace", default="1-0", help="the cwmp namespace of the answers (1-0 to 1-4)")
    ap.add_argument("--bom-cdata", action="store_true", help="a byte order mark and CDATA sections in the answers")
    ap.add_argument("--quiet-inform", action="store_true", help="print no line per Inform (load tests)")
    ap.add_argument("--tls-cert", help="serve https with this PEM certificate (and --tls-key)")
    ap.add_argument("--tls-key", help="the PEM key of --tls-cert")
    ap.add_argument("--workers", type=int, default=1,
                    help="processes sharing the listening socket (load tests; counts are per process)")
    ap.add_argument("--cpe", nargs=argparse.REMAINDER, help="run this device program against the ACS")
    args = ap.parse_args()
    if args.rpc is None and (args.no_auth or args.quiet_inform or args.end_with_200 or args.connection_close):
        args.rpc = ['<cwmp:GetParameterValues><ParameterNames soap-enc:arrayType="xsd:string[1]">'
                    "<string>Device.DeviceInfo.</string></ParameterNames></cwmp:GetParameterValues>"]

    password = args.password
    if args.password_file:
        with open(args.password_file) as f:
            password = f.read().strip()
    if not password:
        if not args.cpe:
            ap.error("give the device's password with --password or --password-file")
        # The device program started here gets it on its command line.
        password = secrets.token_urlsafe(12)

    acs = Acs(args.user, password, args.sessions or 1 << 30, sys.stdout, args)
    acs.ns = "urn:dslforum-org:cwmp-" + args.namespace
    acs.session_count = 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(acs))
    server.daemon_threads = True
    server.request_queue_size = 4096
    scheme = "http"
    if args.tls_cert:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    port = server.server_address[1]
    url = f"{scheme}://127.0.0.1:{port}/acs"
    acs.base = f"{scheme}://127.0.0.1:{port}"
    acs.say(f"listening on {url}")
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
    parent = os.getpid()
    for _ in range(max(args.workers, 1) - 1):
        if os.fork() == 0:
            # A worker serves until its parent is gone.
            threading.Thread(target=server.serve_forever, daemon=True).start()
            while os.getppid() == parent:
                threading.Event().wait(0.5)
            os._exit(0)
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
