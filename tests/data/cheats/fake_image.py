#!/usr/bin/env python3
"""Builds a fake game image and a fake mapped guest arena for the cheat engine's test, and the
bytes the engine must leave after each step, independently of the engine's C++ code.

Usage: fake_image.py OUTDIR ARENA_BASE_HEX

Writes OUTDIR/image.bin (the whole image, pointer slots filled with struct.pack), arena files
(the game's own writes) and expectation files, and OUTDIR/steps.txt: one action per line that
the C++ test performs in order (load, game, slot, setting changes, tick, edits, expect ...).
"""
import os
import struct
import sys

OUT = sys.argv[1]
BASE = int(sys.argv[2], 16)

IMAGE_SIZE = 0x11D0000
ARENA_SIZE = 0x170000

# Image pointer slots.
SLOT_BATTLE = 0x1191580
SLOT_PLAYER = 0x1191588
SLOT_OFFICERS = 0x11CD088
SLOT_RES1 = 0x11CD0B8
SLOT_RES2 = 0x11CD0F0

# Arena layout (offsets into the arena).
B1 = 0x0
B2 = 0xC0000
P = 0xB0000
OFFICERS = 0xB1000
RES1 = 0xB6000
RES2 = 0xB8000


def unit(b, u):
    return b + 0xA5F24 + u * 48


def link(b, l):
    return b + 0x124E4 + l * 1008


def character(b, c):
    return b + 0x62C + c * 288


def player(p):
    return P + p * 728


def officer(i):
    return OFFICERS + i * 232


LEVEL_EXP = [0]
for n in range(149):
    LEVEL_EXP.append(LEVEL_EXP[-1] + min(500 + 5 * n * (n + 1), 2600))
assert LEVEL_EXP[1] == 500 and LEVEL_EXP[2] == 1010 and LEVEL_EXP[149] == 358700


class Arena:
    def __init__(self):
        self.b = bytearray(ARENA_SIZE)

    def put(self, fmt, at, *values):
        struct.pack_into('<' + fmt, self.b, at, *values)

    def copy(self):
        a = Arena()
        a.b[:] = self.b
        return a


steps = []
counter = [0]


def write(name, data):
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(data)


def game(arena):
    """The game's own memory becomes this arena."""
    counter[0] += 1
    name = 'game%d.bin' % counter[0]
    write(name, bytes(arena.b))
    steps.append('game ' + name)


def expect(arena):
    counter[0] += 1
    name = 'expect%d.bin' % counter[0]
    write(name, bytes(arena.b))
    steps.append('expect ' + name)


def expect_block(side, flags, unit0, unit1, factors):
    block = bytearray(b'\xEE' * 48)  # the test starts the block as 0xEE bytes
    struct.pack_into('<iBBB', block, 0, side, *flags)
    struct.pack_into('<ii', block, 8, unit0, unit1)
    struct.pack_into('<fff', block, 24, *factors)
    counter[0] += 1
    name = 'block%d.bin' % counter[0]
    write(name, bytes(block))
    steps.append('expect_block ' + name)


def slot(offset, value):
    steps.append('slot %#x %#x' % (offset, value))


def ptr(arena_offset):
    return BASE + arena_offset


# The image: every slot null but the resources and the officer table.
image = bytearray()
with open(os.path.join(OUT, 'image.bin'), 'wb') as f:
    f.truncate(IMAGE_SIZE)
    for s, v in ((SLOT_OFFICERS, ptr(OFFICERS)), (SLOT_RES1, ptr(RES1)), (SLOT_RES2, ptr(RES2))):
        f.seek(s)
        f.write(struct.pack('<Q', v))

# --- No battle: battle data present, player data missing; only the block is written.
steps.append('reset')
a = Arena()
a.put('IIIff', unit(B1, 3), 2, 10, 0, 10.0, 100.0)
a.put('I', link(B1, 10), 7)
a.put('I', player(0) + 0x11C, 3)
a.put('I', P + 0x5B0, 1)
game(a)
slot(SLOT_BATTLE, ptr(B1))
steps += ['enable 0', 'enable 5', 'factor 0 1', 'factor 1 3', 'factor 2 -4', 'tick']
expect(a)
expect_block(-1, (1, 0, 0), -1, -1, (1.0, 3.0, 1.0))

