#!/usr/bin/python3
"""A mail server for the alert channel tests, on aiosmtpd.

    smtp_server.py DIR [--user USER --password PASSWORD] [--no-tls | --mute]

Makes a throwaway self-signed certificate for 127.0.0.1 and localhost in
DIR/cert.pem (the client's CA file), listens on a free loopback port and
writes it to DIR/port once it listens. STARTTLS is offered and required
before AUTH (PLAIN or LOGIN, against USER and PASSWORD) and before MAIL;
with --user, a login is required before MAIL too. --no-tls offers neither
STARTTLS nor AUTH: a plain relay. Each message is saved to DIR/mail/N.eml as
received, with its envelope in DIR/mail/N.json ({"from", "to", "tls",
"user"}); the .json file is written last and each file appears whole.
Every login attempt adds a line "ok USER" or "refused USER" to DIR/logins.
--mute takes connections and never says a word, adding a line "connected"
to DIR/connections for each.
Runs until SIGTERM.
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import ssl
import logging
import subprocess

from aiosmtpd.smtp import SMTP, AuthResult

# aiosmtpd itself still sets the attribute it deprecates, and says so on every login.
logging.getLogger("mail.log").addFilter(
    lambda record: "login_data is deprecated" not in record.getMessage())


def write_whole(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def make_certificate(dir):
    cert, key = os.path.join(dir, "cert.pem"), os.path.join(dir, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


class Mailbox:
    def __init__(self, dir):
        self.dir = os.path.join(dir, "mail")
        os.makedirs(self.dir, exist_ok=True)
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.dir, str(self.count))
        write_whole(base + ".eml", envelope.original_content)
        meta = {"from": envelope.mail_from, "to": envelope.rcpt_tos,
                "tls": session.ssl is not None,
                "user": session.auth_data.login.decode() if session.auth_data else ""}
        write_whole(base + ".json", json.dumps(meta).encode())
        return "250 2.0.0 Message accepted"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--no-tls", action="store_true")
    p.add_argument("--mute", action="store_true")
    a = p.parse_args()

    logins = open(os.path.join(a.dir, "logins"), "a", buffering=1)

    def authenticator(server, session, envelope, mechanism, auth_data):
        user = auth_data.login.decode(errors="replace")
        ok = bool(a.user) and user == a.user and auth_data.password.decode(errors="replace") == a.password
        logins.write(("ok " if ok else "refused ") + user + "\n")
        # handled=False: the server answers a refusal with 535 itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    mailbox = Mailbox(a.dir)
    options = {"hostname": "localhost"}
    if not a.no_tls:
        options.update(tls_context=make_certificate(a.dir), require_starttls=True,
                       authenticator=authenticator, auth_require_tls=True,
                       auth_required=bool(a.user))

    async def serve():
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        if a.mute:
            connections = open(os.path.join(a.dir, "connections"), "a", buffering=1)
            held = []

            async def hold(reader, writer):
                held.append(writer)
                connections.write("connected\n")
                await reader.read()

            server = await asyncio.start_server(hold, sock=sock)
        else:
            server = await loop.create_server(lambda: SMTP(mailbox, **options), sock=sock)
        write_whole(os.path.join(a.dir, "port"), str(sock.getsockname()[1]).encode())
        stop = loop.create_future()
        loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
        await stop
        server.close()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
