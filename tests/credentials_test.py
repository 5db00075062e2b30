#!/usr/bin/env python3
"""The credential chain, case by case against the AWS tools' own (botocore on
this machine), and a credential_process that goes when the program is stopped.

Usage: credentials_test.py PROBE FERROWICK

PROBE prints what our chain resolves for its environment (tests/credentials_probe.cpp);
botocore is asked the same in this process. Both must find the same
credentials (method, access key id, session token or not, region; for a role,
the role and what it is assumed with) or both must fail. Each case also states
what it expects, so that the two cannot agree on a setup mistake, and for a
failure the words our error must hold. Nothing here reaches the network:
roles and IAM Identity Center sessions are compared as configured, not assumed.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import botocore.session

ROLE = "arn:aws:iam::123456789012:role/R"
ROLE2 = "arn:aws:iam::123456789012:role/R2"
ENV_KEYS = {"AWS_ACCESS_KEY_ID": "AKENV", "AWS_SECRET_ACCESS_KEY": "env-secret"}
PROCESS = '#!/bin/sh\necho \'{"Version": 1, "AccessKeyId": "AKPROC", "SecretAccessKey": "s", "Expiration": "2999-01-01T00:00:00Z"}\'\n'
FAILING = "#!/bin/sh\necho 'no session' >&2\nexit 1\n"

# name, environment, --profile, config file, credentials file, scripts (name: text),
# and what it yields: "METHOD KEY [token]", "assume-role ROLE <- ...", "sso", or "fails: OUR WORDS".
CASES = [
    dict(name="env keys beside a [default] holding only a region",
         env=ENV_KEYS, config="[default]\nregion = eu-west-1\n",
         want="env AKENV"),
    dict(name="env keys win over [default] keys when no profile is named",
         env=ENV_KEYS, credentials="[default]\naws_access_key_id = AKDEF\naws_secret_access_key = d\n",
         want="env AKENV"),
    dict(name="env session token travels with the keys",
         env=dict(ENV_KEYS, AWS_SESSION_TOKEN="tok"), want="env AKENV token"),
    dict(name="AWS_PROFILE picks the profile and its region",
         env={"AWS_PROFILE": "dev"}, config="[profile dev]\nregion = eu-central-1\n[default]\nregion = us-west-2\n",
         credentials="[default]\naws_access_key_id = AKDEF\naws_secret_access_key = d\n"
                     "[dev]\naws_access_key_id = AKDEV\naws_secret_access_key = s\n",
         want="shared-credentials-file AKDEV"),
    dict(name="env keys come before the profile AWS_PROFILE names, whose region stays",
         env=dict(ENV_KEYS, AWS_PROFILE="dev"), config="[profile dev]\nregion = eu-central-1\n",
         credentials="[dev]\naws_access_key_id = AKDEV\naws_secret_access_key = s\n",
         want="env AKENV"),
    dict(name="AWS_DEFAULT_PROFILE before AWS_PROFILE",
         env={"AWS_DEFAULT_PROFILE": "a", "AWS_PROFILE": "b"},
         credentials="[a]\naws_access_key_id = AKA\naws_secret_access_key = s\n"
                     "[b]\naws_access_key_id = AKB\naws_secret_access_key = s\n",
         want="shared-credentials-file AKA"),
    dict(name="a named profile leaves the env keys aside",
         env=ENV_KEYS, profile="dev", credentials="[dev]\naws_access_key_id = AKDEV\naws_secret_access_key = s\n",
         want="shared-credentials-file AKDEV"),
    dict(name="a named default without keys does not fall back on the env",
         env=ENV_KEYS, profile="default", config="[default]\nregion = eu-west-1\n",
         want="fails: profile \"default\" has no credentials"),
    dict(name="keys in the config file",
         profile="dev", config="[profile dev]\naws_access_key_id = AKCFG\naws_secret_access_key = s\n",
         want="config-file AKCFG"),
    dict(name="credential_process",
         profile="p", config="[profile p]\ncredential_process = {dir}/process.sh\n", scripts={"process.sh": PROCESS},
         want="custom-process AKPROC"),
    dict(name="credentials-file keys before credential_process",
         profile="p", config="[profile p]\ncredential_process = {dir}/process.sh\n",
         credentials="[p]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n", scripts={"process.sh": PROCESS},
         want="shared-credentials-file AKFILE"),
    dict(name="credential_process before config-file keys",
         profile="p", config="[profile p]\ncredential_process = {dir}/process.sh\naws_access_key_id = AKCFG\n"
                             "aws_secret_access_key = s\n", scripts={"process.sh": PROCESS},
         want="custom-process AKPROC"),
    dict(name="a failing credential_process",
         profile="p", config="[profile p]\ncredential_process = {dir}/failing.sh\n", scripts={"failing.sh": FAILING},
         want="fails: failed (status 1)"),
    dict(name="a role from another profile's keys",
         profile="r", config=f"[profile r]\nrole_arn = {ROLE}\nsource_profile = base\n",
         credentials="[base]\naws_access_key_id = AKBASE\naws_secret_access_key = s\n",
         want=f"assume-role {ROLE} <- shared-credentials-file AKBASE"),
    dict(name="a role whose source_profile is itself, with keys",
         profile="r", config=f"[profile r]\nrole_arn = {ROLE}\nsource_profile = r\n",
         credentials="[r]\naws_access_key_id = AKSELF\naws_secret_access_key = s\n",
         want=f"assume-role {ROLE} <- shared-credentials-file AKSELF"),
    dict(name="a role whose source_profile is itself, without keys",
         profile="r", config=f"[profile r]\nrole_arn = {ROLE}\nsource_profile = r\n",
         want="fails: profile \"r\" names itself as its source_profile but holds no keys"),
    dict(name="a role comes before the keys of the same profile",
         profile="r", config=f"[profile r]\nrole_arn = {ROLE}\n",
         credentials="[r]\naws_access_key_id = AKR\naws_secret_access_key = s\n",
         want="fails: profile \"r\" names a role but no source_profile or credential_source"),
    dict(name="a chain of roles",
         profile="a", config=f"[profile a]\nrole_arn = {ROLE}\nsource_profile = b\n"
                             f"[profile b]\nrole_arn = {ROLE2}\nsource_profile = c\n",
         credentials="[c]\naws_access_key_id = AKC\naws_secret_access_key = s\n",
         want=f"assume-role {ROLE} <- assume-role {ROLE2} <- shared-credentials-file AKC"),
    dict(name="a source profile with keys of its own is not asked for its role",
         profile="a", config=f"[profile a]\nrole_arn = {ROLE}\nsource_profile = b\n[profile b]\nrole_arn = {ROLE2}\n",
         credentials="[b]\naws_access_key_id = AKB\naws_secret_access_key = s\n",
         want=f"assume-role {ROLE} <- shared-credentials-file AKB"),
    dict(name="source profiles in a loop",
         profile="a", config=f"[profile a]\nrole_arn = {ROLE}\nsource_profile = b\n"
                             f"[profile b]\nrole_arn = {ROLE2}\nsource_profile = a\n",
         want="fails: the source profiles loop: a -> b -> a"),
    dict(name="a source profile that does not exist",
         profile="r", config=f"[profile r]\nrole_arn = {ROLE}\nsource_profile = gone\n",
         want="fails: the source_profile \"gone\" of profile \"r\" does not exist"),
    dict(name="a source profile without credentials",
         profile="r", config=f"[profile r]\nrole_arn = {ROLE}\nsource_profile = empty\n[profile empty]\nregion = eu-west-1\n",
         want="fails: the source profile \"empty\" has no credentials"),
    dict(name="source_profile and credential_source together",
         profile="r", config=f"[profile r]\nrole_arn = {ROLE}\nsource_profile = r\ncredential_source = Environment\n",
         credentials="[r]\naws_access_key_id = AKR\naws_secret_access_key = s\n",
         want="fails: has both a source_profile and a credential_source"),
    dict(name="a role assumed with the env keys",
         env=ENV_KEYS, profile="r", config=f"[profile r]\nrole_arn = {ROLE}\ncredential_source = Environment\n",
         want=f"assume-role {ROLE} <- env AKENV"),
    dict(name="an IAM Identity Center profile",
         profile="corp", config="[profile corp]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n"
                                "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n",
         want="sso"),
    dict(name="an IAM Identity Center profile missing its start URL",
         profile="corp", config="[profile corp]\nsso_account_id = 123456789012\nsso_role_name = Dev\nsso_region = eu-west-1\n",
         want="fails: has no sso_start_url"),
    dict(name="AWS_PROFILE naming a missing profile, env keys or not",
         env=dict(ENV_KEYS, AWS_PROFILE="missing"), want="fails: failed to get shared config profile, missing"),
    dict(name="--profile naming a missing profile",
         profile="missing", want="fails: failed to get shared config profile, missing"),
    dict(name="AWS_PROFILE=default without such a profile",
         env={"AWS_PROFILE": "default"}, want="fails: failed to get shared config profile, default"),
    dict(name="nothing anywhere",
         want="fails: no AWS credentials: AWS_ACCESS_KEY_ID is not set and there is no profile \"default\""),
    dict(name="a [default] holding only a region and no env keys",
         config="[default]\nregion = eu-west-1\n",
         want="fails: profile \"default\" has no credentials"),
    dict(name="an env key id without its secret",
         env={"AWS_ACCESS_KEY_ID": "AKENV"}, credentials="[default]\naws_access_key_id = AKDEF\naws_secret_access_key = d\n",
         want="fails: AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"),
    dict(name="a key id without its secret in the credentials file",
         profile="dev", credentials="[dev]\naws_access_key_id = AKDEV\n",
         want="fails: has an aws_access_key_id but no aws_secret_access_key"),
]


def summary(d):
    """One line for a description: what `want` is written in."""
    if d is None:
        return "fails"
    if d["method"] == "assume-role":
        return f"assume-role {d['role']} <- {summary(d['source'])}"
    if d["method"] == "sso":
        return "sso"
    return f"{d['method']} {d['key']}" + (" token" if d.get("token") else "")


def botocore_describe(creds):
    d = {"method": creds.method}
    if creds.method == "assume-role":
        fetcher = getattr(creds._refresh_using, "__self__", creds._refresh_using)
        d["role"] = fetcher._role_arn
        d["source"] = botocore_describe(fetcher._source_credentials)
    elif creds.method != "sso":
        frozen = creds.get_frozen_credentials()
        d["key"] = frozen.access_key
        d["token"] = bool(frozen.token)
    return d


def ask_botocore(env, profile):
    """(description or None for a failure, region or None, the error's text)."""
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(env)
    try:
        session = botocore.session.Session(profile=profile)
        creds = session.get_credentials()
        region = session.get_config_variable("region")
        if creds is None:
            return None, None, "no credentials"
        return botocore_describe(creds), region or "", ""
    except Exception as e:  # every botocore failure counts as the chain failing
        return None, None, f"{type(e).__name__}: {e}"
    finally:
        os.environ.clear()
        os.environ.update(saved)


def our_failure(d):
    """Our error text, from any level of the description; empty when none."""
    if d.get("error"):
        return d["error"]
    if d.get("source"):
        return our_failure(d["source"])
    return ""


def ask_probe(probe, env, profile):
    args = [probe] + (["--profile", profile] if profile else [])
    run = subprocess.run(args, env=env, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise RuntimeError(f"{args} exited {run.returncode}: {run.stderr}")
    return json.loads(run.stdout)


def check_case(probe, case, problems):
    with tempfile.TemporaryDirectory() as home:
        aws = os.path.join(home, ".aws")
        os.mkdir(aws)
        for name, text in case.get("scripts", {}).items():
            path = os.path.join(home, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        for name in ("config", "credentials"):
            if name in case:
                with open(os.path.join(aws, name), "w") as f:
                    f.write(case[name].replace("{dir}", home))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "AWS_EC2_METADATA_DISABLED": "true"}
        env.update(case.get("env", {}))
        profile = case.get("profile")

        theirs, their_region, their_error = ask_botocore(env, profile)
        try:
            ours = ask_probe(probe, env, profile)
        except (RuntimeError, subprocess.TimeoutExpired, ValueError) as e:
            problems.append(f"{case['name']}: {e}")
            return
        our_error = our_failure(ours)
        want = case["want"]
        name = case["name"]

        if want.startswith("fails: "):
            if theirs is not None:
                problems.append(f"{name}: botocore finds {summary(theirs)}, the case expects a failure")
            if not our_error:
                problems.append(f"{name}: we find {summary(ours)}, botocore and the case expect a failure")
            elif want[len("fails: "):] not in our_error:
                problems.append(f"{name}: our error {our_error!r} lacks {want[len('fails: '):]!r}")
            return
        if theirs is None:
            problems.append(f"{name}: botocore fails ({their_error}), the case expects {want}")
            return
        if our_error:
            problems.append(f"{name}: we fail ({our_error}), botocore finds {summary(theirs)}")
            return
        if summary(theirs) != want:
            problems.append(f"{name}: botocore finds {summary(theirs)}, the case expects {want}")
        if summary(ours) != summary(theirs):
            problems.append(f"{name}: we find {summary(ours)}, botocore {summary(theirs)}")
        if ours.get("region", "") != their_region:
            problems.append(f"{name}: our region {ours.get('region')!r}, botocore's {their_region!r}")


def alive(pid):
    """Whether the process still runs (a zombie waiting for its reaper does not)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return True


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def check_stopped_program(ferrowick, sig, problems):
    """The program stopped by `sig` while its credential_process runs leaves
    neither that process nor what it started, and ends as the signal says."""
    name = f"{signal.Signals(sig).name} during credential_process"
    with tempfile.TemporaryDirectory() as home:
        os.mkdir(os.path.join(home, ".aws"))
        script = os.path.join(home, "slow.sh")
        with open(script, "w") as f:
            f.write(textwrap.dedent(f"""\
                #!/bin/sh
                sleep 300 &
                echo $! > {home}/child.pid
                echo $$ > {home}/process.pid
                wait
                """))
        os.chmod(script, 0o755)
        with open(os.path.join(home, ".aws", "config"), "w") as f:
            f.write(f"[profile slow]\nregion = us-east-1\ncredential_process = {script}\n")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "AWS_ENDPOINT_URL": "http://127.0.0.1:9"}
        # The signal's default action, even when this runs in the background with SIGINT ignored.
        program = subprocess.Popen([ferrowick, "default-stack", "--profile", "slow"], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
        pids = []
        try:
            files = [os.path.join(home, n) for n in ("process.pid", "child.pid")]
            if not wait_for(lambda: all(os.path.exists(p) and open(p).read().strip() for p in files), 60):
                problems.append(f"{name}: the credential_process never started")
                return
            pids = [int(open(p).read()) for p in files]
            program.send_signal(sig)
            try:
                program.wait(timeout=30)
            except subprocess.TimeoutExpired:
                problems.append(f"{name}: the program was still running 30 s after the signal")
                return
            if program.returncode != -sig:
                problems.append(f"{name}: the program ended with {program.returncode}, not by the signal")
            for pid in pids:
                if not wait_for(lambda: not alive(pid), 10):
                    problems.append(f"{name}: process {pid} is still running after the program ended")
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            for pid in pids:
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    probe, ferrowick = sys.argv[1], sys.argv[2]
    problems = []
    for case in CASES:
        check_case(probe, case, problems)
    for sig in (signal.SIGTERM, signal.SIGINT):
        check_stopped_program(ferrowick, sig, problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
