"""The test Core's HTTPS server: TLS with certificates of its own, one request per connection, a
route table that the feature modules (pairing now; the session and /api/audio later) fill in."""

import json
import os
import socketserver
import ssl
import threading
from http.server import BaseHTTPRequestHandler


class Reply:
    def __init__(self, status, body=b"", content_type="application/json"):
        self.status = status
        self.body = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode("utf-8")
        self.content_type = content_type


class Request:
    def __init__(self, method, path, headers, body, connection_number, handler):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.connection_number = connection_number  # 0 for the first connection
        # The connection's handler (rfile, wfile, send_response): a route that takes the connection
        # over, such as a WebSocket upgrade, answers through it and returns None.
        self.handler = handler

    def json(self):
        return json.loads(self.body.decode("utf-8"))


class CoreServer(socketserver.ThreadingTCPServer):
    """Serves the routes over TLS. `certificates` gives the certificate of each connection in turn;
    the last one serves every further connection."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, certificates, state_dir):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.certificates = certificates
        self._contexts = []
        for cert in certificates:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert.cert_file, cert.key_file)
            self._contexts.append(context)
        self.state_dir = state_dir
        self.routes = {}  # (method, path) -> function(Request) -> Reply
        self.prefix_routes = []  # (method, path prefix, function), for paths that carry an id
        self._lock = threading.Lock()
        self._connections = 0

    @property
    def port(self):
        return self.server_address[1]

    def route(self, method, path, handler):
        """`handler(Request)` gives a Reply, or None once it has answered on the connection itself."""
        self.routes[(method, path)] = handler

    def route_prefix(self, method, prefix, handler):
        """The same for every path that begins with `prefix`."""
        self.prefix_routes.append((method, prefix, handler))

    def find_route(self, method, path):
        route = self.routes.get((method, path))
        if route is None:
            route = next((h for m, p, h in self.prefix_routes if m == method and path.startswith(p)), None)
        return route

    def get_request(self):
        sock, address = self.socket.accept()
        with self._lock:
            number = self._connections
            self._connections += 1
        context = self._contexts[min(number, len(self._contexts) - 1)]
        # The handshake runs on the handler's thread, so a slow client holds up no one else.
        tls = context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        tls.connection_number = number
        return tls, address

    def record(self, request):
        """Appends the request to requests.jsonl, body as received, for the tests to inspect."""
        line = json.dumps({"method": request.method, "path": request.path,
                           "body": request.body.decode("utf-8", "replace")}, ensure_ascii=False)
        with self._lock, open(os.path.join(self.state_dir, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(line + "\n")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(10)
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            self.close_connection = True
            self.rfile = self.wfile = None
            return
        super().setup()

    def handle(self):
        if self.rfile is not None:
            super().handle()

    def finish(self):
        if self.rfile is not None:
            super().finish()

    def log_message(self, format, *args):  # noqa: A002 - quiet: the tests read requests.jsonl
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = Request(self.command, self.path, self.headers, body, self.request.connection_number, self)
        self.server.record(request)
        # The route of the path without its query.
        route = self.server.find_route(self.command, self.path.split("?", 1)[0])
        reply = route(request) if route else Reply(404, {"error": "not found"})
        self.close_connection = True
        if reply is None:
            return
        self.send_response(reply.status)
        if reply.body:
            self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply.body)

    do_GET = _serve
    do_POST = _serve
