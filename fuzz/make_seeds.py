#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/: replies as a KRV-310
gives them, setup records as the configurator stores them, a small image file, an INI file as
krvconfig writes it and the commands a host sends. Run it again after changing a seed; the
files it writes are committed."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def record(fields):
    """A 256-byte setup record from {offset: value} of 32-bit little-endian fields."""
    data = bytearray(256)
    for offset, value in fields.items():
        struct.pack_into("<I", data, offset, value & 0xFFFFFFFF)
    return bytes(data)


def address(a, b, c, d):
    return (a << 24) | (b << 16) | (c << 8) | d


TABS = bytes([8, 16, 24, 32, 40, 48]) + bytes(26)
SET1 = bytearray(record({0: 1, 12: 1, 16: 1, 36: 30, 48: 576, 56: 1, 60: 1, 96: 2, 104: 162,
                         108: 3}))
SET1[64:96] = TABS
SET1 = bytes(SET1)
SET2_PRINTER = record({0: 1, 4: 1, 8: 1, 12: 100, 24: 1, 28: 125, 36: 17})
NETWORK = record({0: 0x4B52, 4: 0x56000001, 8: address(192, 168, 0, 100), 12: 62002,
                  16: address(192, 168, 0, 1), 20: address(255, 255, 255, 0)})
FACTORY = record({})
BLOCK0 = bytes(range(256)) + bytes(18)
BLOCK1 = bytes([0x5A]) * 274


def identification():
    for name, text in [("model", b"KRV-310"), ("maker", b"KRV"), ("firmware", b"1.01"),
                       ("serial", b"31000001"), ("cyrillic", "КРВ-310".encode("cp1251"))]:
        write("fuzz_identification", name, b"\x5f" + text + b"\x00")
    write("fuzz_identification", "empty-text", b"\x00")
    for name, status in [("drawer", 0x16), ("offline", 0x12), ("paper-out", 0x7E)]:
        write("fuzz_identification", "status-" + name, bytes([status]))


def records():
    for name, data in [("set1", SET1), ("set2-printer", SET2_PRINTER), ("network", NETWORK),
                       ("factory", FACTORY), ("restart-answer", b"\x1b\x42")]:
        write("fuzz_records", name, data)
    for name, text in [("tabs", b"8,16,24,32,40,48,0"), ("mac-byte", b"4B"), ("port", b"62002"),
                       ("hex", b"$FF"), ("negative", b"-8,")]:
        write("fuzz_records", "text-" + name, text)


def image():
    write("fuzz_image", "two-blocks", b"KRVBIN" + BLOCK0 + BLOCK1 + b"\x00\x00")
    write("fuzz_image", "one-block-extra", b"KRVBIN" + BLOCK1 + b"\x12\x34" + b"\x00" * 100)
    write("fuzz_image", "no-block", b"KRVBIN" + b"\x00" * 200)


def boot_replies():
    def piece(reply, ticks=0):
        return bytes([(ticks << 4) | len(reply)]) + reply

    acks = b"".join(piece(b"OK" + struct.pack("<H", n)) for n in range(3))
    write("fuzz_boot_reply", "success", piece(b"SKRV") + acks)
    write("fuzz_boot_reply", "error", piece(b"SKRV") + piece(b"ER\x01\x00"))
    write("fuzz_boot_reply", "greeting-again",
          piece(b"SKRV") + piece(b"OK\x00\x00") + piece(b"SKRV", 3) + acks)
    write("fuzz_boot_reply", "silence", piece(b"", 15) * 12 + piece(b"SKRV"))


def ini():
    text = ("[CONFIG]\r\nINTERFACE_TYPE=0\r\nCOM_PORT=/dev/ttyS0\r\nBAUD_RATE=115200\r\n"
            "ETHER_IP=192.168.0.100\r\nETHER_PORT=62002\r\n")
    write("fuzz_ini", "krvconfig", b"\x01" + text.encode())
    edited = ("\ufeff; edited by hand\n[other]\nCOM_PORT=elsewhere\n\n[ config ]\n"
              " com_port = /dev/ttyUSB0 \nINTERFACE_TYPE=$1\n; Привет\nETHER_IP=\n")
    write("fuzz_ini", "edited", b"\x04" + edited.encode())
    write("fuzz_ini", "no-section", b"\x00COM_PORT=x\n")


