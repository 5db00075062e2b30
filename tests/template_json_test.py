#!/usr/bin/env python3
"""How cmake/template_json.py reads CloudFormation YAML: short forms become
long forms, only true/false are booleans, no scalar becomes a date, and a
script loses its comment lines but nothing else; a text that is no script
keeps every line."""
import json
import os
import subprocess
import sys
import tempfile

CONVERT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "template_json.py")

CASES = [
    ("!Ref", "A: !Ref Name", {"A": {"Ref": "Name"}}),
    ("!GetAtt, dotted", "A: !GetAtt Lb.DNSName", {"A": {"Fn::GetAtt": ["Lb", "DNSName"]}}),
    ("!GetAtt, dotted attribute", "A: !GetAtt Db.Endpoint.Address", {"A": {"Fn::GetAtt": ["Db", "Endpoint.Address"]}}),
    ("!GetAtt, a list", "A: !GetAtt [Lb, DNSName]", {"A": {"Fn::GetAtt": ["Lb", "DNSName"]}}),
    ("!Sub with a map", "A: !Sub ['${X}', {X: !Ref Y}]", {"A": {"Fn::Sub": ["${X}", {"X": {"Ref": "Y"}}]}}),
    ("!Condition", "A: !And [!Condition C, !Not [!Equals [!Ref P, '']]]",
     {"A": {"Fn::And": [{"Condition": "C"}, {"Fn::Not": [{"Fn::Equals": [{"Ref": "P"}, ""]}]}]}}),
    ("a date stays text", "A: 2010-09-09", {"A": "2010-09-09"}),
    ("yes, no, on, off stay text", "A: [yes, no, on, off, true, false]", {"A": ["yes", "no", "on", "off", True, False]}),
    ("numbers stay numbers", "A: [443, '443', 1.5]", {"A": [443, "443", 1.5]}),
    ("a script loses its comment lines",
     "A: |\n  #!/bin/bash\n  # why\n  echo '# kept' # kept too\n    # deep\n  cat <<'X'\n  #!/bin/sh\n  X\n",
     {"A": "#!/bin/bash\necho '# kept' # kept too\ncat <<'X'\n#!/bin/sh\nX\n"}),
    ("a text that is no script keeps them", "A: |\n  line\n  # kept\n", {"A": "line\n# kept\n"}),
    ("a parameter's and an output's description go, the rest stays",
     "Parameters:\n  P:\n    Type: String\n    Description: for the console\n    ConstraintDescription: says why\n"
     "Outputs:\n  O:\n    Description: for the console\n    Value: !Ref P\n"
     "Metadata:\n  Description: kept\n",
     {"Parameters": {"P": {"Type": "String", "ConstraintDescription": "says why"}},
      "Outputs": {"O": {"Value": {"Ref": "P"}}}, "Metadata": {"Description": "kept"}}),
]


def convert(yaml_text):
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "t.yaml"), os.path.join(d, "t.json")
        with open(src, "w") as f:
            f.write(yaml_text + "\nResources: {}\n")
        r = subprocess.run([sys.executable, CONVERT, src, out], capture_output=True, text=True)
        if r.returncode != 0:
            return None, r.stderr
        with open(out) as f:
            text = f.read()
        return json.loads(text), text


def main():
    failed = 0
    for name, yaml_text, want in CASES:
        got, raw = convert(yaml_text)
        want = dict(want, Resources={})
        if got != want:
            failed += 1
            print(f"FAILED: {name}\n  want {json.dumps(want)}\n  got  {raw}")
        else:
            print(f"ok: {name}")
    # A file holding no template is refused with a message.
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "t.yaml")
        with open(src, "w") as f:
            f.write("- just a list\n")
        r = subprocess.run([sys.executable, CONVERT, src, os.path.join(d, "t.json")], capture_output=True, text=True)
        if r.returncode != 0 and "not a CloudFormation template" in r.stderr and not os.path.exists(os.path.join(d, "t.json")):
            print("ok: a file holding no template is refused, and nothing is written")
        else:
            failed += 1
            print(f"FAILED: a file holding no template is refused ({r.returncode}: {r.stderr})")
    print(f"{len(CASES) + 1 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
