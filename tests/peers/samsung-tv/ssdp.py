#!/usr/bin/env python3
"""Answers SSDP searches for one UPnP media renderer, as a TV on the network does.

  ssdp.py --address 10.0.0.2 --location http://10.0.0.2:8001/desc.xml --uuid tv-1
Prints {"event": "ready"} once listening and {"event": "search", "st": ...} per answered search.
"""
import argparse
import json
import socket
import sys

GROUP = "239.255.255.250"
TARGETS = ("ssdp:all", "upnp:rootdevice", "urn:schemas-upnp-org:device:MediaRenderer:1")


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--location", required=True)
    parser.add_argument("--uuid", required=True)
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    membership = socket.inet_aton(GROUP) + socket.inet_aton(args.address)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    emit(event="ready")
    while True:
        data, sender = sock.recvfrom(4096)
        text = data.decode("utf-8", "replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = ""
        for line in text.split("\r\n"):
            if line.upper().startswith("ST:"):
                st = line[3:].strip()
        if st not in TARGETS and st != "uuid:" + args.uuid:
            continue
        answer_st = "urn:schemas-upnp-org:device:MediaRenderer:1" if st == "ssdp:all" else st
        reply = ("HTTP/1.1 200 OK\r\n"
                 "CACHE-CONTROL: max-age=1800\r\n"
                 "EXT:\r\n"
                 f"LOCATION: {args.location}\r\n"
                 "SERVER: Linux/4.1 UPnP/1.0 TestTV/1.0\r\n"
                 f"ST: {answer_st}\r\n"
                 f"USN: uuid:{args.uuid}::{answer_st}\r\n"
                 "\r\n")
        sock.sendto(reply.encode(), sender)
        emit(event="search", st=st)


if __name__ == "__main__":
    main()