def sim_commands():
    gs_e = b"\x1d\x28\x45\x02\x00"
    ask = (b"\x1d\x49\x43\x1d\x49\x42\x1d\x49\x41\x1d\x49\x44\x10\x04\x01\x10\x04\x02\x10\x04\x04"
           + gs_e + b"\x06t" + gs_e + b"\x06u" + gs_e + b"\x06x")
    write("fuzz_sim_command", "read-all", b"\x03" + ask)
    write("fuzz_sim_command", "read-all-tcp", b"\x1f" + ask)
    write("fuzz_sim_command", "store-set1", b"\x07" + gs_e + b"\x05t" + SET1 + b"\x1b\x40")
    write("fuzz_sim_command", "store-set2",
          b"\x0f" + gs_e + b"\x05u" + SET2_PRINTER + gs_e + b"\x05x" + NETWORK + b"\x1b\x42")
    write("fuzz_sim_command", "factory", b"\x00" + gs_e + b"\x05v\x1b\x40" + gs_e + b"\x05w\x1b\x42")
    frames = (b"WF\x00\x00" + BLOCK0 + b"WF\x01\x00" + BLOCK1 + b"WR\xff\xff" + b"\xff" * 274)
    write("fuzz_sim_command", "flash", b"\x0f\x1b\x42" + frames)
    write("fuzz_sim_command", "noise", b"\x02\x00\xff\x1d\x1d\x49\x10\x04\x09\x1b\x99")


identification()
records()
image()
boot_replies()
ini()
sim_commands()


def held(speed_code, max_print_speed):
    """The printer's speed code and print speed as fuzz_profile's input begins."""
    return struct.pack("<II", speed_code, max_print_speed)


def profiles():
    text = ("[set1]\nfont = B\nprint_width = 512\ntab_positions = 8, 16, 24\n"
            "[set2.printer]\nserial_speed = 9600\nmax_print_speed = 25\ncontrast = 40\n"
            "[set2.network]\nip_address = 192.168.0.100\ntcp_port = 62002\n")
    write("fuzz_profile", "edited", held(1, 125) + text.encode())
    write("fuzz_profile", "bad-values", held(7, 25) + b"[set1]\nprint_width = 577\nfont = D\n")
    write("fuzz_profile", "raw-speed", held(12, 18) + b"[set2.printer]\nserial_speed = raw:12\n")


def journals():
    boot = "0f3c2a4e-6b1d-4e1f-9a59-8c9a7d2b1e33"
    write("fuzz_journal", "two-lines",
          f"4711 912345 {boot} Receipt\n4712 912399 {boot} Kitchen\n".encode())
    write("fuzz_journal", "damaged", f"4711 x {boot} Receipt\n\n-1 1 {boot} A\n1 2 b\n".encode())


def targets():
    for name, text in (("serial", "serial:/dev/ttyUSB0@9600"), ("bare", "serial:ttyS0"),
                       ("tcp", "tcp:192.168.0.100:62002"), ("tcp-host", "tcp:printer.local"),
                       ("by-id", "serial:/dev/serial/by-id/usb-FTDI_FT232R-if00-port0@115200")):
        write("fuzz_target", name, text.encode())


def sim_states():
    lines = ["krvsim-state 1", "set1 " + SET1.hex().upper(),
             "set2printer " + SET2_PRINTER.hex().upper(), "set2network " + NETWORK.hex().upper()]
    write("fuzz_sim_state", "three-records", ("\n".join(lines) + "\n").encode())
    write("fuzz_sim_state", "one-missing", ("\n".join(lines[:3]) + "\n").encode())


def parity_marks():
    # Rules byte, cut byte, then a line with a marked byte, a doubled 0xFF and a stray mark.
    write("fuzz_parity_marks", "marks", b"\x01\x03" + b"AB\xff\x00C\xff\xffD\xff\x41E\x00")
    write("fuzz_parity_marks", "cut-marks", b"\x02\x00" + b"\xff\x00\x55\xff\xff" * 4)


def mailboxes():
    # Put 40 bytes, take, put 80, drop, take, put 2520 (beyond the capacity), take.
    write("fuzz_mailbox", "put-take", b"\x04" + b"a" * 40 + b"\x03\x08" + b"b" * 80 + b"\x01\x03"
          + b"\xfc" + b"c" * 2520 + b"\x03")