# --- Rage aura on and off, colour moved in one frame, a bit the game set kept.
steps.append('reset')
slot(SLOT_BATTLE, ptr(B1))
slot(SLOT_PLAYER, ptr(P))
a = Arena()
a.put('I', P + 0x5B0, 1)
a.put('I', player(0) + 0x108, 5)
a.put('I', player(0) + 0x11C, 3)
a.put('II', unit(B1, 3), 2, 10)
a.put('I', link(B1, 10), 7)
word = character(B1, 7)
game(a)
steps += ['aura_mode 1', 'tick']
expect(a)  # Rage mode off: nothing
expect_block(2, (0, 0, 0), 3, -1, (1.0, 1.0, 1.0))
a.put('B', player(0) + 0x2C8, 1)
a.put('H', word, 0x0003)
game(a)
steps.append('tick')
a.put('H', word, 0x1003)
expect(a)
steps += ['aura_colour 1', 'tick']
a.put('H', word, 0x0803)
expect(a)
a.put('B', player(0) + 0x2C8, 0)
game(a)
steps.append('tick')
a.put('H', word, 0x0003)
expect(a)
# The game sets the red bit itself: always-on mode neither records nor clears it.
steps += ['aura_colour 0', 'aura_mode 2']
a.put('H', word, 0x1000)
game(a)
steps.append('tick')
expect(a)
steps += ['aura_mode 0', 'tick']
expect(a)
steps.append('last_played 5')

# --- Stale pointers: the host's aura bit stays when the battle data moves or goes.
steps.append('reset')
slot(SLOT_BATTLE, ptr(B1))
slot(SLOT_PLAYER, ptr(P))
a.put('H', word, 0)
game(a)
steps += ['aura_mode 2', 'tick']
a.put('H', word, 0x1000)
expect(a)
# The battle data moves: the old word is no longer in the current character table.
a.put('II', unit(B2, 3), 2, 11)
a.put('I', link(B2, 11), 9)
game(a)
slot(SLOT_BATTLE, ptr(B2))
steps.append('tick')
a.put('H', character(B2, 9), 0x1000)
expect(a)
# The battle ends: records dropped without touching memory.
slot(SLOT_BATTLE, 0)
steps.append('tick')
expect(a)
expect_block(-1, (0, 0, 0), -1, -1, (1.0, 1.0, 1.0))
steps += ['aura_mode 0', 'tick']
expect(a)

# --- Unmapped pointers: nowhere, the arena's last bytes, the top of the address space.
steps.append('reset')
steps += ['enable 0', 'enable 1', 'enable 3', 'aura_mode 2']
for p in (0x10, 0xDEAD0000, ptr(ARENA_SIZE - 2), 0xFFFFFFFFFFFFFFF0):
    slot(SLOT_BATTLE, p)
    slot(SLOT_PLAYER, p)
    slot(SLOT_RES1, p)
    slot(SLOT_OFFICERS, p)
    steps += ['tick', 'gold_get none', 'gold 5', 'target 0', 'level 7', 'max_all']
    expect(a)
    expect_block(-1, (0, 1, 0), -1, -1, (1.0, 1.0, 1.0))
slot(SLOT_OFFICERS, ptr(OFFICERS))
slot(SLOT_RES1, ptr(RES1))

# --- Officer level 0 and 500, and the Gold clamp.
steps.append('reset')
a = Arena()
a.put('B', officer(4) + 0x6B, 9)
a.put('I', officer(4) + 0x70, 4444)
a.put('i', RES1 + 0x14, 123)
game(a)
steps += ['target 4', 'level 0']
a.put('B', officer(4) + 0x6B, 0)
a.put('I', officer(4) + 0x70, LEVEL_EXP[0] + 1)
expect(a)
steps.append('level 500')
a.put('B', officer(4) + 0x6B, 149)
a.put('I', officer(4) + 0x70, LEVEL_EXP[149] + 1)
expect(a)
steps.append('officer_level 150')
steps += ['gold_get 123', 'gold 20000000']
a.put('i', RES1 + 0x14, 9999999)
expect(a)
steps += ['gold_get 9999999', 'gold -7']
a.put('i', RES1 + 0x14, 0)
expect(a)
a.put('i', RES1 + 0x14, -5)  # read signed
game(a)
steps.append('gold_get -5')

with open(os.path.join(OUT, 'steps.txt'), 'w') as f:
    f.write('arena %#x\n' % ARENA_SIZE)
    for s in steps:
        f.write(s + '\n')
