// Like cs_meta.s, but the stored words are read first from the buffer whose V# is in user data
// s[4:7] (over a metadata surface too): a shader that reads tracked metadata depends on it, so
// the host runs it as written.
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  s_lshl_b32 s9, s8, 6
  v_add_i32 v5, vcc, s9, v0
  buffer_load_dword v1, v5, s[4:7], 0 idxen
  s_waitcnt vmcnt(0)
  v_not_b32 v1, v1
  buffer_store_dword v1, v5, s[0:3], 0 idxen
  s_endpgm
