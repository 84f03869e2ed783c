"""A FogBugz server as its public XML API describes it: api.xml names the
script, every command is a query-string call answering XML (errors as
<error code=...>), and "new" takes a multipart POST with the case's fields
and File1... files."""
import email
import email.policy
import http.server
import threading
import urllib.parse

USER, PASSWORD = "dev@example.org", "fb secret"
cases, calls = [], []


def xml(body):
    return ('<?xml version="1.0" encoding="UTF-8"?><response>' + body + "</response>").encode()


LISTS = {
    "listProjects": "<projects><project><ixProject>1</ixProject><sProject><![CDATA[Vontrell]]></sProject></project>"
                    "<project><ixProject>2</ixProject><sProject><![CDATA[Inbox]]></sProject></project></projects>",
    "listAreas": "<areas><area><sArea><![CDATA[Core]]></sArea><sProject><![CDATA[Vontrell]]></sProject></area>"
                 "<area><sArea><![CDATA[Not Spam]]></sArea><sProject><![CDATA[Vontrell]]></sProject></area>"
                 "<area><sArea><![CDATA[Spam]]></sArea><sProject><![CDATA[Inbox]]></sProject></area></areas>",
    "listCategories": "<categories><category><sCategory><![CDATA[Bug]]></sCategory></category>"
                      "<category><sCategory><![CDATA[Feature]]></sCategory></category></categories>",
    "listPriorities": "<priorities><priority><sPriority>Must Fix</sPriority></priority></priorities>",
    "listPeople": "<people><person><sFullName><![CDATA[Jo Developer]]></sFullName></person></people>",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/fb/api.xml":
            return self.answer(xml("<version>8.8.55</version><minversion>8</minversion><url>api.asp?</url>"))
        q = dict(urllib.parse.parse_qsl(url.query))
        cmd = q.get("cmd")
        calls.append(cmd)
        if url.path != "/fb/api.asp":
            return self.answer(xml('<error code="0">Not found</error>'))
        if cmd == "logon":
            if q.get("email") == USER and q.get("password") == PASSWORD:
                return self.answer(xml("<token><![CDATA[tok42]]></token>"))
            return self.answer(xml('<error code="1"><![CDATA[Incorrect password or username]]></error>'))
        if q.get("token") != "tok42":
            return self.answer(xml('<error code="3"><![CDATA[Not logged in]]></error>'))
        if cmd in LISTS:
            return self.answer(xml(LISTS[cmd]))
        if cmd == "view":
            return self.answer(xml(f'<case ixBug="{q.get("ixBug")}" operations="edit"></case>'))
        if cmd == "logoff":
            return self.answer(xml(""))
        return self.answer(xml('<error code="2">Unknown command</error>'))

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        msg = email.message_from_bytes(f"Content-Type: {self.headers.get('Content-Type')}\r\n\r\n".encode() + body,
                                       policy=email.policy.default)
        fields, files = {}, {}
        for part in msg.iter_parts():
            disp = part.get("Content-Disposition")
            name = disp.params.get("name")
            if disp.params.get("filename") is not None:
                files[name] = (part.get_filename(), part.get_payload(decode=True))
            else:
                fields[name] = part.get_payload(decode=True).decode("latin-1")
        if fields.get("cmd") != "new" or fields.get("token") != "tok42":
            return self.answer(xml('<error code="3">Not logged in</error>'))
        cases.append((fields, files))
        if fields.get("sTitle", "").startswith("redirect"):
            # The case is filed; its answer is one redirect further.
            self.send_response(303)
            self.send_header("Location", f"/fb/api.asp?cmd=view&ixBug={len(cases) + 6}&token=tok42")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.answer(xml(f'<case ixBug="{len(cases) + 6}" operations="edit,assign"></case>'))


def start(port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
