// Compute shader that rewrites a colour target's CMASK surface the way a game's fast-clear
// shader does: each of the 64 threads of group s8 stores one dword of zero into the buffer whose
// V# is in user data s[0:3]. The host skips a dispatch that writes a tracked metadata surface
// and clears the target when the next pass loads it.
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  s_lshl_b32 s9, s8, 6
  v_add_i32 v5, vcc, s9, v0
  v_mov_b32 v1, 0
  buffer_store_dword v1, v5, s[0:3], 0 idxen
  s_endpgm
