"""A private Postfix and tarvo milters for end-to-end tests and the milter benchmark.

`ensure_postfix()` installs Postfix from Debian when it is missing (`tools/setup.sh mail`,
"No configuration", so the system's /etc/postfix gets no main.cf and no system instance starts)
and returns a reason to skip when that cannot be done. `PrivatePostfix` runs an instance of
its own: config_directory, queue_directory and data_directory under a fresh folder, smtpd
bound to 127.0.0.1 on free ports (one listener per milter the caller names, each listener's
smtpd_milters pointing at it, milter_default_action = accept), delivery by virtual(8) into
one Maildir, its log in a file. It never touches /etc/postfix or port 25, and `stop()` waits
until the master and its children are gone.
"""
import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
POSTFIX = "/usr/sbin/postfix"
SETUP = REPO / "tools" / "setup.sh"
DOMAIN = "test.invalid"
# What Postfix adds to a message on its way into the Maildir; the milter sees none of it.
DELIVERY_FIELDS = (b"return-path", b"x-original-to", b"delivered-to")


def ensure_postfix():
    """None when Postfix is there (installing it if need be), else the reason it is not."""
    if not os.path.exists(POSTFIX):
        if os.geteuid() != 0 or shutil.which("apt-get") is None:
            return "Postfix is not installed and cannot be (needs root and apt-get)"
        result = subprocess.run(["bash", str(SETUP), "mail"], capture_output=True, text=True)
        if result.returncode != 0 or not os.path.exists(POSTFIX):
            return f"installing Postfix failed: {result.stderr.strip()[-500:]}"
    if os.geteuid() != 0:
        return "a private Postfix instance needs root"
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        return "the postfix user does not exist"
    return None


_handed_out = set()


def free_port():
    """A port nothing listens on, and none handed out before by this process: the kernel gives
    a released port again soon (about one set of eleven in a hundred held a repeat), and a milter
    given its Postfix's SMTP port failed to listen while the probe of the port still answered."""
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port


def wait_for_port(port, timeout=30.0):
    """Wait until 127.0.0.1:port accepts."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {port} after {timeout} s")


MASTER_SERVICES = """\
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
smtp      unix  - - n - - smtp
relay     unix  - - n - - smtp
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
virtual   unix  - n n - - virtual
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""


class PrivatePostfix:
    """listeners: {name: milter port, Unix socket path or None}; smtp_ports[name] is the SMTP
    port whose smtpd_milters points there."""

    def __init__(self, listeners):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-postfix-"))
        self.root.chmod(0o755)  # the delivery agent runs as postfix and walks down to mail/
        self.config = self.root / "etc"
        self.queue = self.root / "queue"
        self.maildir = self.root / "mail" / "box"
        self.log = self.root / "maillog"
        self.smtp_ports = {name: free_port() for name in listeners}
        self.milter_ports = dict(listeners)
        self.master_pid = None

    def write_config(self):
        user = pwd.getpwnam("postfix")
        for folder in (self.config, self.queue, self.root / "data", self.root / "mail"):
            folder.mkdir(parents=True, exist_ok=True)
        for folder in (self.root / "data", self.root / "mail"):
            os.chown(folder, user.pw_uid, user.pw_gid)
        (self.config / "main.cf").write_text(f"""\
compatibility_level = 3.6
queue_directory = {self.queue}
data_directory = {self.root / "data"}
mail_owner = postfix
setgid_group = postdrop
myhostname = tarvo-test.localdomain
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_recipient_restrictions = permit_mynetworks, reject
alias_maps =
alias_database =
local_recipient_maps =
virtual_mailbox_domains = {DOMAIN}
virtual_mailbox_base = {self.root / "mail"}
virtual_mailbox_maps = static:box/
virtual_uid_maps = static:{user.pw_uid}
virtual_gid_maps = static:{user.pw_gid}
virtual_minimum_uid = 1
maillog_file_prefixes = {self.root}
maillog_file = {self.log}
message_size_limit = 50000000
in_flow_delay = 0
milter_default_action = accept
milter_protocol = 6
biff = no
""")
        listeners = []
        for name, port in self.smtp_ports.items():
            milter = self.milter_ports[name]
            address = f"unix:{milter}" if isinstance(milter, str) else f"inet:127.0.0.1:{milter}"
            option = f" -o smtpd_milters={address}" if milter else ""
            listeners.append(f"127.0.0.1:{port} inet n - n - - smtpd{option}\n")
        (self.config / "master.cf").write_text("".join(listeners) + MASTER_SERVICES)

    def postfix(self, *command, check=True):
        return subprocess.run([POSTFIX, "-c", str(self.config), *command],
                              capture_output=True, text=True, check=check)

    def start(self):
        self.write_config()
        self.postfix("post-install", "create-missing")
        self.postfix("start")
        pid_file = self.queue / "pid" / "master.pid"
        deadline = time.monotonic() + 30
        while not pid_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.master_pid = int(pid_file.read_text().split()[0])
        for port in self.smtp_ports.values():
            wait_for_port(port)
        return self

    def stop(self):
        """Stop the master (its children go with it) and wait until it is gone."""
        if self.master_pid is None:
            return
        self.postfix("stop", check=False)
        if not wait_gone(self.master_pid, 20):
            self.postfix("abort", check=False)
            if not wait_gone(self.master_pid, 5):
                os.kill(self.master_pid, signal.SIGKILL)
                wait_gone(self.master_pid, 5)
        self.master_pid = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def delivered(self):
        folder = self.maildir / "new"
        return sorted(folder.iterdir()) if folder.is_dir() else []

    def wait_delivered(self, count, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.delivered()
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise TimeoutError(f"{len(self.delivered())} of {count} messages delivered; log:\n"
                           + self.log.read_text()[-3000:])

    def clear_maildir(self):
        for path in self.delivered():
            path.unlink()

    def held(self):
        """Queue ids in the hold queue (quarantined by a milter)."""
        hold = self.queue / "hold"
        return sorted(path.name for path in hold.iterdir()) if hold.is_dir() else []


def wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def postfix_group_umask():
    os.setgid(pwd.getpwnam("postfix").pw_gid)
    os.umask(0o007)


def milter_environment():
    import tarvo
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(REPO / "python"), str(pathlib.Path(tarvo.__file__).parent),
         env.get("PYTHONPATH", "")])
    return env