def replies():
    # A 17-byte reply in chunks of 4 and 8, then junk; then a reply past the buffer.
    write("fuzz_reply_assembly", "chunks", b"\x02\x01" + b"r" * 4 + b"\x02" + b"s" * 8
          + b"\x01" + b"t" * 4 + b"\x03" + b"u" * 12)
    write("fuzz_reply_assembly", "overlong", b"\xff" + (b"\xff" + b"v" * 1020) * 3)


def serial_replies():
    # An acknowledgement in chunks of 0, 1 and 5 bytes (lengths are counted in fives), a
    # greeting whole, a clear, then a chunk past the buffer's room.
    write("fuzz_serial_reply", "chunks", b"\x00" + b"\x01" + b"OK\x00\x00\x00" + b"\x01SKRV0"
          + b"\xff" + b"\xfe" + b"x" * 1270)


def scan_answers():
    # A printer's answers: the model as one question brought it, then the check's replies in
    # chunks (a byte n takes n % 64 + 1 bytes; 255 ends a wait), then the sweep's answers
    # (1 | 0x80: the model KRV-310; 0: nothing; 4: noise).
    def chunks(data):
        out = b""
        while data:
            piece, data = data[:64], data[64:]
            out += bytes([len(piece) - 1]) + piece
        return out
    model = b"\x5fKRV-310\x00"
    texts = [b"\x5fKRV-310\x00", b"\x5fKRV\x00", b"\x5f1.01\x00", b"\x5f31000001\x00"]
    check = b"".join(chunks(t) for t in texts) + chunks(SET2_PRINTER)
    write("fuzz_scan_answers", "printer", bytes([len(model)]) + model + check + b"\xfe"
          + b"\x00\x81\x81")
    hello = b"_HELLO WORLD\x00"
    write("fuzz_scan_answers", "repeated-line", bytes([len(hello)]) + hello
          + chunks(hello * 4) + chunks(hello * 20) + b"\xfe" + b"\x81\x01" * 11)
    write("fuzz_scan_answers", "identification-only", b"\x00" + b"".join(chunks(t) for t in texts)
          + b"\xff\xfe" + b"\x00\x81\x00" + b"\x00" * 9 + b"\x81\x81")
    write("fuzz_scan_answers", "bootloader", b"\x04SKRV\xff\xfe\x03" + b"\x04" * 10)


def session_scripts():
    # Scripts of a device and a user (fuzz_session.cpp): a chunk is its length - 1 and its
    # bytes, 0x80 + n is n + 1 countdown ticks, 0xC0..0xC3 a pause that runs out (block pause,
    # reconnect pause, set-1 re-read, reconnect retry), 0xC4 and up an exchange by op % 9.
    def chunk(data):
        out = b""
        while data:
            out += bytes([min(len(data), 128) - 1]) + data[:128]
            data = data[128:]
        return out
    read_all, read_info, write_set1, write_set2, factory_set2 = b"\xc6", b"\xc7", b"\xca", b"\xcc", b"\xcd"
    texts = b"".join(chunk(b"\x5f" + t + b"\x00") for t in (b"KRV-310", b"KRV", b"1.01", b"31000001"))
    status = chunk(b"\x12") * 3
    whole = read_all + texts + status + chunk(SET1) + chunk(SET2_PRINTER) + chunk(NETWORK)
    write("fuzz_session", "read-all", whole)
    write("fuzz_session", "read-info-split", read_info + b"".join(chunk(bytes([b])) for b in texts[1:12]))
    write("fuzz_session", "talking", read_all + chunk(b"A" * 100) + b"\x8f" + chunk(b"A" * 50) + b"\x8f\x8f")
    write("fuzz_session", "set2-write", whole + write_set2 + b"\xc0" + chunk(b"\x1b\x42")
          + b"\xc1" + texts + status + chunk(SET2_PRINTER) + chunk(NETWORK))
    write("fuzz_session", "factory-set2-silent", whole + factory_set2 + b"\x8f" * 3 + b"\xc1"
          + b"\x8f" * 3 + b"\xc3" + texts)
    write("fuzz_session", "set1-write", whole + write_set1 + SET1[:64] + b"\xc2" + texts + status
          + chunk(SET1))


profiles()
journals()
targets()
sim_states()
parity_marks()
mailboxes()
replies()
serial_replies()
scan_answers()
session_scripts()
