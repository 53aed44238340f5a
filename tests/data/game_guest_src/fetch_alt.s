// The fetch shader as the guest rewrites it in place from the middle of its run: the colour
// comes through the descriptor at table dword 8 (the second colour buffer).
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x8
  v_add_i32 v0, vcc, s4, v0
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyz v[4:6], v0, s[8:11], 0 idxen
  tbuffer_load_format_xyzw v[8:11], v0, s[12:15], dfmt:10, nfmt:0, 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
