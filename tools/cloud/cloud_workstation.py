"""The local cloud's workstation and outside client: what they see of the
machine (their own mount namespaces: the world's hosts file, resolver and CA bundle,
and on the workstation its own /etc/wireguard, /etc/sudoers.d, /opt, /run,
/usr/local, /var, /tmp and service manager stand-in), the workstation's
desktop user and AWS profiles, and the small HTTP service the tunnel
publishes.
"""
import asyncio
import os
import shutil

from cloud_balancer import SYSTEM_BUNDLE
from cloud_network import TOOLS, listener_in

# The workstation's ordinary user and the secret of its AWS profile (a test
# looks for the secret where it must never appear).
DESKTOP_USER = "dev"
DESKTOP_SECRET = "fake/secret/of/the/desktop/user/4n8Q"

# The service's sized answers (GET /bytes/N), at most 1 GiB: byte i of an
# answer is i mod 251 (a prime period, so that a lost, doubled or shifted
# piece shows), written a block of whole periods at a time.
MAX_ANSWER = 1 << 30
ANSWER_BLOCK = bytes(range(251)) * 4177


class Workstation:
    def __init__(self, world):
        self.world = world
        self.dir = world.dir
        self.prefix = world.prefix

    def build(self):
        """The client's and the workstation's mount namespaces (DIR/hosts,
        DIR/resolv.conf and DIR/ca-bundle.crt must be there already), the desktop user and
        root's AWS profile; returns the desktop user's uid."""
        p = self.prefix
        mount_ns = self.world.network.mount_ns
        # The resolver file may be a link into /run, which the workstation has
        # its own of: the link's target is made there when missing.
        binds = ('mount --bind "$1/hosts" /etc/hosts\n'
                 'mount --bind "$1/ca-bundle.crt" ' + SYSTEM_BUNDLE + '\n'
                 'resolv=$(readlink -f /etc/resolv.conf)\n'
                 'mkdir -p "$(dirname "$resolv")"\n'
                 '[ -e "$resolv" ] || : > "$resolv"\n'
                 'mount --bind "$1/resolv.conf" "$resolv"\n')
        mount_ns(f"{p}-cl", binds)
        ws = os.path.join(self.dir, "ws")
        for sub in ("usr-local", "usr-local.work", "var", "var.work", "home", "users", "tmp"):
            os.makedirs(os.path.join(ws, sub), exist_ok=True)
        os.chmod(os.path.join(ws, "tmp"), 0o1777)
        uid = self.desktop_user(ws)
        # The workstation's own, empty directories first: one the machine
        # lacks is made over a cover of its parent, which would hide binds
        # made before it.
        mount_ns(f"{p}-ws", '''
fresh="$(dirname "$3")/../harness/fresh-dir"
"$fresh" /run
"$fresh" -m 0700 /etc/wireguard
"$fresh" -m 0750 /etc/sudoers.d
"$fresh" /opt
# Its own unit directory and service manager (the machine runs no systemd).
"$fresh" /etc/systemd/system
mkdir -m 0700 /run/wireguard
''' + binds + '''
mount --bind "$1/ws/passwd" /etc/passwd
mount --bind "$1/ws/group" /etc/group
mount --bind "$1/ws/shadow" /etc/shadow
mount --bind "$1/ws/users" /home
[ ! -e /usr/bin/systemctl ] || mount --bind "$3" /usr/bin/systemctl
# The fake AWS's address reaches what the service manager starts and what
# sudo runs, as the real endpoints would reach them without any setting.
mkdir -p /run/fake-systemd
grep '^AWS_ENDPOINT_URL=' "$1/env" > /run/fake-systemd/environment
printf 'Defaults env_keep += "AWS_ENDPOINT_URL"\n' > /etc/sudoers.d/aws-endpoint
chmod 0440 /etc/sudoers.d/aws-endpoint
mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$1/ws/usr-local,workdir=$1/ws/usr-local.work" /usr/local
mount -t overlay overlay -o "lowerdir=/var,upperdir=$1/ws/var,workdir=$1/ws/var.work" /var
mount --bind "$1/ws/home" /root
chmod 0700 /root
mkdir -p /root/.aws
printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\\n' "$2" > /etc/sudoers.d/desktop-admin
chmod 0440 /etc/sudoers.d/desktop-admin
# Its own /tmp, through which the world's directory, this repository and
# what the caller shares (FAKE_CLOUD_SHARE, colon-separated) stay in view
# where they live under the machine's /tmp.
mkdir /run/machine-tmp
mount --bind /tmp /run/machine-tmp
mount --bind "$1/ws/tmp" /tmp
shift 3
for shared in "$@"; do
  case "$shared" in
    /tmp/?*) rel=${shared#/tmp/}
             [ -e "/run/machine-tmp/$rel" ] || continue
             if [ -d "/run/machine-tmp/$rel" ]; then mkdir -p "/tmp/$rel"
             else mkdir -p "$(dirname "/tmp/$rel")"; : > "/tmp/$rel"; fi
             mount --bind "/run/machine-tmp/$rel" "/tmp/$rel" ;;
  esac
done
umount /run/machine-tmp
rmdir /run/machine-tmp
''', DESKTOP_USER, os.path.join(TOOLS, "fake-cloud-systemctl"), *self.shared_paths())
        with open(os.path.join(ws, "home", ".aws", "config"), "w") as f:
            f.write(f"[default]\nregion = {self.world.region}\n")
        with open(os.path.join(ws, "home", ".aws", "credentials"), "w") as f:
            f.write("[default]\naws_access_key_id = AKIAFAKECLOUDWORKST1\n"
                    "aws_secret_access_key = fake/secret/for/the/workstation\n")
        os.chmod(os.path.join(ws, "home", ".aws", "credentials"), 0o600)
        return uid

    def shared_paths(self):
        """What the workstation must see of the machine's /tmp: the world's
        directory, this repository and FAKE_CLOUD_SHARE's paths."""
        repo = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
        extra = [p for p in os.environ.get("FAKE_CLOUD_SHARE", "").split(":") if p]
        return [os.path.realpath(p) for p in [self.dir, repo] + extra]

    def desktop_user(self, ws):
        """The workstation's ordinary user, as on a desktop: an account of the
        workstation's own passwd, group and shadow files (copies of the
        machine's, bound over them in its mount namespace only), a home under
        DIR/ws/users with an AWS profile "default", and sudo rights as a
        desktop's administrator has them once the password is given (NOPASSWD,
        in /etc/sudoers.d/desktop-admin, which a test may remove)."""
        def entries(path):
            with open(path) as f:
                return [line for line in f.read().splitlines() if line and line.split(":")[0] != DESKTOP_USER]
        passwd, group, shadow = entries("/etc/passwd"), entries("/etc/group"), entries("/etc/shadow")
        taken = {int(line.split(":")[2]) for line in passwd + group if line.split(":")[2].isdigit()}
        # A uid of this world's own (from the process id, as the world's
        # prefix is): worlds run side by side in one process namespace, and
        # a user's pkill or pgrep in one must not reach another's programs.
        start = 10000 + os.getpid() % 40000
        uid = next(n for n in list(range(start, 50000)) + list(range(10000, start)) if n not in taken)
        home = os.path.join(ws, "users", DESKTOP_USER)
        for path, lines in ((os.path.join(ws, "passwd"), passwd + [f"{DESKTOP_USER}:x:{uid}:{uid}:Desktop user:/home/{DESKTOP_USER}:/bin/bash"]),
                            (os.path.join(ws, "group"), group + [f"{DESKTOP_USER}:x:{uid}:"]),
                            (os.path.join(ws, "shadow"), shadow + [f"{DESKTOP_USER}:*:20000:0:99999:7:::"])):
            with open(path, "w") as f:
                f.write("\n".join(lines) + "\n")
        shutil.copystat("/etc/shadow", os.path.join(ws, "shadow"))
        st = os.stat("/etc/shadow")
        os.chown(os.path.join(ws, "shadow"), st.st_uid, st.st_gid)
        os.makedirs(os.path.join(home, ".aws"), exist_ok=True)
        with open(os.path.join(home, ".aws", "config"), "w") as f:
            f.write(f"[default]\nregion = {self.world.region}\n")
        with open(os.path.join(home, ".aws", "credentials"), "w") as f:
            f.write(f"[default]\naws_access_key_id = AKIAFAKECLOUDDESKTOP\naws_secret_access_key = {DESKTOP_SECRET}\n")
        os.chmod(os.path.join(home, ".aws", "credentials"), 0o600)
        for d, _, files in os.walk(home):
            for name in [d] + [os.path.join(d, f) for f in files]:
                os.chown(name, uid, uid)
        os.chmod(home, 0o750)
        return uid

    async def service(self, port=3000):
        """A small HTTP service on the workstation: 200 for every GET, each
        request's source address and port appended to DIR/ws/service.log.
        GET /bytes/N answers N bytes (at most MAX_ANSWER), for the sizes a
        path must carry whole. A connection stays open for the next request
        (HTTP/1.1) unless the request says "Connection: close".
        DIR/ws/status, when it exists, holds "STATUS" (answer that status to
        every request) or "STATUS HOST" (only to requests for that Host, as a
        service with a virtual host for the public name would)."""
        sock = listener_in(f"{self.prefix}-ws", "0.0.0.0", port)
        log = open(os.path.join(self.dir, "ws", "service.log"), "a", buffering=1)
        override = os.path.join(self.dir, "ws", "status")

        def status_for(host):
            try:
                with open(override) as f:
                    words = f.read().split()
            except OSError:
                return 200
            if words and words[0].isdigit() and (len(words) == 1 or words[1] == host):
                return int(words[0])
            return 200

        async def answer(writer, status, size, keep):
            head = (f"HTTP/1.1 {status} {'OK' if status == 200 else 'Not OK'}\r\n"
                    f"Content-Type: {'application/octet-stream' if size is not None else 'text/plain'}\r\n")
            if status != 200:
                body = f"status {status}\n".encode()
            elif size is None:
                body = b"hello from the workstation\n"
            else:
                body = None
            length = len(body) if body is not None else size
            head = (f"{head}Content-Length: {length}\r\n"
                    f"Connection: {'keep-alive' if keep else 'close'}\r\n\r\n").encode()
            # The head goes out with the body's first piece: written apart, a
            # small answer would wait on the client's delayed acknowledgement.
            if body is not None:
                writer.write(head + body)
            else:
                left = size
                while True:
                    piece = ANSWER_BLOCK[:min(left, len(ANSWER_BLOCK))]
                    writer.write(head + piece)
                    head, left = b"", left - len(piece)
                    await writer.drain()
                    if left == 0:
                        break
            await writer.drain()

        async def handle(reader, writer):
            try:
                while line := (await reader.readline()).decode("latin-1").strip():
                    host, close = "", not line.endswith("HTTP/1.1")
                    while (header := await reader.readline()) not in (b"\r\n", b"\n", b""):
                        name, _, value = header.decode("latin-1").partition(":")
                        if name.strip().lower() == "host":
                            host = value.strip()
                        elif name.strip().lower() == "connection" and value.strip().lower() == "close":
                            close = True
                    peer = writer.get_extra_info("peername")
                    log.write(f"{peer[0]} {line} (port {port})\n")
                    words = line.split()
                    path = words[1] if len(words) > 1 else "/"
                    size = None
                    if path.startswith("/bytes/") and path[7:].isdigit() and int(path[7:]) <= MAX_ANSWER:
                        size = int(path[7:])
                    await answer(writer, status_for(host), size, not close)
                    if close:
                        break
            except (ConnectionError, asyncio.IncompleteReadError):
                pass
            finally:
                writer.close()
        return await asyncio.start_server(handle, sock=sock)
