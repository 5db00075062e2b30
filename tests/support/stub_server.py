#!/usr/bin/env python3
"""Small HTTP stand-ins for what the fake AWS does not offer. Prints its port
on the first line of standard output, then serves until killed.

  stub_server.py sso TOKEN KEY SECRET EXPIRATION_MS
      the IAM Identity Center portal's GetRoleCredentials for bearer TOKEN
  stub_server.py asg DESIRED STATES LOG
      an Auto Scaling group "gw" at DESIRED capacity; each DescribeAutoScalingGroups
      answers with the next of the comma-separated instance STATES ("none" for
      no instance, "undone" for none with the capacity set back to zero, as
      a scaling action would; the last one repeats); every action is
      appended to LOG
  stub_server.py ssm-path COUNT LOG
      Systems Manager holding COUNT parameters under one path, listed in pages
      of 10; each DeleteParameters request's names are appended to LOG
  stub_server.py flaky FAILURES STATUS CODE [MESSAGE]
      answers FAILURES requests with STATUS and error CODE (query-protocol XML,
      also the form of Route 53's errors) and MESSAGE ("try again (N)" when
      not given), then a GetCallerIdentity answer; FAILURES of -1 means always
      fail. STATUS "reset" resets the connection after reading the request
      instead of answering (CODE is then not used)
  stub_server.py denied
      a JSON-protocol service (Systems Manager, say) that refuses every request
      with AccessDeniedException
  stub_server.py imds INSTANCE_FILE
      the instance metadata service on 169.254.169.254:80: a session token from
      PUT /latest/api/token (the TTL header required), then
      /latest/meta-data/instance-id (the token required) answered with the
      contents of INSTANCE_FILE, read afresh on every request
"""
import http.server
import json
import socket
import struct
import sys
import urllib.parse

mode = sys.argv[1]
count = {"n": 0}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-amzn-RequestId", "stub-%d" % count["n"])
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        count["n"] += 1
        if mode == "imds":
            if self.headers.get("X-aws-ec2-metadata-token") != imds_token or imds_token is None:
                return self.reply(401, "", "text/plain")
            if self.path != "/latest/meta-data/instance-id":
                return self.reply(404, "", "text/plain")
            with open(sys.argv[2]) as f:
                return self.reply(200, f.read().strip(), "text/plain")
        token, key, secret, expiration = sys.argv[2:6]
        if not self.path.startswith("/federation/credentials?") or "role_name=" not in self.path:
            return self.reply(404, json.dumps({"message": "no such path"}), "application/json")
        if self.headers.get("x-amz-sso_bearer_token") != token:
            return self.reply(401, json.dumps({"message": "Session token not found or invalid"}),
                              "application/json")
        creds = {"roleCredentials": {"accessKeyId": key, "secretAccessKey": secret,
                                     "sessionToken": "sso-session-token", "expiration": int(expiration)}}
        self.reply(200, json.dumps(creds), "application/json")

    def do_PUT(self):
        global imds_token
        count["n"] += 1
        if mode != "imds" or self.path != "/latest/api/token":
            return self.reply(404, "", "text/plain")
        if not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds", "").isdigit():
            return self.reply(400, "", "text/plain")
        imds_token = "token-%d" % count["n"]
        self.reply(200, imds_token, "text/plain")

    def do_POST(self):
        count["n"] += 1
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode()
        if mode == "denied":
            return self.reply(400, json.dumps({"__type": "AccessDeniedException",
                                               "message": "not authorized to perform this action"}),
                              "application/x-amz-json-1.1")
        if mode == "asg":
            return self.autoscaling(dict(urllib.parse.parse_qsl(body)))
        if mode == "ssm-path":
            return self.ssm(self.headers.get("X-Amz-Target", ""), json.loads(body or "{}"))
        failures, status, code = int(sys.argv[2]), sys.argv[3], sys.argv[4]
        if (failures < 0 or count["n"] <= failures) and status == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if failures < 0 or count["n"] <= failures:
            status = int(status)
            message = sys.argv[5] if len(sys.argv) > 5 else "try again (%d)" % count["n"]
            body = ("<ErrorResponse><Error><Type>Receiver</Type><Code>%s</Code><Message>%s</Message>"
                    "</Error><RequestId>stub-%d</RequestId></ErrorResponse>" % (code, message, count["n"]))
            return self.reply(status, body, "text/xml")
        body = ("<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::111122223333:user/stub</Arn>"
                "<UserId>AIDASTUB</UserId><Account>111122223333</Account></GetCallerIdentityResult>"
                "</GetCallerIdentityResponse>")
        self.reply(200, body, "text/xml")


    def ssm(self, target, req):
        names = ["/stack/wireguard/p%02d" % i for i in range(int(sys.argv[2]))]
        if target.endswith("GetParametersByPath"):
            start = int(req.get("NextToken", "0"))
            page = {"Parameters": [{"Name": n} for n in names[start:start + 10]]}
            if start + 10 < len(names):
                page["NextToken"] = str(start + 10)
            return self.reply(200, json.dumps(page), "application/x-amz-json-1.1")
        if target.endswith("DeleteParameters"):
            with open(sys.argv[3], "a") as log:
                log.write(" ".join(req["Names"]) + "\n")
            return self.reply(200, json.dumps({"DeletedParameters": req["Names"]}), "application/x-amz-json-1.1")
        self.reply(400, json.dumps({"__type": "ValidationException", "message": target}), "application/x-amz-json-1.1")

    def autoscaling(self, form):
        action = form.get("Action", "")
        with open(sys.argv[4], "a") as log:
            log.write(action + (" " + form.get("DesiredCapacity", "") if action == "SetDesiredCapacity" else "") + "\n")
        if action == "SetDesiredCapacity":
            group["desired"] = int(form["DesiredCapacity"])
            return self.reply(200, "<SetDesiredCapacityResponse><ResponseMetadata><RequestId>r</RequestId>"
                                   "</ResponseMetadata></SetDesiredCapacityResponse>", "text/xml")
        states = sys.argv[3].split(",")
        state = states[min(group["polls"], len(states) - 1)]
        group["polls"] += 1
        if state == "undone":
            group["desired"] = 0
        instances = "" if state in ("none", "undone") else (
            "<member><InstanceId>i-1</InstanceId><LifecycleState>%s</LifecycleState></member>" % state)
        self.reply(200, "<DescribeAutoScalingGroupsResponse><DescribeAutoScalingGroupsResult><AutoScalingGroups>"
                        "<member><AutoScalingGroupName>gw</AutoScalingGroupName><DesiredCapacity>%d</DesiredCapacity>"
                        "<Instances>%s</Instances></member></AutoScalingGroups></DescribeAutoScalingGroupsResult>"
                        "</DescribeAutoScalingGroupsResponse>" % (group["desired"], instances), "text/xml")


group = {"desired": int(sys.argv[2]) if mode == "asg" else 0, "polls": 0}
imds_token = None
server = http.server.HTTPServer(("169.254.169.254", 80) if mode == "imds" else ("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
