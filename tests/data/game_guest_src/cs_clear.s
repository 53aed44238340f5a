// Compute shader shaped like a game's clear shader: the value is the 16 bytes of the buffer whose
// V# is in user data s[0:3] (an untyped load), the target the formatted buffer whose V# is in
// s[4:7]; each of the 64 threads of group s8 writes two elements, so a group covers 128. It
// writes (1 - x, 1 - y, 1 - z, w), not the value itself: the host carries a dispatch of this
// shape over a colour image out as a clear with the value, so the complement shows only where
// the shader itself ran.
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  buffer_load_dwordx4 v[1:4], off, s[0:3], 0
  s_lshl_b32 s9, s8, 7
  v_add_i32 v5, vcc, s9, v0
  v_add_i32 v6, vcc, 64, v5
  s_waitcnt vmcnt(0)
  v_sub_f32 v1, 1.0, v1
  v_sub_f32 v2, 1.0, v2
  v_sub_f32 v3, 1.0, v3
  buffer_store_format_xyzw v[1:4], v5, s[4:7], 0 idxen
  buffer_store_format_xyzw v[1:4], v6, s[4:7], 0 idxen
  s_endpgm
