// Compute shader that clears a surface the way a game's clear shader does: the clear value is
// the 16 bytes of the buffer whose V# is in user data s[0:3] (an untyped load), the target the
// formatted buffer whose V# is in s[4:7]; each of the 64 threads of group s8 writes two
// elements, so a group covers 128.
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  buffer_load_dwordx4 v[1:4], off, s[0:3], 0
  s_lshl_b32 s9, s8, 7
  v_add_i32 v5, vcc, s9, v0
  v_add_i32 v6, vcc, 64, v5
  s_waitcnt vmcnt(0)
  buffer_store_format_xyzw v[1:4], v5, s[4:7], 0 idxen
  buffer_store_format_xyzw v[1:4], v6, s[4:7], 0 idxen
  s_endpgm
