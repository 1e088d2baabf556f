"""Test certificate authority shared by every simulated Mac on this machine.

The authority is made once and cached. Parallel first runs race to create it:
each builds a candidate in a private directory and renames it into place; the
loser throws its candidate away and uses the winner's.
"""

import ipaddress
import os
import shutil
import subprocess
import tempfile

OPENSSL = "/usr/bin/openssl"


def cache_root():
    if os.environ.get("SIM_CACHE_DIR"):
        return os.environ["SIM_CACHE_DIR"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(
        os.path.expanduser("~"), ".cache")
    return os.path.join(base, "norvale-sim")


def _run(args, cwd=None):
    res = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    if res.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), res.stdout))


def ensure_ca():
    """Returns the directory holding ca.pem and ca.key, creating it if needed."""
    root = cache_root()
    final = os.path.join(root, "ca")
    if os.path.isfile(os.path.join(final, "ca.pem")):
        return final
    os.makedirs(root, exist_ok=True)
    cand = tempfile.mkdtemp(prefix=".ca-", dir=root)
    try:
        _run([OPENSSL, "req", "-x509", "-newkey", "ec",
              "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
              "-subj", "/O=Norvale test/CN=Norvale simulated Mac test CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], cwd=cand)
        os.chmod(os.path.join(cand, "ca.key"), 0o600)
        os.chmod(cand, 0o755)
        try:
            os.rename(cand, final)
            cand = None
        except OSError:
            # Another run won the race; its authority is as good as ours.
            pass
    finally:
        if cand:
            shutil.rmtree(cand, ignore_errors=True)
    return final


def make_cert(outdir, names, ca_dir=None):
    """Writes outdir/cert.pem and outdir/key.pem for the given DNS names and IPs."""
    if not names:
        raise ValueError("at least one host name or address is needed")
    ca_dir = ca_dir or ensure_ca()
    os.makedirs(outdir, exist_ok=True)
    sans = []
    for n in names:
        try:
            sans.append("IP:" + str(ipaddress.ip_address(n)))
        except ValueError:
            sans.append("DNS:" + n)
    work = tempfile.mkdtemp(prefix=".mkcert-", dir=outdir)
    try:
        ext = os.path.join(work, "ext.cnf")
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth,clientAuth\n"
                    "subjectAltName=%s\n" % ",".join(sans))
        _run([OPENSSL, "req", "-new", "-newkey", "ec",
              "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", "key.pem", "-out", "req.csr",
              "-subj", "/CN=" + names[0]], cwd=work)
        _run([OPENSSL, "x509", "-req", "-in", "req.csr",
              "-CA", os.path.join(ca_dir, "ca.pem"),
              "-CAkey", os.path.join(ca_dir, "ca.key"),
              "-set_serial",
              str(int.from_bytes(os.urandom(8), "big")),
              "-days", "825", "-extfile", ext, "-out", "cert.pem"], cwd=work)
        os.chmod(os.path.join(work, "key.pem"), 0o600)
        os.replace(os.path.join(work, "cert.pem"), os.path.join(outdir, "cert.pem"))
        os.replace(os.path.join(work, "key.pem"), os.path.join(outdir, "key.pem"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return os.path.join(outdir, "cert.pem"), os.path.join(outdir, "key.pem")
