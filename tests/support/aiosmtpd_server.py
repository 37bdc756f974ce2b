"""An aiosmtpd server for one test message, run by Debian's /usr/bin/python3.

Listens on 127.0.0.1 only, on an ephemeral port that it prints as
"PORT <n>" on standard output, with implicit TLS ("ssl") or STARTTLS
("starttls", required before AUTH and MAIL) and AUTH PLAIN/LOGIN against
one user. The first message it accepts is written as JSON to --out once
that client has gone, with whether the client ended its TLS session with a
close alert; the server stops then, or after --lifetime seconds.
"""

import argparse
import asyncio
import base64
import json
import logging
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["ssl", "starttls"], required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--lifetime", type=float, default=30)
    args = ap.parse_args()
    # Its notes on the settings chosen here are not test output.
    logging.getLogger("mail.log").setLevel(logging.ERROR)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    loop = asyncio.new_event_loop()
    state = {"done": False, "logins": []}

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        state["logins"].append({"mechanism": mechanism, "ok": ok})
        return AuthResult(success=ok)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            record = {
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "content": base64.b64encode(envelope.original_content).decode(),
                "tls": args.mode == "ssl" or session.ssl is not None,
                "authenticated": bool(session.authenticated),
                "logins": state["logins"],
            }
            state["record"] = record
            state["done"] = True
            return "250 2.0.0 Message accepted"

    class OneMessage(SMTP):
        def connection_made(self, transport):
            # The TLS layer of implicit TLS (STARTTLS keeps its own); the
            # transport lets go of it once closed.
            if getattr(self, "_implicit_tls", None) is None:
                self._implicit_tls = getattr(transport, "_ssl_protocol", None)
            super().connection_made(transport)

        def eof_received(self):
            # The end of the TLS stream: the client's close alert when it
            # comes before the end of the TCP stream under it.
            tls = self._tls_protocol or self._implicit_tls
            state["close_notify"] = tls is not None and not tls._eof_received
            return super().eof_received()

        def connection_lost(self, exc):
            super().connection_lost(exc)
            if state["done"]:
                state["record"]["close_notify"] = state.get("close_notify", False)
                with open(args.out, "w") as f:
                    json.dump(state["record"], f)
                loop.call_soon(loop.stop)

    def factory():
        if args.mode == "ssl":
            return OneMessage(Handler(), hostname="smtp.test", enable_SMTPUTF8=True,
                              authenticator=authenticator, auth_require_tls=False,
                              auth_required=True, loop=loop)
        return OneMessage(Handler(), hostname="smtp.test", enable_SMTPUTF8=True,
                          tls_context=ctx, require_starttls=True, authenticator=authenticator,
                          auth_required=True, loop=loop)

    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=0, ssl=ctx if args.mode == "ssl" else None))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.call_later(args.lifetime, loop.stop)
    loop.run_forever()
    server.close()
    return 0 if state["done"] else 1


if __name__ == "__main__":
    sys.exit(main())
