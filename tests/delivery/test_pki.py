"""Certificates made at test time for the TLS servers of the delivery
checks: a CA, leaves signed by a CA or self-signed, and a server context."""
import os
import ssl
import subprocess


class TestPki:
    def __init__(self, folder):
        self.folder = folder

    def openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=self.folder)

    def make_ca(self, name):
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
                     f"{name}.pem", "-days", "2", "-subj", f"/CN=Faxor {name} test CA", "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def make_leaf(self, name, host, ca=None, usage="serverAuth"):
        """A certificate for host (for the extended key usage given), signed
        by ca (None: self-signed)."""
        if ca is None:
            self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
                         f"{name}.pem", "-days", "2", "-subj", f"/CN={host}", "-addext",
                         f"subjectAltName=DNS:{host}")
            return
        with open(os.path.join(self.folder, f"{name}.ext"), "w") as f:
            f.write(f"subjectAltName=DNS:{host}\nextendedKeyUsage={usage}\nbasicConstraints=CA:FALSE\n")
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                     "-subj", f"/CN={host}")
        self.openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                     "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")

    def der(self, name):
        """The certificate in DER form (for the prefix's store): its path."""
        self.openssl("x509", "-in", f"{name}.pem", "-outform", "DER", "-out", f"{name}.der")
        return os.path.join(self.folder, f"{name}.der")

    def context(self, name):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.folder, f"{name}.pem"), os.path.join(self.folder, f"{name}.key"))
        return ctx
