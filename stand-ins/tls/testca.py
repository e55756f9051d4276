"""A certificate authority made at test time with the openssl tool, and a server certificate
signed by it for the names a stand-in answers for. Keys live only in the folder given, which
tests create in a temporary place and remove afterwards; no key is ever committed."""

import ipaddress
import os
import subprocess
from pathlib import Path

OPENSSL = "/usr/bin/openssl"
# Short-lived on purpose: the files exist for one test run.
DAYS = "2"


def _run(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _new_key(path: Path, cwd):
    _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", str(path), cwd=cwd)
    os.chmod(path, 0o600)


def make_test_ca(directory, names=("localhost",), ips=("127.0.0.1",), common_name="Quillmar test CA"):
    """Writes ca.pem, ca.key, server.pem and server.key into directory (created 0700 when missing)
    and returns the paths as a dict. The server certificate names every DNS name and IP address
    given as a subject alternative name."""
    folder = Path(directory)
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    names = list(names)
    ips = [str(ipaddress.ip_address(ip)) for ip in ips]
    if not names and not ips:
        raise ValueError("a server certificate needs at least one name or address")

    ca_key, ca_pem = folder / "ca.key", folder / "ca.pem"
    server_key, server_csr, server_pem = folder / "server.key", folder / "server.csr", folder / "server.pem"
    extensions = folder / "server.ext"

    _new_key(ca_key, folder)
    _run("req", "-x509", "-new", "-key", str(ca_key), "-out", str(ca_pem), "-days", DAYS, "-sha256",
         "-subj", f"/CN={common_name}",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)

    _new_key(server_key, folder)
    _run("req", "-new", "-key", str(server_key), "-out", str(server_csr),
         "-subj", f"/CN={(names or ips)[0]}", cwd=folder)
    alt_names = [f"DNS:{name}" for name in names] + [f"IP:{ip}" for ip in ips]
    extensions.write_text(
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n"
        f"subjectAltName={','.join(alt_names)}\n")
    serial = "0x" + os.urandom(8).hex()
    _run("x509", "-req", "-in", str(server_csr), "-CA", str(ca_pem), "-CAkey", str(ca_key),
         "-set_serial", serial, "-days", DAYS, "-sha256", "-extfile", str(extensions),
         "-out", str(server_pem), cwd=folder)
    server_csr.unlink()
    extensions.unlink()
    return {"ca": ca_pem, "ca_key": ca_key, "cert": server_pem, "key": server_key}
