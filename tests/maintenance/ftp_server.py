#!/usr/bin/python3
# A loopback FTP server for the report tests: one user with a home folder, the port it
# listens on written to <dir>/port, each stored file's name appended to <dir>/stored.
# Ends by itself after --max-seconds.
import argparse
import os
import threading

import sys

try:
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
except ImportError as e:
    sys.exit(f"{e}: the FTP test server needs the Debian package python3-pyftpdlib (scripts/install-deps.sh installs it)")
try:
    from pyftpdlib.handlers import TLS_FTPHandler
except ImportError as e:
    sys.exit(f"{e}: FTP over TLS needs the Debian package python3-openssl (scripts/install-deps.sh installs it)")

p = argparse.ArgumentParser()
p.add_argument("--dir", required=True)
p.add_argument("--home", required=True)
p.add_argument("--user", required=True)
p.add_argument("--password", required=True)
p.add_argument("--max-seconds", type=float, default=120)
p.add_argument("--cert")  # with --key: AUTH TLS offered, and required before the log-in
p.add_argument("--key")
a = p.parse_args()

authorizer = DummyAuthorizer()
authorizer.add_user(a.user, a.password, a.home, perm="elradfmwMT")


class Handler(TLS_FTPHandler if a.cert else FTPHandler):
    def on_file_received(self, file):
        with open(os.path.join(a.dir, "stored"), "a") as f:
            f.write(os.path.basename(file) + "\n")


Handler.authorizer = authorizer
if a.cert:
    Handler.certfile = a.cert
    Handler.keyfile = a.key
    # A log-in that passes went encrypted. Data connections may stay in clear ("PROT C"):
    # Debian 12's libcurl cannot encrypt an active-mode data connection.
    Handler.tls_control_required = True
Handler.auth_failed_timeout = 0.1  # answer a refused login at once
Handler.permit_foreign_addresses = False
server = FTPServer(("127.0.0.1", 0), Handler)
port = server.socket.getsockname()[1]
tmp = os.path.join(a.dir, "port.tmp")
with open(tmp, "w") as f:
    f.write(str(port))
os.rename(tmp, os.path.join(a.dir, "port"))
threading.Timer(a.max_seconds, lambda: os._exit(0)).start()
server.serve_forever()
