// A small console shader as the console's compiler lays it out: the leading s_mov_b32 of
// vcc_hi whose literal tells where the footer follows (patched by gen_gcn_fixture.py).
s_mov_b32 vcc_hi, 0x1000
s_load_dwordx4 s[4:7], s[0:1], 0x0
v_mov_b32 v0, 0
v_mov_b32 v1, 1.0
s_waitcnt lgkmcnt(0)
s_nop 0
s_endpgm
