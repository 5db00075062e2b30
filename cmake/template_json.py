#!/usr/bin/env python3
"""Writes the stack template as CloudFormation's compact JSON.

    python3 cmake/template_json.py IN.yaml OUT.json

The YAML in infra/ is what people read and the tests check; what the
program sends is the same template as JSON without blanks, well inside
CloudFormation's 51,200-byte limit for a template passed inline. Short
forms (!Ref, !Sub, !GetAtt A.B, ...) become their long forms. Only `true`
and `false` are booleans and no scalar is a date, as in CloudFormation's
own reading (an unquoted 2010-09-09 stays text). In a script (a text whose
first line starts with "#!") the comment lines go, but for "#!" lines:
the boot script explains itself in the YAML, and every byte counts here.
For the same reason the Description of a parameter or an output goes: only
a person filling in CloudFormation's console form reads one, and the program
fills in every parameter itself.
"""
import json
import re
import sys

import yaml


class Loader(yaml.SafeLoader):
    pass


# YAML 1.1's other booleans (yes, no, on, off) and its dates stay text.
Loader.yaml_implicit_resolvers = {
    first: [(tag, rx) for tag, rx in resolvers if tag not in ("tag:yaml.org,2002:bool", "tag:yaml.org,2002:timestamp")]
    for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items()
}
Loader.add_implicit_resolver("tag:yaml.org,2002:bool", re.compile(r"^(?:true|True|TRUE|false|False|FALSE)$"),
                             list("tTfF"))


def short_form(loader, suffix, node):
    if isinstance(node, yaml.ScalarNode):
        value = loader.construct_scalar(node)
    elif isinstance(node, yaml.SequenceNode):
        value = loader.construct_sequence(node, deep=True)
    else:
        value = loader.construct_mapping(node, deep=True)
    if suffix in ("Ref", "Condition"):
        return {suffix: value}
    if suffix == "GetAtt" and isinstance(value, str):
        value = value.split(".", 1)
    return {"Fn::" + suffix: value}


Loader.add_multi_constructor("!", short_form)


def without_script_comments(value):
    if isinstance(value, dict):
        return {k: without_script_comments(v) for k, v in value.items()}
    if isinstance(value, list):
        return [without_script_comments(v) for v in value]
    if isinstance(value, str) and value.startswith("#!"):
        return "\n".join(line for line in value.split("\n")
                         if not line.lstrip().startswith("#") or line.lstrip().startswith("#!"))
    return value


def without_descriptions(template):
    for section in ("Parameters", "Outputs"):
        entries = template.get(section)
        if isinstance(entries, dict):
            for entry in entries.values():
                if isinstance(entry, dict):
                    entry.pop("Description", None)
    return template


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1]) as f:
        template = yaml.load(f, Loader=Loader)
    if not isinstance(template, dict) or "Resources" not in template:
        sys.stderr.write(f"{sys.argv[1]}: not a CloudFormation template\n")
        return 1
    text = json.dumps(without_descriptions(without_script_comments(template)), separators=(",", ":"), ensure_ascii=False)
    with open(sys.argv[2], "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
