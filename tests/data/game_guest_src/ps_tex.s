// Textured pixel shader: user data s[0:1] points to the resource table (the T# at dword 0, the
// S# at dword 8); the interpolated colour's x and y are the texture coordinate.
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  s_mov_b32 m0, s2
  s_load_dwordx8 s[4:11], s[0:1], 0x0
  s_load_dwordx4 s[12:15], s[0:1], 0x8
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  s_waitcnt lgkmcnt(0)
  image_sample v[4:7], v[2:3], s[4:11], s[12:15] dmask:0xf
  s_waitcnt vmcnt(0)
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm
