"""A BugZilla server as its public XML-RPC API describes it, on Python's
xmlrpc.server: real XML-RPC encoding and faults, the login cookie, and
checks of the values a bug is created with (known product, component,
version, operating system; an alias without blanks or commas that is not a
number, no longer than the reported version allows (20 characters before
5.0, 40 since), and not in use by another bug). Bug.get finds bugs by id
or alias; Bug.add_comment adds to one."""
import threading
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

USER, PASSWORD = "tester@example.org", "bz p\u00e4ss"
PRODUCTS = [
    {"id": 1, "name": "Vontrell", "components": [{"id": 1, "name": "Core"}, {"id": 2, "name": "Delivery & Mail"}],
     "versions": [{"id": 1, "name": "1.0"}, {"id": 2, "name": "2.0"}]},
    {"id": 2, "name": "Other <tool>", "components": [{"id": 3, "name": "General"}], "versions": [{"id": 3, "name": "unspecified"}]},
]
FIELDS = {"priority": ["P1", "P2", "P3"], "bug_severity": ["critical", "normal"], "op_sys": ["Linux", "Windows", "Other"],
          "rep_platform": ["PC", "All"]}
VERSION = "4.4.13"
ALIAS_MAX = 20 if int(VERSION.split(".")[0]) < 5 else 40
state = threading.local()
bugs, attachments, calls, comments = [], [], [], []


def logged_in(params):
    if "Bugzilla_login" in params:
        if params.get("Bugzilla_login") != USER or params.get("Bugzilla_password") != PASSWORD:
            raise xmlrpc.client.Fault(300, "The username or password you entered is not valid.")
        state.set_cookie = True
        return True
    if not state.cookie_ok:
        raise xmlrpc.client.Fault(410, "You must log in before using this part of Bugzilla.")
    return True


def version(params=None):
    calls.append("Bugzilla.version")
    if params and "Bugzilla_login" in params:
        logged_in(params)
    return {"version": VERSION}


def enterable(params):
    calls.append("Product.get_enterable_products")
    logged_in(params)
    return {"ids": [p["id"] for p in PRODUCTS]}


def product_get(params):
    calls.append("Product.get")
    logged_in(params)
    return {"products": [p for p in PRODUCTS if p["id"] in params.get("ids", [])]}


def bug_fields(params):
    calls.append("Bug.fields")
    logged_in(params)
    return {"fields": [{"id": i, "name": n, "values": [{"name": v, "sort_key": k} for k, v in enumerate(vals)]}
                       for i, (n, vals) in enumerate(FIELDS.items())]}


def bug_create(params):
    calls.append("Bug.create")
    logged_in(params)
    product = next((p for p in PRODUCTS if p["name"] == params.get("product")), None)
    if product is None:
        raise xmlrpc.client.Fault(51, f"There is no product named '{params.get('product')}'.")
    if params.get("component") not in [c["name"] for c in product["components"]]:
        raise xmlrpc.client.Fault(51, "There is no component of that name.")
    if params.get("version") not in [v["name"] for v in product["versions"]]:
        raise xmlrpc.client.Fault(104, "There is no version of that name.")
    if params.get("op_sys") not in FIELDS["op_sys"]:
        raise xmlrpc.client.Fault(52, "Invalid op_sys.")
    alias = params.get("alias", "")
    if alias and ("," in alias or " " in alias or alias.isdigit()):
        raise xmlrpc.client.Fault(103, f"The alias you entered is not valid: {alias}")
    if len(alias) > ALIAS_MAX:
        raise xmlrpc.client.Fault(103, f"Bug aliases cannot be longer than {ALIAS_MAX} characters.")
    if alias and any(b.get("alias") == alias for b in bugs):
        raise xmlrpc.client.Fault(103, f"{alias} has already been taken as an alias by another bug.")
    bugs.append(dict(params))
    return {"id": len(bugs) + 100}


def find_bug(key):
    for i, b in enumerate(bugs):
        if str(key) in (str(i + 101), b.get("alias")):
            return i + 101, b
    raise xmlrpc.client.Fault(101, f"Bug #{key} does not exist.")


def bug_get(params):
    calls.append("Bug.get")
    logged_in(params)
    found = [find_bug(k) for k in params.get("ids", [])]
    return {"bugs": [{"id": i, "alias": b.get("alias", ""), "summary": b.get("summary", ""),
                      "flags": [{"id": 9, "name": "review"}]} for i, b in found], "faults": []}


def add_comment(params):
    calls.append("Bug.add_comment")
    logged_in(params)
    bug_id, _ = find_bug(params.get("id"))
    if not params.get("comment"):
        raise xmlrpc.client.Fault(113, "You must specify a comment.")
    comments.append((bug_id, params["comment"]))
    return {"id": 500 + len(comments)}


def add_attachment(params):
    calls.append("Bug.add_attachment")
    logged_in(params)
    data = params.get("data")
    attachments.append({"ids": params.get("ids"), "file_name": params.get("file_name"),
                        "content_type": params.get("content_type"), "data": data.data if data else b""})
    return {"ids": [len(attachments)]}


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/xmlrpc.cgi",)

    def log_message(self, *args):
        pass

    def do_POST(self):
        state.cookie_ok = "Bugzilla_logincookie=ok" in (self.headers.get("Cookie") or "")
        state.set_cookie = False
        super().do_POST()

    def end_headers(self):
        if getattr(state, "set_cookie", False):
            self.send_header("Set-Cookie", "Bugzilla_logincookie=ok; path=/")
        super().end_headers()


def start(port):
    server = SimpleXMLRPCServer(("127.0.0.1", port), requestHandler=Handler, logRequests=False, allow_none=True)
    for name, fn in (("Bugzilla.version", version), ("Product.get_enterable_products", enterable),
                     ("Product.get", product_get), ("Bug.fields", bug_fields), ("Bug.create", bug_create),
                     ("Bug.get", bug_get), ("Bug.add_comment", add_comment), ("Bug.add_attachment", add_attachment)):
        server.register_function(fn, name)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
