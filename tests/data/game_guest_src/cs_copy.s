// Compute shader shaped like a game's copy shader: each of the 64 threads of group s8 reads one
// element of the formatted buffer whose V# is in user data s[0:3] and writes it to the one whose
// V# is in s[4:7]. It writes the complement of the colour (1 - r, 1 - g, 1 - b, a), not a plain
// copy: the host carries a dispatch of this shape out as a plain image copy, so the frame shows
// the complement only when the shader itself ran.
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  s_lshl_b32 s9, s8, 6
  v_add_i32 v5, vcc, s9, v0
  buffer_load_format_xyzw v[1:4], v5, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  v_sub_f32 v1, 1.0, v1
  v_sub_f32 v2, 1.0, v2
  v_sub_f32 v3, 1.0, v3
  buffer_store_format_xyzw v[1:4], v5, s[4:7], 0 idxen
  s_endpgm
