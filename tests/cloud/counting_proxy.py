#!/usr/bin/env python3
"""A pass-through HTTP proxy in front of the fake AWS that logs one line per
request: the service (from the signature's credential scope) and the action
(X-Amz-Target, the form's Action, or the method and path for REST services).
Serves until killed; the log is written as it goes. COUNTING_PROXY_DUMP=ACTION
keeps the bodies of that action's requests in LOG.ACTION.LENGTH.

  counting_proxy.py PORT TARGET_URL LOG      listens on 127.0.0.1:PORT
"""
import http.client
import os
import http.server
import re
import sys
import urllib.parse

port, target, log_path = int(sys.argv[1]), urllib.parse.urlsplit(sys.argv[2]), sys.argv[3]
log = open(log_path, "a", buffering=1)
dump = os.environ.get("COUNTING_PROXY_DUMP", "")  # an action whose request bodies are kept beside the log
HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "upgrade"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def relay(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        scope = re.search(r"Credential=[^/]+/[^/]+/[^/]+/([^/]+)/", self.headers.get("Authorization", ""))
        service = scope.group(1) if scope else "?"
        action = self.headers.get("X-Amz-Target", "")
        if not action:
            form = urllib.parse.parse_qs(body.decode("latin-1")) if body else {}
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            action = (form.get("Action") or query.get("Action") or [f"{self.command} {self.path.split('?')[0]}"])[0]
        log.write(f"{service} {action}\n")
        if dump and action.endswith(dump):
            with open(f"{log_path}.{action}.{self.headers.get('Content-Length')}", "wb") as f:
                f.write(body)
        conn = http.client.HTTPConnection(target.hostname, target.port, timeout=120)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        self.send_response(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in HOP and k.lower() != "content-length":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        conn.close()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = relay


http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
