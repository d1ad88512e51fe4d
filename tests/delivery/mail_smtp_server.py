#!/usr/bin/python3
"""Loopback SMTP server for the mail tests, on aiosmtpd.

Listens on 127.0.0.1 at a free port, plain, with STARTTLS or with TLS from the start,
optionally requiring a LOGIN, refusing chosen recipients. It writes the port to
<dir>/port when it is ready; each login attempt as a line "mechanism TAB 1|0 TAB login"
to <dir>/logins.txt (never the password); each mail taken as <dir>/mail-N.eml (the data)
and <dir>/mail-N.env (lines "from TAB address", "rcpt TAB address", "tls TAB 1|0").
It ends by itself after --max-seconds.
"""

import argparse
import asyncio
import os
import ssl
import threading
import warnings

try:
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
except ImportError as e:
    import sys

    sys.exit(f"{e}: the SMTP test server needs the Debian package python3-aiosmtpd (scripts/install-deps.sh installs it)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--max-seconds", type=float, default=120)
    args = p.parse_args()

    watchdog = threading.Timer(args.max_seconds, lambda: os._exit(3))
    watchdog.daemon = True
    watchdog.start()

    counter = [0]

    def write(name, data):
        tmp = os.path.join(args.dir, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, os.path.join(args.dir, name))

    refused = {a.lower() for a in args.refuse}

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address.lower() in refused:
                return "550 5.1.1 <%s>: Recipient address rejected" % address
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            tls = server.transport.get_extra_info("ssl_object") is not None
            counter[0] += 1
            name = "mail-%d" % counter[0]
            write(name + ".eml", envelope.original_content)
            env = "from\t%s\n" % envelope.mail_from
            env += "".join("rcpt\t%s\n" % r for r in envelope.rcpt_tos)
            env += "tls\t%d\n" % tls
            write(name + ".env", env.encode())
            return "250 Message accepted for delivery"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and args.user is not None
              and auth_data.login == args.user.encode() and auth_data.password == args.password.encode())
        login = auth_data.login.decode(errors="replace") if isinstance(auth_data, LoginPassword) else ""
        with open(os.path.join(args.dir, "logins.txt"), "a") as f:
            f.write("%s\t%d\t%s\n" % (mechanism, ok, login))
        return AuthResult(success=ok, handled=False)

    context = None
    if args.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    warnings.simplefilter("ignore")

    def factory():
        return SMTP(Handler(), hostname="mailtest.local",
                    tls_context=context if args.tls == "starttls" else None,
                    require_starttls=args.tls == "starttls",
                    authenticator=authenticator, auth_required=args.user is not None,
                    auth_require_tls=False, timeout=30)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=0, ssl=context if args.tls == "implicit" else None))
    port = server.sockets[0].getsockname()[1]
    write("port", str(port).encode())
    loop.run_forever()


if __name__ == "__main__":
    main()
