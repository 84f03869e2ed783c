"""A mail server stand-in that answers every command only after a delay.

slow_session(delay, host, new_log) gives an asyncio connection handler: each
connection gets the log new_log() returns (a dict with lists "commands" and
"mails"), every reply waits delay seconds, a mail's body is kept whole.
"""
import asyncio


def slow_session(delay, host, new_log):
    async def session(reader, writer):
        log = new_log()

        async def reply(text):
            await asyncio.sleep(delay)
            writer.write(text.encode("ascii") + b"\r\n")
            await writer.drain()

        await reply("220 %s ESMTP" % host)
        body = None
        while True:
            line = await reader.readline()
            if not line:
                break
            if body is not None:
                if line == b".\r\n":
                    log["mails"].append(bytes(body))
                    body = None
                    await reply("250 OK")
                else:
                    body += line
                continue
            verb = line.decode("ascii", "replace").strip().split(" ")[0].split(":")[0].upper()
            log["commands"].append(verb)
            if verb in ("EHLO", "HELO"):
                await reply("250 " + host)
            elif verb in ("MAIL", "RCPT", "RSET"):
                await reply("250 OK")
            elif verb == "DATA":
                body = bytearray()
                await reply("354 go on")
            elif verb == "QUIT":
                await reply("221 bye")
                break
            else:
                await reply("502 not here")
        writer.close()

    return session
