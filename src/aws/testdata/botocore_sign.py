#!/usr/bin/env python3
"""Signs one request with botocore's own SigV4 signer, for the differential
test of our signer. Reads a JSON request on standard input and prints the
Authorization header botocore computes."""
import datetime
import json
import sys
from unittest import mock

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

r = json.load(sys.stdin)
request = AWSRequest(method=r["method"], url=r["url"], data=r["body"].encode(), headers=r["headers"])
creds = Credentials(r["key"], r["secret"], r.get("token") or None)
when = datetime.datetime.strptime(r["time"], "%Y%m%dT%H%M%SZ")
with mock.patch.object(botocore.auth, "get_current_datetime", return_value=when):
    botocore.auth.SigV4Auth(creds, r["service"], r["region"]).add_auth(request)
print(request.headers["Authorization"])
