#!/usr/bin/env python3
"""Local HTTPS stand-in for the authentication service in tests.

Serves scripted replies over TLS on a loopback address and a port the system
picks, and records every request (method, path, headers, body) as one JSON
line. The script is a JSON object read again on every request:
  {"GET /auth-server/api/pub/version": {"status": 200, "body": "...",
   "headers": {"Name": "value"}, "chunks": 3}, ...}
"chunks" sends the body in that many chunked pieces; "trickle" sends it one
byte at a time with that many seconds between bytes; an unscripted request
gets 404 with an HTML body. Each request's log line names the client's port
("peer"), which tells which requests shared a connection.
"""
import argparse
import http.server
import json
import socket
import ssl
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            with open(args.log, "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": body, "peer": self.client_address[1]}) + "\n")
            with open(args.script) as f:
                script = json.load(f)
            path = self.path.split("?", 1)[0]
            reply = script.get(self.command + " " + path)
            if reply is None:
                reply = {"status": 404, "body": "<html><body>Not Found</body></html>",
                         "headers": {"Content-Type": "text/html"}}
            data = reply.get("body", "").encode()
            self.send_response(reply.get("status", 200))
            for k, v in reply.get("headers", {}).items():
                self.send_header(k, v)
            chunks = reply.get("chunks", 0)
            trickle = reply.get("trickle", 0)
            if trickle:
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    for i in range(len(data)):
                        self.wfile.write(data[i:i + 1])
                        self.wfile.flush()
                        time.sleep(trickle)
                except (OSError, ssl.SSLError):
                    self.close_connection = True
                    return
            elif chunks:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                step = max(1, (len(data) + chunks - 1) // chunks)
                for i in range(0, len(data), step):
                    piece = data[i:i + step]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            self.wfile.flush()

        do_GET = do_POST = do_PUT = do_DELETE = handle_any

    class Server(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
        daemon_threads = True

    httpd = Server((args.bind, 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(httpd.server_address[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    sys.stdout.close()
    httpd.serve_forever()


if __name__ == "__main__":
    main()
