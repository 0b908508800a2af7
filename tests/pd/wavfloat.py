"""Reading and writing 32-bit float WAV files, as Pd's soundfiler and
writesf~ write them."""
import struct

WAVE_FORMAT_IEEE_FLOAT = 3
WAVE_FORMAT_EXTENSIBLE = 0xFFFE


def sample_rate(path):
    """The sample rate a WAV file's header gives."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pos = data.find(b"fmt ")
    if data[0:4] != b"RIFF" or pos < 0:
        raise ValueError(f"{path}: not a WAV file")
    return struct.unpack_from("<I", data, pos + 12)[0]


def read(path, to_end=False):
    """Returns a list of channels, each a list of floats. With to_end the
    samples run to the end of the file, whatever the data chunk's size says:
    writesf~ counts the frames of each 64 KiB it writes rounding down, so its
    header understates a file whose frame size does not divide 65536 (with
    14 channels of 4 bytes by 2 frames in every 7 writes)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, fmt, frames = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            tag, channels, _, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if tag == WAVE_FORMAT_EXTENSIBLE:
                tag = struct.unpack_from("<H", body, 24)[0]
            fmt = (tag, channels, bits)
        elif cid == b"data":
            if to_end:
                frames = data[pos + 8:]
                break
            frames = body
        pos += 8 + size + (size & 1)
    if fmt is None or frames is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    tag, channels, bits = fmt
    if tag != WAVE_FORMAT_IEEE_FLOAT or bits != 32:
        raise ValueError(f"{path}: not 32-bit float (format {tag}, {bits} bits)")
    count = len(frames) // (4 * channels) * channels
    samples = struct.unpack(f"<{count}f", frames[:count * 4])
    return [list(samples[c::channels]) for c in range(channels)]


def write(path, channels):
    """Writes equal-length channels as a 32-bit float WAV at 44,100 Hz."""
    n = len(channels[0])
    interleaved = [ch[i] for i in range(n) for ch in channels]
    payload = struct.pack(f"<{len(interleaved)}f", *interleaved)
    nch = len(channels)
    fmt = struct.pack("<HHIIHH", WAVE_FORMAT_IEEE_FLOAT, nch, 44100, 44100 * 4 * nch, 4 * nch, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(payload)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(payload)) + payload)
