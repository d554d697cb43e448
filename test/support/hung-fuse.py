#!/usr/bin/env python3
# A FUSE file system that stops answering: one regular file, "file", served
# over the raw /dev/fuse protocol (as root; mounted by mount(2) itself). It
# answers INIT, LOOKUP, GETATTR, OPEN, FLUSH and RELEASE, with attributes
# valid for no time, so that every stat of the file asks it; other requests
# get ENOSYS. Given the line "hang" on its standard input it answers
# "hanging", then reads requests and answers none: whoever stats the file
# waits, unkillably. Killing it (or closing its input, which ends it) aborts
# the connection and frees them. The mount is left for the caller to
# unmount (lazily), since a killed server can't.
# Usage: hung-fuse.py MOUNTPOINT; prints "ready" once mounted.
import ctypes
import errno
import os
import select
import struct
import sys

LOOKUP, FORGET, GETATTR, OPEN, RELEASE, FLUSH, INIT, INTERRUPT, BATCH_FORGET = 1, 2, 3, 14, 18, 25, 26, 36, 42
UNANSWERED = {FORGET, INTERRUPT, BATCH_FORGET}
IN_HEADER = struct.Struct('<IIQQIIIHH')
OUT_HEADER = struct.Struct('<IiQ')
ROOT, FILE = 1, 2
FILE_NAME = b'file'


def attributes(node):
    mode = 0o40755 if node == ROOT else 0o100644
    # ino, size, blocks, [amc]time, [amc]timensec, mode, nlink, uid, gid, rdev, blksize, flags
    return struct.pack('<QQQQQQIIIIIIIIII', node, 4096 if node == FILE else 0, 8, 0, 0, 0, 0, 0, 0,
                       mode, 1, 0, 0, 0, 4096, 0)


def answer(request_opcode, node, payload):
    """The reply's error and body."""
    if request_opcode == INIT:
        major, minor, readahead = struct.unpack_from('<III', payload)
        # major, minor, max_readahead, flags, max_background,
        # congestion_threshold, max_write, time_gran, max_pages,
        # map_alignment, flags2, max_stack_depth, unused[6]
        return 0, struct.pack('<IIIIHHIIHHII24x', major, min(minor, 31), readahead, 0, 16, 12, 65536, 1,
                              0, 0, 0, 0)
    if request_opcode == LOOKUP:
        if node != ROOT or payload.rstrip(b'\0') != FILE_NAME:
            return -errno.ENOENT, b''
        # nodeid, generation, entry_valid, attr_valid, their nsecs: valid for no time
        return 0, struct.pack('<QQQQII', FILE, 0, 0, 0, 0, 0) + attributes(FILE)
    if request_opcode == GETATTR:
        return 0, struct.pack('<QII', 0, 0, 0) + attributes(node)
    if request_opcode == OPEN:
        return 0, struct.pack('<QII', 1, 0, 0)
    if request_opcode in (FLUSH, RELEASE):
        return 0, b''
    return -errno.ENOSYS, b''


def main():
    mountpoint = sys.argv[1]
    device = os.open('/dev/fuse', os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    options = f'fd={device},rootmode=40000,user_id=0,group_id=0'.encode()
    ms_nosuid, ms_nodev = 2, 4
    if libc.mount(b'quellor-hung', mountpoint.encode(), b'fuse', ms_nosuid | ms_nodev, options) != 0:
        sys.exit(f'hung-fuse.py: mount failed: {os.strerror(ctypes.get_errno())}')
    print('ready', flush=True)
    hanging = False
    while True:
        readable, _, _ = select.select([device, sys.stdin], [], [])
        if sys.stdin in readable:
            line = sys.stdin.readline()
            if not line:
                return
            if line.strip() == 'hang':
                hanging = True
                print('hanging', flush=True)
        if device in readable:
            try:
                request = os.read(device, 1 << 20 | 4096)
            except OSError as error:
                if error.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # ENODEV: unmounted
            _, opcode, unique, node, *_ = IN_HEADER.unpack_from(request)
            if hanging or opcode in UNANSWERED:
                continue
            error, body = answer(opcode, node, request[IN_HEADER.size:])
            try:
                os.write(device, OUT_HEADER.pack(OUT_HEADER.size + len(body), error, unique) + body)
            except OSError as failure:
                # A request its caller gave up on (interrupted) is gone.
                if failure.errno != errno.ENOENT:
                    raise


main()
