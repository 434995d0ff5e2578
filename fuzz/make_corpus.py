#!/usr/bin/python3
"""Writes the seed corpus of decode_fuzzer into fuzz/corpus/decode/.

A few valid relay messages of every kind, in the encodings the decoder
accepts, and some broken ones. Run with Debian's python3 (python3-msgpack):
    /usr/bin/python3 fuzz/make_corpus.py
"""

import os
import struct

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "decode")


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def entry_map(position, side, price, size, exchange=None):
    entry = {"position": position, "side": side, "price": price, "size": size}
    if exchange is not None:
        entry["exchange"] = exchange
    return entry


DEPTH = {"seq": 1, "type": "depth", "symbol": "AAPL", "position": 3, "operation": 1,
         "side": "bid", "price": 187.25, "size": 300, "exchange": "NSDQ"}
TRADE = {"seq": 2, "type": "trade", "symbol": "AAPL", "time": "2024-05-01 09:30:00.123",
         "price": 187.3, "size": 100, "exchange": "ARCA"}
RT_VOLUME = {"seq": 3, "type": "rt_volume", "symbol": "AAPL", "total_volume": 1234567.0,
             "vwap": 187.12}
CONTRACT_INFO = {"seq": 4, "type": "contract_info", "symbol": "AAPL", "long_name": "Apple Inc.",
                 "industry": "Technology", "category": "Computers"}
SNAPSHOT = {"seq": 5, "type": "snapshot", "symbol": "AAPL",
            "bids": [entry_map(0, "bid", 187.25, 300, "NSDQ"), [1, "bid", 187.24, 200],
                     [2, "ask", 187.23, 100, "BATS"]],
            "asks": [entry_map(0, "ask", 187.26, 50), {"position": 1, "side": "ask",
                                                       "price": 187.27, "size": 70, "ts": 9}]}
DEPTH_STATUS = {"seq": 6, "type": "depth_status", "symbol": "AAPL",
                "message": "market depth unavailable"}


def raw_map(fields, raw_values=None):
    """A map of `fields` in order, with hand-made encodings for the keys in raw_values."""
    raw_values = raw_values or {}
    assert len(fields) < 16
    out = bytes([0x80 | len(fields)])
    for key, value in fields.items():
        out += pack(key) + (raw_values[key] if key in raw_values else pack(value))
    return out


def seeds():
    yield "depth", pack(DEPTH)
    yield "depth_no_exchange", pack({k: v for k, v in DEPTH.items() if k != "exchange"})
    yield "depth_type_last", pack(dict(list(DEPTH.items())[2:] + list(DEPTH.items())[:2]))
    yield "depth_type_number", pack(dict(DEPTH, type=0))
    yield "depth_type_uint64", raw_map(DEPTH, {"type": b"\xcf" + struct.pack(">Q", 0)})
    yield "depth_float32_price", raw_map(DEPTH, {"price": b"\xca" + struct.pack(">f", 187.25)})
    yield "depth_bin_texts", raw_map(DEPTH, {k: pack(DEPTH[k].encode())
                                             for k in ("symbol", "side", "exchange")})
    yield "depth_max_seq", pack(dict(DEPTH, seq=2**64 - 1))
    yield "depth_extra_keys", pack(dict(DEPTH, ts=1714555800, meta={"a": [None, True, 1.5]}))
    yield "trade", pack(TRADE)
    yield "rt_volume", pack(RT_VOLUME)
    yield "contract_info", pack(CONTRACT_INFO)
    yield "snapshot", pack(SNAPSHOT)
    yield "snapshot_empty", pack({"seq": 7, "type": "snapshot", "symbol": "AAPL", "bids": [],
                                  "asks": []})
    yield "depth_status", pack(DEPTH_STATUS)
    nest = dict(DEPTH_STATUS, x=None)
    yield "nested_1023", raw_map(nest, {"x": b"\x91" * 1022 + b"\x00"})
    # Broken ones.
    yield "nested_1024", raw_map(nest, {"x": b"\x91" * 1023 + b"\x00"})
    yield "top_level_array", pack([1, "depth"])
    yield "missing_seq", pack({k: v for k, v in DEPTH.items() if k != "seq"})
    yield "unknown_type", pack(dict(DEPTH, type="Depth"))
    yield "float_size", pack(dict(DEPTH, size=100.0))
    yield "short_entry", pack(dict(SNAPSHOT, asks=[[3, "ask", 10.5]]))
    yield "invalid_utf8", raw_map(DEPTH, {"symbol": pack(b"A\xff")})
    yield "truncated", pack(DEPTH)[:-3]
    yield "huge_map", b"\xdf\xff\xff\xff\xff\xa3seq\x01"
    yield "reserved_marker", b"\x81\xa1x\xc1"


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    for name, data in seeds():
        with open(os.path.join(OUT, name + ".msgpack"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
