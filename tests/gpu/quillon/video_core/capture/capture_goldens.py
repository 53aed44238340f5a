"""The expected capture, draws and light-log files of the scripted frame-capture test.

The structure of the two captures (which passes, draws and buffers land where) is written out
by hand below from the scenario in frame_capture_test.cpp; the text pieces are formatted here
from the file format's description. Usage: capture_goldens.py <out dir> <texture key hex>.
"""
import struct
import sys

FORMATS = {97: 'R16G16B16A16Sfloat', 126: 'D32Sfloat', 50: 'B8G8R8A8Srgb', 37: 'R8G8B8A8Unorm'}

A, B, T, D, D2, TEX, RT = (0x10000000, 0x10400000, 0x20000000, 0x30000000, 0x30800000,
                           0x50000000, 0x60000000)


def name(fmt):
    return FORMATS.get(fmt, 'invalid ( %x )' % fmt)


def describe(t):
    if t is None or t[0] == 0:
        return '-'
    addr, fmt, w, h = t[:4]
    key = t[4] if len(t) > 4 else 0
    s = '%#x %s %dx%d' % (addr, name(fmt), w, h)
    return s + (' key %016x' % key if key else '')


def fnv(data):
    data = data[:4096]
    h = 0xCBF29CE484222325
    i = 0
    while i + 8 <= len(data):
        h = ((h ^ struct.unpack_from('<Q', data, i)[0]) * 0x100000001B3) & (2**64 - 1)
        i += 8
    for b in data[i:]:
        h = ((h ^ b) * 0x100000001B3) & (2**64 - 1)
    return h


def floats(data):
    return [struct.unpack_from('<f', data, 4 * i)[0] for i in range(len(data) // 4)]


def buffer_record(stage, slot, address, data, size):
    h = fnv(data) if data is not None else 0
    s = ' %08x.%d@%x/%d:%016x' % (stage & 0xFFFFFFFF, slot, address, size, h)
    if data is not None and address == 0 and size >= 176:
        m = min(size // 4 - 24, 48)
        f = floats(data)
        s += ' F:' + ','.join('%.9g' % v for v in f[24:24 + m])
    return s


def excerpt(stage, slot, address, data, size):
    s = '  buffer stage %016x slot %d at %#x size %d:' % (stage, slot, address, size)
    for i, v in enumerate(floats(data[:1024])[:256]):
        if i % 8 == 0:
            s += '\n    [%3d]' % i
        s += ' %12.6g' % v
    return s


def pattern(n, scale):
    return b''.join(struct.pack('<f', (i - 7) * scale) for i in range(n))


def capture_file(presented, entries):
    out = 'presented buffer %s\n' % ('%#x' % presented if presented else '0')
    for i, e in enumerate(entries):
        if e['kind'] == 'compute':
            out += '\n#%d COMPUTE dispatches %d, cs' % (i, e['count'])
        else:
            out += '\n#%d PASS draws %d (indices %d), vs/ps' % (i, e['count'], e['indices'])
        out += ''.join(' %016x' % h for h in e['shaders']) + '\n'
        for j, c in enumerate(e.get('colours', [])):
            out += '  color%d %s\n' % (j, describe(c))
        if e['kind'] == 'pass':
            out += '  depth  %s\n' % describe(e.get('depth'))
        for writes, t in e.get('images', []):
            out += '  %s %s\n' % ('writes ' if writes else 'samples', describe(t))
        if e.get('note'):
            out += '  note: %s\n' % e['note']
        for line in e.get('lines', []):
            out += line + '\n'
    return out


def main():
    out_dir, key = sys.argv[1], int(sys.argv[2], 16)
    cA, cB = (A, 50, 1920, 1080), (B, 50, 1920, 1080)
    cT, cD, cD2 = (T, 97, 1920, 1080), (D, 126, 1920, 1080), (D2, 126, 960, 540)
    vs, ps, cs = 0xAAAA0000BBBB1111, 0xCCCC2222, 0xDD
    uniform = pattern(50, 0.5) + b'\x01\x02'  # 202 bytes, no address: with a float list
    guest = pattern(1250, 0.25)           # 5000 bytes of guest memory, read up to 4096
    stage = 0x1122334455667788
    sampled = (TEX, 37, 256, 128, key)
    written = (RT, 1000000000, 64, 32)

    rec1 = (' vp 1920x1080' + buffer_record(stage, 0, 0, uniform, 202) + ' U@40000000/4096' +
            ' T@%x/37/256x128' % TEX + ' T!@%x/1000000000/64x32' % RT)
    draws1 = [
        'p0 d0 bbbb1111 cccc2222 i6' + rec1,
        'p0 d1 bbbb1111 00000000 i3',
        'p1 c32 000000dd 00000000 i0' + buffer_record(0, 100, 0x70000000, guest[:4096], 4096),
        'p2 c8 000000dd 00000000 i0',
        'p2 d0 00000011 00000022 i4',
        'p3 d0 00000033 00000044 i5',
    ]
    capture1 = [
        dict(kind='pass', count=2, indices=12, shaders=[vs, ps, 0], colours=[cA], depth=None,
             images=[(False, sampled), (True, written)], note='\n  blend on',
             lines=[excerpt(stage, 0, 0, uniform, 202)]),
        dict(kind='compute', count=2, shaders=[cs], note='groups 8x4x1',
             lines=[excerpt(0, 100, 0x70000000, guest[:4096], 4096)]),
        dict(kind='pass', count=1, indices=4, shaders=[0x11, 0x22], colours=[cT], depth=cD),
        dict(kind='pass', count=1, indices=5, shaders=[0x33, 0x44], colours=[cA], depth=None),
    ]
    draws2 = [
        'p0 d0 00000055 00000066 i1',
        'p1 d0 00000055 00000066 i2',
        'p1 d1 00000055 00000066 i3',
        'p2 d0 00000055 00000066 i4',
        'p3 d0 00000055 00000066 i5',
    ]
    capture2 = [
        dict(kind='pass', count=1, indices=1, shaders=[0x55, 0x66], colours=[cB], depth=None),
        dict(kind='pass', count=2, indices=5, shaders=[0x55, 0x66], colours=[cT], depth=cD),
        dict(kind='pass', count=1, indices=4, shaders=[0x55, 0x66], colours=[cT], depth=cD2),
        dict(kind='pass', count=1, indices=5, shaders=[0x55, 0x66], colours=[cB], depth=None),
    ]
    files = {
        'capture0.txt': capture_file(A, capture1),
        'draws0.txt': ''.join(l + '\n' for l in draws1),
        'capture1.txt': capture_file(0, capture2),
        'draws1.txt': ''.join(l + '\n' for l in draws2),
        'light.txt': '0 0 0 0 0 0 0\n1 5 2 2 0 0 0\n2 5 0 0 0 0 0\n',
    }
    for file_name, text in files.items():
        with open('%s/%s' % (out_dir, file_name), 'w') as f:
            f.write(text)


if __name__ == '__main__':
    main()