class MilterProcess:
    """`tarvo milter` on 127.0.0.1:port or a Unix socket (port a path), its log in a file.
    A socket is made with umask 007 and the postfix group, as an administrator would."""

    def __init__(self, port, *args, log_path):
        self.port = port
        self.log_path = pathlib.Path(log_path)
        self.log_file = open(self.log_path, "wb")
        unix = isinstance(port, str)
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tarvo_tools", "milter", "--listen",
             port if unix else f"127.0.0.1:{port}", *map(str, args)],
            stdout=self.log_file, stderr=subprocess.STDOUT, env=milter_environment(),
            preexec_fn=postfix_group_umask if unix else None)
        try:
            self.wait_listening(1)
        except Exception as error:
            self.stop()
            raise RuntimeError(f"the milter did not start ({error}):\n{self.log()}") from None

    def wait_listening(self, times, timeout=60.0):
        """Wait until the milter's workers have logged that they listen `times` times in all;
        its own word, not a probe of the port, which anything else listening there answers."""
        deadline = time.monotonic() + timeout
        while self.log().count("listening on ") < times:
            if self.process.poll() is not None:
                raise RuntimeError(f"exited with {self.process.returncode}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"not listening after {timeout} s")
            time.sleep(0.05)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log_file.close()


def split_fields(message):
    """(header fields as lists of lines, the rest from the empty line on)."""
    lines = message.splitlines(keepends=True)
    fields, index = [], 0
    while index < len(lines) and lines[index] not in (b"\n", b"\r\n"):
        if lines[index][:1] in (b" ", b"\t") and fields:
            fields[-1].append(lines[index])
        else:
            fields.append([lines[index]])
        index += 1
    return fields, b"".join(lines[index:])


def field_name(field):
    return field[0].split(b":", 1)[0].strip().lower()


def as_the_milter_saw(delivered, names=(b"x-spam-flag", b"x-spam-status")):
    """A delivered message without what Postfix added on delivery (Return-Path,
    X-Original-To and Delivered-To on top, then its own Received field) and without the fields
    the milter added."""
    fields, rest = split_fields(delivered)
    while fields and field_name(fields[0]) in DELIVERY_FIELDS:
        fields = fields[1:]
    if fields and field_name(fields[0]) == b"received" and b"(Postfix)" in b"".join(fields[0]):
        fields = fields[1:]
    fields = [field for field in fields if field_name(field) not in names]
    return b"".join(line for field in fields for line in field) + rest


def field_value(message, name):
    for field in split_fields(message)[0]:
        if field_name(field) == name.lower().encode():
            return b"".join(field).split(b":", 1)[1].strip().decode()
    return None
